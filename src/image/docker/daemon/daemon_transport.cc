/*
 * Turns the text of a docker-daemon reference into a reference object and opens images, sources
 * and destinations from it. ParseReference decides whether the text is an image ID or a name and
 * hands one of the two to NewReference, which checks the tag and digest rules and builds the
 * daemonReference. Parsing makes no client; NewImageSource and NewImageDestination each make a
 * fresh one and pass it on with the reference. NewImage builds on NewImageSource and closes the
 * source again if no image comes of it.
 */
#include "image/docker/daemon/daemon_transport.h"

#include "base/digest.h"
#include "image/docker/daemon/internal/daemon.h"
#include "image/image/image.h"

namespace image::docker::daemon {
namespace {

class daemonTransport final : public types::ImageTransport {
 public:
  std::string Name() const override { return "docker-daemon"; }
  base::Result<std::unique_ptr<types::ImageReference>> ParseReference(
      std::string_view reference) const override {
    // The qualifier matters: a bare ParseReference would find this member and call itself without
    // end.
    return daemon::ParseReference(reference);
  }
  base::Result<> ValidatePolicyConfigurationScope(std::string_view) const override {
    return base::Error::New(
        "docker-daemon: does not support any scopes except the default \"\" one");
  }
};

base::Result<Client> NewClient() {
  return TRY_WRAP(Client::New(kDefaultHost, kDefaultAPIVersion),
                  "Error initializing docker engine client");
}

}  // namespace

const types::ImageTransport& Transport() {
  // Built on first use, which the language makes thread-safe, and never destroyed, so references
  // may still use it during program exit.
  static const auto* t = new daemonTransport();
  return *t;
}

base::Result<std::unique_ptr<types::ImageReference>> ParseReference(std::string_view text) {
  // The digest form is tried first because a full digest also reads as a name: "sha256:" with 64
  // hexadecimal digits fits the pattern of repository "sha256" with a tag.
  base::digest::Digest as_digest{std::string(text)};
  if (as_digest.Validate().ok()) {
    if (as_digest.algorithm() != base::digest::Algorithm::kSHA256) {
      return base::Error::Format(
          "Invalid docker-daemon: reference {}: only digest algorithm {} accepted", text,
          "sha256");
    }
    return NewReference(std::string(text), nullptr);
  }
  // Normalizing adds the default registry and path, and FamiliarName takes them off again. So
  // "sha256:abc" and "docker.io/library/sha256:abc" are both refused below, while
  // "example.com/sha256:abc" passes.
  reference::NamedPtr name = TRY(reference::ParseNormalizedNamed(text));
  // "sha256:" with a short or damaged hexadecimal part would otherwise read
  // as the repository "sha256" with a tag.
  if (reference::FamiliarName(*name) == "sha256") {
    return base::Error::Format(
        "Invalid docker-daemon: reference {}: The {} repository name is reserved for "
        "(non-shortened) digest references",
        text, "sha256");
  }
  return NewReference("", std::move(name));
}

base::Result<std::unique_ptr<types::ImageReference>> NewReference(std::string id,
                                                                  reference::NamedPtr name) {
  if (!id.empty() && name) {
    return base::Error::New(
        "docker-daemon: reference must not have an image ID and a reference string specified at "
        "the same time");
  }
  if (name) {
    bool tagged = reference::AsTagged(name) != nullptr;
    bool digested = reference::AsDigested(name) != nullptr;
    if (!tagged && !digested) {
      return base::Error::Format("docker-daemon: reference {} has neither a tag nor a digest",
                                 reference::FamiliarString(*name));
    }
    if (tagged && digested) {
      return base::Error::New(
          "docker-daemon: references with both a tag and digest are currently not supported");
    }
  }
  return std::unique_ptr<types::ImageReference>(
      std::make_unique<internal::daemonReference>(std::move(id), std::move(name)));
}

namespace internal {

// Qualified for the same reason as in ParseReference above: the bare name is this method.
const types::ImageTransport& daemonReference::Transport() const { return daemon::Transport(); }

std::string daemonReference::StringWithinTransport() const {
  if (!id_.empty()) return id_;
  return reference::FamiliarString(*ref_);
}

base::Result<std::unique_ptr<types::Image>> daemonReference::NewImage(
    const types::SystemContext* ctx) const {
  std::unique_ptr<types::ImageSource> src = TRY(NewImageSource(ctx));
  auto img = image::FromSource(src);
  // FromSource takes src by reference and may leave it filled when it fails. Closing it then
  // removes the temporary tarball and keeps FromSource's error as the result.
  if (!img.ok() && src) (void)src->Close();
  return img;
}

base::Result<std::unique_ptr<types::ImageSource>> daemonReference::NewImageSource(
    const types::SystemContext*) const {
  Client client = TRY(NewClient());
  return newImageSource(*this, client);
}

base::Result<std::unique_ptr<types::ImageDestination>> daemonReference::NewImageDestination(
    const types::SystemContext*) const {
  Client client = TRY(NewClient());
  // Whether the reference can be a destination is checked in there, so an image ID gets past this
  // method's own code and is refused by the call.
  return newImageDestination(*this, client);
}

base::Result<> daemonReference::DeleteImage(const types::SystemContext*) const {
  return base::Error::New("Deleting images not implemented for docker-daemon: images");
}

}  // namespace internal
}  // namespace image::docker::daemon
