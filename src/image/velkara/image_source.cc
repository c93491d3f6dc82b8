#include "image/velkara/image_source.h"

#include "base/json_reader.h"
#include "base/log.h"
#include "base/quote.h"
#include "image/docker/docker_transport.h"

namespace image::velkara {
namespace {

const base::Context& Background() { return base::Context::Background(); }

std::string DebugString(const tagEvent& e) {
  return fmt::format("velkara.tagEvent{{DockerImageReference:{}, Image:{}}}",
                     base::Quote(e.DockerImageReference), base::Quote(e.Image));
}

}  // namespace

base::Result<std::unique_ptr<velkaraImageSource>> velkaraImageSource::newImageSource(
    const types::SystemContext* sys, const velkaraReference& ref) {
  std::unique_ptr<velkaraClient> client = TRY(newVelkaraClient(ref));
  return std::unique_ptr<velkaraImageSource>(new velkaraImageSource(std::move(client), sys));
}

base::Result<> velkaraImageSource::Close() {
  if (!docker_) return base::Ok();
  auto r = docker_->Close();
  docker_.reset();
  imageStreamImageName_.clear();
  return r;
}

base::Result<> velkaraImageSource::ensureImageIsResolved(const base::Context& ctx) {
  if (docker_) return base::Ok();
  const velkaraReference& ref = client_->ref();
  std::string body =
      TRY(client_->doRequest(ctx, "GET", imageStreamPath(ref.namespaceName(), ref.stream()),
                             nullptr));
  imageStream is;
  TRY(base::FromJson(body, &is));

  const tagEvent* te = nullptr;
  std::string tag = ref.dockerReference().Tag();
  for (const namedTagEventList& t : is.Status.Tags) {
    if (t.Tag == tag && !t.Items.empty()) {
      te = &t.Items.front();
      break;
    }
  }
  if (te == nullptr) return base::Error::New("No matching tag found");
  base::log::Debugf("tag event {}", DebugString(*te));
  std::string name = TRY(client_->convertDockerImageReference(te->DockerImageReference));
  base::log::Debugf("Resolved reference {}", base::Quote(name));

  std::unique_ptr<types::ImageReference> dref = TRY(docker::ParseReference("//" + name));
  std::unique_ptr<types::ImageSource> src =
      TRY(dref->NewImageSource(sys_ ? &*sys_ : nullptr));
  docker_ = std::move(src);
  imageStreamImageName_ = te->Image;
  return base::Ok();
}

base::Result<types::ManifestBlob> velkaraImageSource::GetManifest() {
  TRY(ensureImageIsResolved(Background()));
  return docker_->GetManifest();
}

base::Result<types::ManifestBlob> velkaraImageSource::GetTargetManifest(
    const base::digest::Digest& digest) {
  TRY(ensureImageIsResolved(Background()));
  return docker_->GetTargetManifest(digest);
}

base::Result<types::BlobStream> velkaraImageSource::GetBlob(const types::BlobInfo& info) {
  TRY(ensureImageIsResolved(Background()));
  return docker_->GetBlob(info);
}

base::Result<std::vector<std::string>> velkaraImageSource::GetSignatures(
    const base::Context& ctx) {
  TRY(ensureImageIsResolved(ctx));
  apiImage image = TRY(client_->getImage(ctx, imageStreamImageName_));
  std::vector<std::string> out;
  for (imageSignature& s : image.Signatures) {
    if (s.Type == kSignatureType) out.push_back(std::move(s.Content));
  }
  return out;
}

}  // namespace image::velkara
