/*
 * Writes one image into an OCI layout directory. Blobs and manifests are stored under paths
 * derived from their digests as they arrive, while the manifests' descriptors gather only in
 * memory, in index_. Commit writes the marker file and the index, so a reader that starts from
 * "index.json" finds a new manifest only once Commit has succeeded. A caller therefore puts blobs
 * and the manifest first and calls Commit last; Close writes nothing.
 */
#include <sys/stat.h>

#include "base/path.h"
#include "image/directory/blob_file.h"
#include "image/manifest/manifest.h"
#include "image/oci/layout/internal/layout.h"
#include "storage/pkg/ioutils/fswriters.h"
#include "storage/pkg/system/mkdir.h"
#include "storage/pkg/system/umask.h"

namespace image::oci::layout::internal {
namespace {

constexpr std::string_view kOCILayout = "{\"imageLayoutVersion\": \"1.0.0\"}";
constexpr std::string_view kNoSignatures = "Pushing signatures for OCI images is not supported";

class ociImageDestination final : public types::ImageDestination {
 public:
  explicit ociImageDestination(const ociReference& ref)
      : ref_(ref.dir(), ref.resolvedDir(), ref.image()) {
    index_.SchemaVersion = 2;
  }

  const types::ImageReference& Reference() const override { return ref_; }
  base::Result<> Close() override { return base::Ok(); }
  std::vector<std::string> SupportedManifestMIMETypes() override {
    return {std::string(manifest::OCIManifestType)};
  }
  base::Result<> SupportsSignatures() override { return base::Error::New(std::string(kNoSignatures)); }
  bool ShouldCompressLayers() override { return true; }
  bool AcceptsForeignLayerURLs() override { return false; }
  bool MustMatchRuntimeOS() override { return false; }

  base::Result<types::BlobInfo> PutBlob(base::io::Reader& stream,
                                        const types::BlobInfo& info) override {
    // Only a missing directory is made; any other trouble with it shows
    // when the temporary file is created.
    struct stat st;
    // errno is looked at only when stat has failed, as it means nothing after a success.
    if (::stat(Dir().c_str(), &st) != 0 && errno == ENOENT) {
      TRY(storage::pkg::system::MkdirAll(Dir(), 0755));
    }
    // The final path depends on the digest, so it is given as a callback; BlobPath also makes the
    // directory the file will go into.
    return directory::PutBlobFile(ref_.dir(), "oci-put-blob", stream, info.Size,
                                  [this](const base::digest::Digest& d) { return BlobPath(d); });
  }

  base::Result<types::BlobPresence> HasBlob(const types::BlobInfo& info) override {
    if (info.Digest.empty()) {
      return base::Error::New("\"Can not check for a blob with unknown digest");
    }
    // The path is built without BlobPath, so that merely asking for a blob creates no directory.
    return directory::BlobFilePresence(
        base::JoinPath(ref_.dir(), TRY(blobRelativePath(info.Digest))));
  }

  base::Result<types::BlobInfo> ReapplyBlob(const types::BlobInfo& info) override { return info; }

  base::Result<> PutManifest(std::string_view bytes) override {
    base::digest::Digest digest = TRY(manifest::Digest(bytes));
    std::string path = TRY(BlobPath(digest));
    // The manifest is stored like a blob, under the digest of its exact bytes. If this write
    // fails, index_ is left without a descriptor for it.
    TRY(storage::pkg::ioutils::AtomicWriteFile(path, bytes, 0644));
    Descriptor d;
    d.MediaType = manifest::OCIManifestType;
    d.Digest = std::move(digest);
    d.Size = static_cast<int64_t>(bytes.size());
    d.Annotations[std::string(AnnotationRefName)] = ref_.image();
    d.Platform = Platform{.Architecture = "amd64", .OS = "linux"};
    index_.Manifests.push_back(std::move(d));
    return base::Ok();
  }

  base::Result<> PutSignatures(const std::vector<std::string>& signatures) override {
    // An empty list passes, so a caller with nothing to sign may still make this call.
    if (!signatures.empty()) return base::Error::New(std::string(kNoSignatures));
    return base::Ok();
  }

  // The index replaces whatever "index.json" held: only this destination's
  // manifests are listed afterwards. Unlike blobs, the two files follow the
  // file-creation mask, as a file the user's tools create would.
  base::Result<> Commit() override {
    // A mask of 027 turns 0644 into 0640. Where the mask can't be read, 022 stands in for it and
    // 0644 stays whole.
    const mode_t perm = 0644 & ~storage::pkg::system::CurrentUmask().value_or(022);
    // The index goes last: if the marker can't be written, the earlier "index.json" is still
    // untouched.
    TRY(storage::pkg::ioutils::AtomicWriteFile(ref_.ociLayoutPath(), kOCILayout, perm));
    std::string index = TRY(base::ToJson(index_));
    return storage::pkg::ioutils::AtomicWriteFile(ref_.indexPath(), index, perm);
  }

 private:
  // An empty dir means the working directory. stat on an empty string would fail with ENOENT, so
  // "." takes its place.
  std::string Dir() const { return ref_.dir().empty() ? "." : ref_.dir(); }

  // The blob file of `digest`, with its directory made where missing.
  base::Result<std::string> BlobPath(const base::digest::Digest& digest) {
    // The digest is validated in here, before the mkdir, so a malformed one leaves no directory
    // behind.
    std::string path = base::JoinPath(ref_.dir(), TRY(blobRelativePath(digest)));
    TRY(storage::pkg::system::MkdirAll(base::PathDir(path), 0755));
    return path;
  }

  ociReference ref_;
  // Filled by PutManifest and serialized by Commit.
  Index index_;
};

}  // namespace

std::unique_ptr<types::ImageDestination> newImageDestination(const ociReference& ref) {
  return std::make_unique<ociImageDestination>(ref);
}

}  // namespace image::oci::layout::internal
