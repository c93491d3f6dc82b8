/*
 * Copies a blob to the destination through a chain of readers, each pulling from the one before
 * it: digest check, compression detection, progress bar, then as needed a tee to a caller's
 * writer, gzip compression and progress reports. The destination's PutBlob drives the chain by
 * reading its last link. The digest is judged only when the source reports its end, so the checks
 * after PutBlob are part of the verification. Configs take the same path without tee or
 * compression.
 */
#include <optional>

#include "base/log.h"
#include "base/scope_guard.h"
#include "image/copy/internal/copier.h"
#include "storage/pkg/archive/compression.h"
#include "storage/pkg/promise/promise.h"

namespace image::copy::internal {

using base::Error;
using base::Result;
using types::BlobInfo;

void Report(base::io::Writer& w, std::string_view text) { (void)w.Write(text); }

// Refuses an invalid digest before any byte is read; past these checks its algorithm can be
// dereferenced.
Result<std::unique_ptr<digestingReader>> newDigestingReader(
    base::io::Reader& source, const base::digest::Digest& expectedDigest) {
  Result<> valid = expectedDigest.Validate();
  if (!valid) {
    if (valid.error().Is(base::digest::ErrDigestUnsupported)) {
      return Error::Format("Invalid digest specification {}: unsupported digest algorithm {}",
                           expectedDigest.String(), expectedDigest.AlgorithmPart());
    }
    return Error::Format("Invalid digest specification {}", expectedDigest.String());
  }
  return std::unique_ptr<digestingReader>(
      new digestingReader(source, expectedDigest, *expectedDigest.algorithm()));
}

Result<size_t> digestingReader::Read(std::span<char> buf) {
  size_t n = TRY(source_.Read(buf));
  if (n > 0) {
    // The digester takes everything it is given; a shortfall would be a
    // fault of its own.
    size_t taken = TRY(digester_.Write(std::string_view(buf.data(), n)));
    if (taken != n) {
      return Error::Format("Error updating digest during verification: {} vs. {}", taken, n);
    }
    return n;
  }
  // Reading into an empty buffer gives 0 without being the end of the source. Comparing here would
  // judge a digest that is still incomplete.
  if (buf.empty()) return n;
  base::digest::Digest actual = digester_.Sum();
  if (!base::digest::Equivalent(actual, expectedDigest_)) {
    // Kept besides the returned error, so copyBlobFromStream can tell when a destination ignored
    // that error and reported success.
    validationFailed_ = true;
    return Error::Format("Digest did not match, expected {}, got {}", expectedDigest_.String(),
                         actual.String());
  }
  return n;
}

Result<size_t> progressReader::Read(std::span<char> buf) {
  Result<size_t> n = source_.Read(buf);
  if (n.ok()) offset_ += *n;
  auto now = std::chrono::steady_clock::now();
  // The clock is looked at only during a read, so a stalled source sends no reports. The offset is
  // the running total, not the bytes since the last report.
  if (now - lastTime_ > std::chrono::nanoseconds(interval_)) {
    channel_.Put(types::ProgressProperties{.Artifact = artifact_, .Offset = offset_});
    lastTime_ = now;
  }
  return n;
}

namespace {

// The reading end of the compression pipe, together with the task that
// fills it. Finish() closes the end, which ends a task still writing, and
// waits for the task; nothing the task reads may be touched before.
class compressionTask {
 public:
  compressionTask(base::io::Reader& input) {
    auto [reader, writer] = base::io::NewPipe();
    reader_ = std::move(reader);
    // The task owns the writing end but only refers to `input`, which must therefore outlive it.
    task_ = storage::pkg::promise::Start(
        [&input, writer = std::move(writer)]() mutable -> Result<> {
          Result<> result = Error::New("Internal error: the compression task ended unexpectedly");
          Result<std::unique_ptr<base::io::WriteCloser>> gz =
              storage::pkg::archive::CompressStream(*writer, storage::pkg::archive::Gzip);
          if (!gz) {
            result = gz.error();
          } else {
            Result<int64_t> copied = base::io::Copy(**gz, input);
            result = copied ? Result<>(base::Ok()) : Result<>(copied.error());
            // The trailer goes into the pipe even after a failure, as the
            // gzip stream's end; what the reader sees is decided below.
            Result<> closed = (*gz)->Close();
            // A failed close counts only if the copy went well, so the first error is the one
            // kept.
            if (result && !closed) result = closed.error();
          }
          // A plain close marks a complete stream. After a failure the error is passed on instead,
          // so the destination does not take a truncated blob for a whole one.
          if (result) {
            (void)writer->Close();
          } else {
            writer->CloseWithError(result.error());
          }
          return result;
        });
  }
  compressionTask(const compressionTask&) = delete;
  compressionTask& operator=(const compressionTask&) = delete;
  ~compressionTask() { Finish(); }

