/*
 * Keeps images in memory behind the source and destination interfaces. A source serves what its
 * setters put in, and a destination keeps what is written to it for the test to look at. Reads and
 * puts count or record the call before they can fail, so refused calls stay visible. Blob streams
 * share a counter with the source that made them, and a closed source refuses further reads.
 */
#include "testing/fake_image_source.h"

#include "base/io.h"
#include "testing/fake_transport.h"

namespace testing_support {

using base::Result;
using image::types::BlobInfo;
using image::types::ManifestBlob;

namespace {

// The transport is created once and never destroyed, because references made here hold a plain C++
// reference to it and may live until the program ends.
const FakeTransport& FakeImageTransport() {
  static const FakeTransport* const kTransport = new FakeTransport("fake");
  return *kTransport;
}

std::unique_ptr<image::types::ImageReference> MakeReference(
    std::string_view fallback, image::docker::reference::NamedPtr named) {
  // The text must be taken before `named` is moved into the policy names below; a null name falls
  // back to the given word.
  std::string text = named ? named->String() : std::string(fallback);
  return std::make_unique<FakeReference>(FakeImageTransport(), std::move(text),
                                         FakePolicyNames{.docker_reference = std::move(named)});
}

// A blob stream that keeps the source's count of open streams.
class CountedStream final : public base::io::ReadCloser {
 public:
  CountedStream(std::string bytes, std::shared_ptr<int> open)
      : reader_(std::move(bytes)), open_(std::move(open)) {
    // The counter is shared rather than pointed to, so a stream may outlive its source and still
    // count itself out.
    ++*open_;
  }
  ~CountedStream() override { (void)Close(); }
  Result<size_t> Read(std::span<char> buf) override { return reader_.Read(buf); }
  Result<> Close() override {
    // Only the first Close lowers the count. With one stream open, an explicit Close takes it from
    // 1 to 0, and the destructor's second call leaves it at 0.
    if (!closed_) --*open_;
    closed_ = true;
    return base::Ok();
  }

