#include <unistd.h>

#include "base/io.h"
#include "base/temp.h"
#include "image/docker/daemon/internal/daemon.h"
#include "image/docker/tarfile/src.h"

namespace image::docker::daemon::internal {
namespace {

class daemonImageSource final : public types::ImageSource {
 public:
  daemonImageSource(const daemonReference& ref, std::string tar_copy_path)
      : ref_(ref.Clone()), tarCopyPath_(tar_copy_path), src_(std::move(tar_copy_path)) {}
  ~daemonImageSource() override {
    if (!closed_) ::unlink(tarCopyPath_.c_str());
  }

  const types::ImageReference& Reference() const override { return *ref_; }
  // Removes the temporary copy; the removal's error is returned (so a
  // second Close reports that the file is gone).
  base::Result<> Close() override {
    closed_ = true;
    if (::unlink(tarCopyPath_.c_str()) != 0) return base::Error::FromErrno("remove " + tarCopyPath_);
    return base::Ok();
  }
  base::Result<types::ManifestBlob> GetManifest() override { return src_.GetManifest(); }
  base::Result<types::ManifestBlob> GetTargetManifest(const base::digest::Digest&) override {
    return base::Error::New("Manifest lists are not supported by \"docker-daemon:\"");
  }
  base::Result<types::BlobStream> GetBlob(const types::BlobInfo& info) override {
    return src_.GetBlob(info);
  }
  base::Result<std::vector<std::string>> GetSignatures(const base::Context& ctx) override {
    return src_.GetSignatures(ctx);
  }

 private:
  std::unique_ptr<types::ImageReference> ref_;
  std::string tarCopyPath_;
  tarfile::Source src_;
  bool closed_ = false;
};

}  // namespace

base::Result<std::unique_ptr<types::ImageSource>> newImageSource(const daemonReference& ref,
                                                                 const Client& client) {
  std::unique_ptr<base::io::ReadCloser> saved =
      TRY_WRAP(client.ImageSave(base::Context::Background(), ref.StringWithinTransport()),
               "Error loading image from docker engine");
  // The tarball reader looks members up by offset, which a stream from
  // the engine cannot give, so the image is kept on disk.
  auto tmp = base::TempFile::Make("/var/tmp", "docker-daemon-tar");
  if (!tmp.ok()) {
    (void)saved->Close();
    return tmp.error();
  }
  base::io::FdWriter file(tmp->fd());
  auto copied = base::io::Copy(file, *saved);
  (void)saved->Close();
  if (!copied.ok()) return copied.error();  // the temporary file goes with tmp
  std::string path = tmp->Release();
  return std::unique_ptr<types::ImageSource>(std::make_unique<daemonImageSource>(ref, path));
}

}  // namespace image::docker::daemon::internal
