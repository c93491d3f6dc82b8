/*
 * Writes an image into one directory, each call working directly on the files there. Blobs go
 * through PutBlobFile, while the manifest and signatures are written under fixed names that
 * dirReference supplies. No state besides the reference is kept between calls, so Close and Commit
 * have nothing to do. PutSignatures also clears away higher-numbered signature files, which it
 * recognizes with SignatureNumber.
 */
#include <unistd.h>

#include <charconv>

#include "base/fd.h"
#include "image/directory/blob_file.h"
#include "image/directory/internal/directory.h"

namespace image::directory::internal {
namespace {

// The number N of a name "signature-N" as the source reads them (decimal,
// no leading zero), or 0 for any other name.
size_t SignatureNumber(std::string_view name) {
  constexpr std::string_view kPrefix = "signature-";
  if (!name.starts_with(kPrefix)) return 0;
  std::string_view digits = name.substr(kPrefix.size());
  // "signature-0" and "signature-01" are refused here, since signaturePath produces neither.
  if (digits.empty() || digits.front() == '0') return 0;
  size_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // "signature-3x" stops before the end and a number too large for size_t sets `ec`; both count as
  // other names.
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return n;
}

class dirImageDestination final : public types::ImageDestination {
 public:
  // The destination holds a reference object of its own, so it does not depend on the lifetime of
  // the caller's.
  explicit dirImageDestination(const dirReference& ref) : ref_(ref.path(), ref.resolvedPath()) {}

  const types::ImageReference& Reference() const override { return ref_; }
  base::Result<> Close() override { return base::Ok(); }
  std::vector<std::string> SupportedManifestMIMETypes() override { return {}; }
  base::Result<> SupportsSignatures() override { return base::Ok(); }
  bool ShouldCompressLayers() override { return false; }
  bool AcceptsForeignLayerURLs() override { return false; }
  bool MustMatchRuntimeOS() override { return false; }

  base::Result<types::BlobInfo> PutBlob(base::io::Reader& stream,
                                        const types::BlobInfo& info) override {
    // Only the size is passed on. `info.Digest` is not compared; the result carries the digest
    // computed from the bytes.
    return PutBlobFile(ref_.path(), "dir-put-blob", stream, info.Size,
                       [this](const base::digest::Digest& d) { return ref_.layerPath(d); });
  }

  base::Result<types::BlobPresence> HasBlob(const types::BlobInfo& info) override {
    if (info.Digest.empty()) {
      return base::Error::New("\"Can not check for a blob with unknown digest");
    }
    // layerPath validates the digest, so a malformed one is an error and not a missing blob.
    return BlobFilePresence(TRY(ref_.layerPath(info.Digest)));
  }

  base::Result<types::BlobInfo> ReapplyBlob(const types::BlobInfo& info) override { return info; }

  base::Result<> PutManifest(std::string_view manifest) override {
    return base::WriteFile(ref_.manifestPath(), manifest, 0644);
  }

  // Signature files beyond the new list, left from an earlier write, are
  // removed: the source would read them as part of the list.
  base::Result<> PutSignatures(const std::vector<std::string>& signatures) override {
    for (size_t i = 0; i < signatures.size(); ++i) {
      TRY(base::WriteFile(ref_.signaturePath(i), signatures[i], 0644));
    }
    auto names = base::ReadDirNames(ref_.path().empty() ? "." : ref_.path());
    if (!names) {
      // An empty list writes nothing, so a missing directory can get this far; it holds no
      // signatures to remove.
      if (names.error().IsNotExist()) return base::Ok();
      return names.error();
    }
    for (const std::string& name : *names) {
      size_t n = SignatureNumber(name);
      // Other names give 0 and are skipped by the same test. After one signature was written,
      // "signature-1" stays (1 <= 1) and "signature-4" goes, even if 2 and 3 are absent.
      if (n <= signatures.size()) continue;
      // signaturePath counts from 0, so n - 1 leads back to the name just read.
      std::string path = ref_.signaturePath(n - 1);
      // A file that vanished since the listing is as good as removed.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return base::Error::FromErrno("remove " + path);
      }
    }
    return base::Ok();
  }

  base::Result<> Commit() override { return base::Ok(); }

 private:
  dirReference ref_;
};

}  // namespace

std::unique_ptr<types::ImageDestination> newImageDestination(const dirReference& ref) {
  return std::make_unique<dirImageDestination>(ref);
}

}  // namespace image::directory::internal
