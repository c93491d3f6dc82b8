/*
 * Reads one image out of an OCI layout directory. newImageSource opens the layout and picks the
 * manifest descriptor from the index once; the source then serves manifests and blobs through the
 * same LayoutFiles, so the file access chosen at the start holds for its later reads.
 */
#include <sys/stat.h>

#include "image/manifest/manifest.h"
#include "image/oci/layout/internal/layout.h"

namespace image::oci::layout::internal {
namespace {

class ociImageSource final : public types::ImageSource {
 public:
  ociImageSource(const ociReference& ref, LayoutFiles files, Descriptor descriptor)
      : ref_(ref.dir(), ref.resolvedDir(), ref.image()),
        files_(std::move(files)),
        descriptor_(std::move(descriptor)) {}

  const types::ImageReference& Reference() const override { return ref_; }
  base::Result<> Close() override { return base::Ok(); }

  base::Result<types::ManifestBlob> GetManifest() override {
    std::string bytes = TRY(files_.ReadFile(TRY(blobRelativePath(descriptor_.Digest))));
    return types::ManifestBlob{std::move(bytes), descriptor_.MediaType};
  }

  base::Result<types::ManifestBlob> GetTargetManifest(const base::digest::Digest& digest) override {
    std::string bytes = TRY(files_.ReadFile(TRY(blobRelativePath(digest))));
    // Only a digest is given here, with no descriptor to tell the media type, so the OCI manifest
    // type is reported.
    return types::ManifestBlob{std::move(bytes), std::string(manifest::OCIManifestType)};
  }

  base::Result<types::BlobStream> GetBlob(const types::BlobInfo& info) override {
    std::string rel = TRY(blobRelativePath(info.Digest));
    base::Fd fd = TRY(files_.OpenFile(rel));
    struct stat st;
    // The size is taken from the open descriptor, so it belongs to the file being streamed even if
    // the path is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) return base::Error::FromErrno("stat " + rel);
    // Release hands the descriptor to the reader, which then owns it.
    return types::BlobStream{std::make_unique<base::io::FdReader>(fd.Release(), /*own=*/true),
                             static_cast<int64_t>(st.st_size)};
  }

  base::Result<std::vector<std::string>> GetSignatures(const base::Context&) override {
    return std::vector<std::string>{};
  }

 private:
  ociReference ref_;
  LayoutFiles files_;
  Descriptor descriptor_;
};

}  // namespace

base::Result<std::unique_ptr<types::ImageSource>> newImageSource(const ociReference& ref,
                                                                 FileAccess access) {
  LayoutFiles files = TRY(LayoutFiles::Open(ref.dir(), access));
  // A missing or ambiguous image name fails here, before a source exists.
  Descriptor descriptor = TRY(chooseManifest(ref, files));
  return std::make_unique<ociImageSource>(ref, std::move(files), std::move(descriptor));
}

}  // namespace image::oci::layout::internal
