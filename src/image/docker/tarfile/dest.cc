/*
 * Turns a stream of blobs and one manifest into a Docker tarball, written front to back with no
 * way to return to earlier bytes. PutBlob settles the size, spooling if it must, and passes the
 * data through a DigestingReader to sendFile, which writes header and content. PutManifest builds
 * its JSON in memory and goes through sendFile as well. blobs_ remembers what was stored under
 * which digest text, so that HasBlob and a repeated PutBlob can answer from it. Commit has to come
 * last, since it closes the tar writer.
 */
#include "image/docker/tarfile/dest.h"

#include <unistd.h>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/temp.h"
#include "image/docker/tarfile/types.h"
#include "image/manifest/manifest.h"

namespace image::docker::tarfile {
namespace {

namespace tar = storage::pkg::tar;

constexpr char kNoSignatures[] = "Storing signatures for docker tar files is not supported";

// Member names come from the caller: one that a reader could take for a
// path outside the tarball, or for another member, is refused.
bool IsCleanRelativeName(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  // Comparing with the cleaned form refuses names that have a second spelling: "a/./b" cleans to
  // "a/b", so it differs.
  if (name.starts_with("/") || base::CleanPath(name) != name) return false;
  // These names are already in their cleaned form, so the comparison above lets them through:
  // "../x" cleans to itself.
  return name != "." && name != ".." && !name.starts_with("../");
}

// Counts and digests what passes through it.
class DigestingReader final : public base::io::Reader {
 public:
  DigestingReader(base::io::Reader& r, base::digest::Algorithm a) : r_(r), digester_(a) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    size_t n = TRY(r_.Read(buf));
    // Only the n bytes just read are digested, as the rest of buf holds nothing from this read.
    digester_.Update(std::string_view(buf.data(), n));
    return n;
  }
  base::digest::Digest Sum() const { return digester_.Sum(); }

 private:
  base::io::Reader& r_;
  base::digest::Digester digester_;
};

}  // namespace

Destination::Destination(base::io::Writer& output, const reference::NamedTagged& ref)
    : tar_(output), repoTag_(ref.Name() + ":" + ref.Tag()) {}

std::vector<std::string> Destination::SupportedManifestMIMETypes() {
  return {std::string(manifest::Schema2ManifestType)};
}

base::Result<> Destination::SupportsSignatures() { return base::Error::New(kNoSignatures); }

base::Result<types::BlobPresence> Destination::HasBlob(const types::BlobInfo& info) {
  if (info.Digest.empty()) return base::Error::New("Can not check for a blob with unknown digest");
  auto it = blobs_.find(info.Digest.String());
  if (it == blobs_.end()) return types::BlobPresence{false, -1};
  return types::BlobPresence{true, it->second.Size};
}

base::Result<types::BlobInfo> Destination::PutBlob(base::io::Reader& stream,
                                                   const types::BlobInfo& info) {
  if (info.Digest.empty()) {
    return base::Error::New("Can not stream a blob with unknown digest to docker tarfile");
  }
  types::BlobPresence present = TRY(HasBlob(info));
  // The recorded size is returned and not info.Size, which may be -1 for a blob that is already
  // stored.
  if (present.present) return types::BlobInfo{.Digest = info.Digest, .Size = present.size};
  const std::string& name = info.Digest.String();
  if (!IsCleanRelativeName(name)) {
    return base::Error::Format("Invalid tar member name {} for blob: not a clean relative path",
                               base::Quote(name));
  }

  base::io::Reader* input = &stream;
  int64_t size = info.Size;
  // A tar header carries the size before the data.
  base::TempFile spool;
  // Declared outside the branch, like spool, because input points at it until sendFile has
  // finished.
  std::optional<base::io::FdReader> spooled;
  if (size == -1) {
    base::log::Debugf("docker tarfile: input with unknown size, streaming to disk first ...");
    spool = TRY(base::TempFile::Make(kTemporaryDirectory, "docker-tarfile-blob"));
    base::io::FdWriter file(spool.fd());
    size = TRY(base::io::Copy(file, stream));
    // Copying left the descriptor's offset at the end of the file; without going back, the reader
    // would find no bytes to send.
    if (::lseek(spool.fd(), 0, SEEK_SET) != 0) return base::Error::FromErrno("seek");
    base::log::Debugf("... streaming done");
    spooled.emplace(spool.fd());
    input = &*spooled;
  }

  // The given digest is checked when its algorithm is one we have; a text
  // that is no valid digest still names the member, as the caller asked.
  bool check = info.Digest.Validate().ok();
  DigestingReader digesting(*input, check ? *info.Digest.algorithm() : base::digest::kCanonical);
  // The data goes to the output while it is being digested, so a mismatch shows only after the
  // whole member has been written.
  TRY(sendFile(name, size, digesting));
  base::digest::Digest computed = digesting.Sum();
  if (check && !base::digest::Equivalent(computed, info.Digest)) {
    return base::Error::From(ErrBlobDigestDiffers);
  }
  types::BlobInfo stored{.Digest = computed, .Size = size};
  // Recorded after the checks, so a blob that failed is not reported as present. The key is the
  // caller's text, while the record holds the computed digest; the two can differ, for instance in
  // letter case.
  blobs_[name] = stored;
  return stored;
}

base::Result<> Destination::sendFile(const std::string& name, int64_t expected_size,
                                     base::io::Reader& stream) {
  tar::Header h{
      .typeflag = tar::kTypeReg,
      .name = name,
      .size = expected_size,
      .mode = 0100444,
      .mod_time = {0, 0},
  };
  base::log::Debugf("Sending as tar file {}", name);
  TRY(tar_.WriteHeader(h));
  int64_t copied = TRY(base::io::Copy(tar_, stream));
  // Catches a stream that ends early. One that is longer than announced already fails inside Copy,
  // because the tar writer refuses bytes beyond the header's size.
  if (copied != expected_size) {
    return base::Error::Format("Size mismatch when copying {}, expected {}, got {}", name,
                               expected_size, copied);
  }
  return base::Ok();
}

base::Result<> Destination::PutManifest(std::string_view manifest_bytes) {
  schema2Manifest m;
  TRY_WRAP(base::FromJson(manifest_bytes, &m), "Error parsing manifest");
  if (m.SchemaVersion != 2 || m.MediaType != manifest::Schema2ManifestType) {
    return base::Error::New("Unsupported manifest type, need a Docker schema 2 manifest");
  }
  // Config and Layers refer to members by digest text, so the blobs must have been put under the
  // same text that the manifest uses.
  ManifestItem item{.Config = m.Config.Digest.String(), .RepoTags = {repoTag_}};
  // The manifest's order is kept, whatever order the blobs arrived in.
  for (const distributionDescriptor& l : m.Layers) item.Layers.push_back(l.Digest.String());
  std::string bytes = TRY(base::ToJson(std::vector<ManifestItem>{std::move(item)}));
  base::io::StringReader r(bytes);
  return sendFile(kManifestFileName, static_cast<int64_t>(bytes.size()), r);
}

base::Result<> Destination::PutSignatures(const std::vector<std::string>& signatures) {
  if (signatures.empty()) return base::Ok();
  return base::Error::New(kNoSignatures);
}

base::Result<> Destination::Commit() { return tar_.Close(); }

}  // namespace image::docker::tarfile
