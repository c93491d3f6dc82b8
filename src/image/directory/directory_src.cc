/*
 * Reads an image back from its directory, opening files only when a method is called, so a source
 * can be made before the image exists. The manifest's type is not stored and is derived from its
 * bytes. Blobs are streamed from an open file, while manifest and signatures are read whole.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include "base/fd.h"
#include "image/directory/internal/directory.h"
#include "image/manifest/manifest.h"

namespace image::directory::internal {
namespace {

class dirImageSource final : public types::ImageSource {
 public:
  explicit dirImageSource(const dirReference& ref) : ref_(ref.path(), ref.resolvedPath()) {}

  const types::ImageReference& Reference() const override { return ref_; }
  base::Result<> Close() override { return base::Ok(); }

  base::Result<types::ManifestBlob> GetManifest() override {
    std::string bytes = TRY(base::ReadFile(ref_.manifestPath()));
    // Bytes of no known type are not an error: "not json" comes back with an empty type.
    std::string type = manifest::GuessMIMEType(bytes);
    return types::ManifestBlob{std::move(bytes), std::move(type)};
  }

  base::Result<types::ManifestBlob> GetTargetManifest(const base::digest::Digest&) override {
    return base::Error::New("Getting target manifest not supported by \"dir:\"");
  }

  base::Result<types::BlobStream> GetBlob(const types::BlobInfo& info) override {
    std::string path = TRY(ref_.layerPath(info.Digest));
    base::Fd fd = TRY(base::Open(path, O_RDONLY));
    struct stat st;
    // The size is taken from the open descriptor, so it belongs to the file being read even if the
    // path is replaced meanwhile. `info.Size` is not consulted.
    if (::fstat(fd.get(), &st) != 0) return base::Error::FromErrno("stat " + path);
    // The reader takes over the descriptor and closes it, so the stream does not need this source
    // any more.
    return types::BlobStream{std::make_unique<base::io::FdReader>(fd.Release(), /*own=*/true),
                             static_cast<int64_t>(st.st_size)};
  }

  base::Result<std::vector<std::string>> GetSignatures(const base::Context&) override {
    std::vector<std::string> signatures;
    for (size_t i = 0;; ++i) {
      auto sig = base::ReadFile(ref_.signaturePath(i));
      if (!sig) {
        // The first missing number ends the list: with signature-1 and signature-3 present, only
        // the first is returned.
        if (sig.error().IsNotExist()) break;
        return sig.error();
      }
      signatures.push_back(std::move(*sig));
    }
    return signatures;
  }

 private:
  dirReference ref_;
};

}  // namespace

std::unique_ptr<types::ImageSource> newImageSource(const dirReference& ref) {
  return std::make_unique<dirImageSource>(ref);
}

}  // namespace image::directory::internal