 private:
  base::io::OwnedStringReader reader_;
  std::shared_ptr<int> open_;
  bool closed_ = false;
};

}  // namespace

FakeImageSource::FakeImageSource(image::docker::reference::NamedPtr docker_reference)
    : ref_(MakeReference("source", std::move(docker_reference))) {}

FakeImageSource::~FakeImageSource() = default;

void FakeImageSource::SetManifest(std::string bytes, std::string_view mime_type) {
  manifest_ = Manifest{std::move(bytes), std::string(mime_type)};
}

base::digest::Digest FakeImageSource::AddTargetManifest(std::string bytes,
                                                        std::string_view mime_type) {
  // The digest has to be computed while `bytes` still holds the content, before the move on the
  // next line.
  base::digest::Digest d = base::digest::FromBytes(bytes);
  AddTargetManifest(d, std::move(bytes), mime_type);
  return d;
}

void FakeImageSource::AddTargetManifest(const base::digest::Digest& digest, std::string bytes,
                                        std::string_view mime_type) {
  targets_[digest] = Manifest{std::move(bytes), std::string(mime_type)};
}

base::digest::Digest FakeImageSource::AddBlob(std::string bytes) {
  base::digest::Digest d = base::digest::FromBytes(bytes);
  AddBlob(d, std::move(bytes));
  return d;
}

// The digest is taken as given and not compared with the bytes, so a test can store content that
// does not match its digest. Adding the same digest again replaces the earlier blob.
void FakeImageSource::AddBlob(const base::digest::Digest& digest, std::string bytes) {
  blobs_[digest] = std::move(bytes);
}

Result<> FakeImageSource::CheckOpen() const {
  if (closed_) return base::Error::New("source is closed");
  return base::Ok();
}

Result<> FakeImageSource::Close() {
  // Close is not idempotent here: a second call is reported as an error, which lets a test notice
  // code that closes the source twice.
  if (closed_) return base::Error::New("source closed twice");
  closed_ = true;
  return base::Ok();
}

Result<ManifestBlob> FakeImageSource::GetManifest() {
  // A closed source is reported ahead of an error set with FailManifest, and both kinds of failure
  // are counted.
  ++manifest_reads_;
  TRY(CheckOpen());
  if (manifest_error_) return *manifest_error_;
  return ManifestBlob{manifest_.bytes, manifest_.mime_type};
}

Result<ManifestBlob> FakeImageSource::GetTargetManifest(const base::digest::Digest& digest) {
  ++target_manifest_reads_;
  TRY(CheckOpen());
  auto it = targets_.find(digest);
  if (it == targets_.end()) return base::Error::Format("manifest {} not known", digest.String());
  return ManifestBlob{it->second.bytes, it->second.mime_type};
}

Result<image::types::BlobStream> FakeImageSource::GetBlob(const BlobInfo& info) {
  blob_requests_.push_back(info);
  TRY(CheckOpen());
  if (blob_error_) return *blob_error_;
  auto it = blobs_.find(info.Digest);
  if (it == blobs_.end()) return base::Error::Format("blob {} not known", info.Digest.String());
  // The stream gets its own copy of the bytes, so the same blob can be requested repeatedly and
  // replacing it later does not change a stream already open.
  return image::types::BlobStream{std::make_unique<CountedStream>(it->second, open_streams_),
                                  static_cast<int64_t>(it->second.size())};
}

Result<std::vector<std::string>> FakeImageSource::GetSignatures(const base::Context&) {
  ++signature_reads_;
  TRY(CheckOpen());
  if (signatures_error_) return *signatures_error_;
  return signatures_;
}

RecordingImageDestination::RecordingImageDestination(
    image::docker::reference::NamedPtr docker_reference)
    : ref_(MakeReference("destination", std::move(docker_reference))) {}

RecordingImageDestination::~RecordingImageDestination() = default;

Result<> RecordingImageDestination::Close() {
  if (closed_) return base::Error::New("destination closed twice");
  // Marked closed before the set error is returned, so a Close after a failed one gives
  // "destination closed twice" and not the set error again.
  closed_ = true;
  if (close_error_) return *close_error_;
  return base::Ok();
}

Result<> RecordingImageDestination::SupportsSignatures() {
  if (supports_signatures_error_) return *supports_signatures_error_;
  return base::Ok();
}

Result<BlobInfo> RecordingImageDestination::PutBlob(base::io::Reader& stream,
                                                    const BlobInfo& info) {
  put_blob_calls_.push_back(info);
  if (put_blob_error_) return *put_blob_error_;
  // This mode bypasses the size check, ReportDigest and IgnoreReadErrors. With a limit of 3, the
  // stream "abcdef" and an info of digest D and size 6, "abc" is stored under D while D and 6 are
  // returned. Without a digest in the info, the result is the digest of "abc" and size 3. A read
  // error within the limit still fails the call.
  if (stop_after_) {
    std::string bytes;
    base::io::StringWriter sink;
    base::io::LimitedReader limited(stream, static_cast<int64_t>(*stop_after_));
    TRY(base::io::Copy(sink, limited));
    bytes = sink.Take();
    size_t n = bytes.size();
    BlobInfo stored{.Digest = base::digest::FromBytes(bytes), .Size = static_cast<int64_t>(n)};
    if (!info.Digest.empty()) stored = BlobInfo{.Digest = info.Digest, .Size = info.Size};
    blobs_[stored.Digest] = std::move(bytes);
    return stored;
  }
  std::string bytes;
  if (ignore_read_errors_) {
    char buf[4096];
    for (;;) {
      Result<size_t> n = stream.Read(buf);
      // An error ends the loop just as the end of the stream does, and the bytes read so far are
      // kept. They still have to pass the size check below.
      if (!n || *n == 0) break;
      bytes.append(buf, *n);
    }
  } else {
    bytes = TRY(base::io::ReadAll(stream));
  }
  // A size of -1 means the caller does not know it, so nothing is compared. The check comes before
  // the store, so a blob of the wrong size leaves no trace in blobs_.
  if (info.Size != -1 && info.Size != static_cast<int64_t>(bytes.size())) {
    return base::Error::New("blob size mismatch");
  }
  base::digest::Digest d = base::digest::FromBytes(bytes);
  int64_t size = static_cast<int64_t>(bytes.size());
  // The blob is stored under its real digest even when another is reported, so HasBlob with the
  // reported digest does not find it. A digest given in `info` is not compared with the content
  // either.
  blobs_[d] = std::move(bytes);
  return BlobInfo{.Digest = reported_digest_.value_or(d), .Size = size};
}

Result<image::types::BlobPresence> RecordingImageDestination::HasBlob(const BlobInfo& info) {
  if (info.Digest.empty()) return base::Error::New("Can not check for a blob with unknown digest");
  auto it = blobs_.find(info.Digest);
  // A missing blob is a successful answer with a default BlobPresence; only an empty digest is an
  // error.
  if (it == blobs_.end()) return image::types::BlobPresence{};
  return image::types::BlobPresence{true, static_cast<int64_t>(it->second.size())};
}

Result<BlobInfo> RecordingImageDestination::ReapplyBlob(const BlobInfo& info) { return info; }

Result<> RecordingImageDestination::PutManifest(std::string_view manifest) {
  // Recorded before the check runs, while manifest_ changes only on acceptance. After one accepted
  // and one refused manifest there are two recorded calls, and manifest_ still holds the first.
  put_manifest_calls_.emplace_back(manifest);
  if (put_manifest_check_) TRY(put_manifest_check_(manifest));
  manifest_ = std::string(manifest);
  return base::Ok();
}

Result<> RecordingImageDestination::PutSignatures(const std::vector<std::string>& signatures) {
  ++put_signatures_calls_;
  if (put_signatures_error_) return *put_signatures_error_;
  signatures_ = signatures;
  return base::Ok();
}

// Commit does not look at what was put before it. A failed call leaves committed_ as it was, so it
// stays true after an earlier success.
Result<> RecordingImageDestination::Commit() {
  if (commit_error_) return *commit_error_;
  committed_ = true;
  return base::Ok();
}

}  // namespace testing_support