  base::io::Reader& output() { return *reader_; }
  void Finish() {
    // get() leaves the future invalid, so the destructor does nothing after an explicit Finish.
    // The reader is closed before the wait, since a task blocked on a full pipe would otherwise
    // never end.
    if (!task_.valid()) return;
    (void)reader_->Close();
    (void)task_.get();
  }

 private:
  std::unique_ptr<base::io::PipeReader> reader_;
  std::future<Result<>> task_;
};

}  // namespace

Result<BlobInfo> imageCopier::copyBlobFromStream(
    base::io::Reader& stream, const BlobInfo& info,
    const OriginalLayerCopyWriterFunc& getOriginalLayerCopyWriter, bool canCompress) {
  const std::string& digest = info.Digest.String();
  std::unique_ptr<digestingReader> digesting =
      TRY_WRAP(newDigestingReader(stream, info.Digest), "Error preparing to verify blob {}", digest);
  pkg::compression::Detected detected =
      TRY_WRAP(pkg::compression::DetectCompression(*digesting), "Error reading blob {}", digest);
  const bool isCompressed = detected.decompressor != nullptr;

  ProgressBar bar(*reportWriter, info.Size);
  auto end_line = base::ScopeGuard([&] {
    bar.Finish();
    Report(*reportWriter, "\n");
  });
  // Reads go on from the detector's stream and not from `digesting`, from which the detection has
  // already read.
  barReader barred(*detected.stream, bar);
  base::io::Reader* current = &barred;

  std::optional<base::io::TeeReader> tee;
  base::io::Reader* originalLayerReader = nullptr;
  if (getOriginalLayerCopyWriter) {
    // The tee sits before the compression, so this writer gets the blob's original bytes.
    base::io::Writer* sink = getOriginalLayerCopyWriter(detected.decompressor);
    tee.emplace(*current, *sink);
    current = &*tee;
    originalLayerReader = current;
  }

  BlobInfo inputInfo;
  // Declared after the readers it pulls from. Locals are destroyed in reverse order, so on an
  // early return the task ends before they do.
  std::optional<compressionTask> compression;
  if (canCompress && !isCompressed && dest->ShouldCompressLayers()) {
    base::log::Debugf("Compressing blob on the fly");
    compression.emplace(*current);
    current = &compression->output();
    // The compressed size is not known beforehand. The digest stays empty as well, which skips the
    // comparison with the uploaded digest below.
    inputInfo.Size = -1;
  } else {
    base::log::Debugf("Using original blob without modification");
    inputInfo = info;
  }

  std::optional<progressReader> reporting;
  if (progress != nullptr && progressInterval > 0) {
    reporting.emplace(*current, *progress, progressInterval, info);
    current = &*reporting;
  }

  BlobInfo uploaded = TRY_WRAP(dest->PutBlob(*current, inputInfo), "Error writing blob");

  if (originalLayerReader != nullptr) {
    // The compression task may still pull the same chain when the
    // destination stopped early; it must be gone before we read on.
    if (compression) compression->Finish();
    base::log::Debugf(
        "Consuming rest of the original blob to satisfy getOriginalLayerCopyWriter");
    // The destination may stop before the end of the stream; draining gives the tee's writer the
    // rest and lets the digest check reach its end.
    TRY_WRAP(base::io::Drain(*originalLayerReader), "Error reading input blob {}", digest);
  }
  if (digesting->validationFailed()) {
    return Error::Format(
        "Internal error writing blob {}, digest verification failed but was ignored", digest);
  }
  // Applies when the blob went through unchanged: the destination must then report the digest it
  // was given.
  if (!inputInfo.Digest.empty() && uploaded.Digest != inputInfo.Digest) {
    return Error::Format("Internal error writing blob {}, blob with digest {} saved with digest {}",
                         digest, inputInfo.Digest.String(), uploaded.Digest.String());
  }
  return uploaded;
}

Result<> imageCopier::copyConfig(types::Image& img) {
  BlobInfo srcInfo = img.ConfigInfo();
  // An image without a config digest has nothing to copy, which is not an error.
  if (srcInfo.Digest.empty()) return base::Ok();
  const std::string& digest = srcInfo.Digest.String();
  Report(*reportWriter, fmt::format("Copying config {}\n", digest));
  std::string configBlob = TRY_WRAP(img.ConfigBlob(), "Error reading config blob {}", digest);
  base::io::StringReader reader(configBlob);
  BlobInfo destInfo = TRY(copyBlobFromStream(reader, srcInfo, nullptr, false));
  // Compression was ruled out in the call above, so the stored digest must equal the source's.
  if (destInfo.Digest != srcInfo.Digest) {
    return Error::Format("Internal error: copying uncompressed config blob {} changed digest to {}",
                         digest, destInfo.Digest.String());
  }
  return base::Ok();
}

}  // namespace image::copy::internal
