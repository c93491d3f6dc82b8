/*
 * Sends an image's blobs and manifest to a registry destination and posts its signatures to the
 * cluster's API. The digest recorded by PutManifest ties the two halves together: PutSignatures
 * looks the image up by it and starts each new signature's name with it, so the manifest has to
 * come first. A signature is posted only if the looked-up image lacks one of the same type and
 * content, and its random name is redrawn while it matches one already listed.
 */
#include "image/velkara/image_destination.h"

#include <array>
#include <set>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/io.h"
#include "base/json_writer.h"
#include "image/docker/docker_transport.h"
#include "image/docker/reference/reference.h"
#include "image/manifest/manifest.h"

namespace image::velkara {
namespace {

const base::Context& Background() { return base::Context::Background(); }

}  // namespace

base::Result<std::unique_ptr<velkaraImageDestination>>
velkaraImageDestination::newImageDestination(const types::SystemContext* sys,
                                             const velkaraReference& ref) {
  std::unique_ptr<velkaraClient> client = TRY(newVelkaraClient(ref));
  // The leading "//" is part of the form docker::ParseReference is given. With host h, namespace
  // ns, stream app and tag prod, the name is "//h/ns/app:prod".
  std::string name = fmt::format("//{}/{}/{}:{}", docker::reference::Domain(ref.dockerReference()),
                                 ref.namespaceName(), ref.stream(), ref.dockerReference().Tag());
  std::unique_ptr<types::ImageReference> dref = TRY(docker::ParseReference(name));
  std::unique_ptr<types::ImageDestination> dest = TRY(dref->NewImageDestination(sys));
  return std::unique_ptr<velkaraImageDestination>(
      new velkaraImageDestination(std::move(client), std::move(dest)));
}

base::Result<> velkaraImageDestination::PutManifest(std::string_view manifest) {
  base::digest::Digest digest = TRY(manifest::Digest(manifest));
  // Set before the registry is asked, so it holds whatever the registry answers. If digesting
  // fails, TRY has already returned and the previous digest stays.
  imageStreamImageName_ = digest.String();
  return docker_->PutManifest(manifest);
}

base::Result<> velkaraImageDestination::PutSignatures(
    const std::vector<std::string>& signatures) {
  if (imageStreamImageName_.empty()) {
    return base::Error::New("Internal error: Unknown manifest digest, can't add signatures");
  }
  if (signatures.empty()) return base::Ok();

  apiImage image = TRY(client_->getImage(Background(), imageStreamImageName_));
  std::set<std::string> existingNames;
  for (const imageSignature& s : image.Signatures) existingNames.insert(s.Metadata.Name);

  for (const std::string& signature : signatures) {
    bool present = false;
    for (const imageSignature& s : image.Signatures) {
      if (s.Type == kSignatureType && s.Content == signature) {
        present = true;
        break;
      }
    }
    if (present) continue;

    std::string name;
    do {
      std::array<unsigned char, 16> bytes{};
      docker::RandomRead r = random_(bytes);
      // A short read counts as a failure even without an error, since the unfilled bytes would
      // stay zero and weaken the name's randomness. ErrUnexpectedEOF then serves as the cause.
      if (r.err || r.n < bytes.size()) {
        base::Error cause = r.err ? *r.err : base::Error::From(base::io::ErrUnexpectedEOF);
        return cause.Wrapf("Error generating random signature len {}", r.n);
      }
      name = imageStreamImageName_ + "@" +
             base::digest::EncodeHex(
                 std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } while (existingNames.contains(name));

    imageSignature sig{.Kind = "ImageSignature",
                       .APIVersion = "v1",
                       .Metadata = {.Name = name},
                       .Type = std::string(kSignatureType),
                       .Content = signature};
    std::string body = TRY(base::ToJson(sig));
    TRY(client_->doRequest(Background(), "POST", kImageSignaturesPath, &body));
  }
  return base::Ok();
}

}  // namespace image::velkara
