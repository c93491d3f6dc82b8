/*
 * Provides the "tessal" transport and its references: text is parsed, checked and turned into an
 * immutable velkaraReference. Parsing goes from ParseReference, which demands a tag, through
 * NewReference to newReference, which splits the path and refuses a digest. A reference then
 * answers naming and policy questions from its parsed name, and hands itself to velkaraImageSource
 * or velkaraImageDestination when an image is to be read or written. The transport and the scope
 * pattern are single objects for the whole process.
 */
#include "image/velkara/velkara.h"

#include <re2/re2.h>

#include "base/quote.h"
#include "image/docker/policyconfiguration/naming.h"
#include "image/image/image.h"
#include "image/transports/transports.h"
#include "image/velkara/client_config.h"
#include "image/velkara/image_destination.h"
#include "image/velkara/image_source.h"

namespace image::velkara {
namespace {

namespace reference = docker::reference;

// Built on first use and left allocated, so it stays usable while other static objects are being
// destroyed. Each optional group sits inside the previous one, so a tag can only follow a stream:
// "reg.example:5000/ns" matches because the host part may hold ":", while "reg.example/ns:prod"
// does not.
const RE2& tessalScopePattern() {
  static const RE2* pattern = new RE2("^[^/]*(/[^:/]*(/[^:/]*(:[^:/]*)?)?)?$");
  return *pattern;
}

constexpr std::string_view kExpectedFormat = "expected format: 'hostname/namespace/stream:tag'";

}  // namespace

std::string velkaraTransport::Name() const { return "tessal"; }

base::Result<std::unique_ptr<types::ImageReference>> velkaraTransport::ParseReference(
    std::string_view reference) const {
  // The qualifier is needed: a plain ParseReference here would name this member function.
  return velkara::ParseReference(reference);
}

base::Result<> velkaraTransport::ValidatePolicyConfigurationScope(std::string_view scope) const {
  if (!RE2::FullMatch(scope, tessalScopePattern())) {
    return base::Error::Format("Invalid scope name {}", scope);
  }
  return base::Ok();
}

const velkaraTransport& Transport() {
  static const velkaraTransport* transport = new velkaraTransport();
  return *transport;
}

// Calling tessalScopePattern here builds the pattern at registration rather than at the first
// scope check.
void RegisterTransport() {
  (void)tessalScopePattern();
  (void)startupEnvironment::Process();
  transports::Register(Transport());
}

base::Result<std::unique_ptr<types::ImageReference>> ParseReference(std::string_view text) {
  reference::NamedPtr named = TRY_WRAP(reference::ParseNormalizedNamed(text),
                                       "failed to parse image reference {}", base::Quote(text));
  reference::NamedTaggedPtr tagged = reference::AsNamedTagged(named);
  // A name with only a digest ends here too, since it has no tag. One with both a tag and a digest
  // passes and is refused in newReference.
  if (!tagged) {
    return base::Error::Format("invalid image reference {}, {}", text, kExpectedFormat);
  }
  return NewReference(std::move(tagged));
}

base::Result<std::unique_ptr<types::ImageReference>> NewReference(
    reference::NamedTaggedPtr name) {
  // TRY unwraps the concrete pointer, which then converts to the interface pointer of the result
  // type.
  return TRY(newReference(std::move(name)));
}

base::Result<std::unique_ptr<velkaraReference>> newReference(reference::NamedTaggedPtr name) {
  std::string path = reference::Path(*name);
  std::vector<std::string> pieces;
  std::string_view rest = path;
  // Two splits are enough to tell a valid path from a longer one. "team/app" gives "team" and
  // "app"; "a/b/c/d" gives "a", "b" and "c/d", three pieces, and is refused; "app" gives one and
  // is refused as well.
  while (pieces.size() < 2) {
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) break;
    pieces.emplace_back(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
  }
  pieces.emplace_back(rest);  // the third piece keeps any further "/"
  if (pieces.size() != 2 || reference::AsCanonical(name)) {
    return base::Error::Format("invalid image reference: {}, {}", reference::FamiliarString(*name),
                               kExpectedFormat);
  }
  return std::unique_ptr<velkaraReference>(
      new velkaraReference(std::move(name), std::move(pieces[0]), std::move(pieces[1])));
}

std::unique_ptr<types::ImageReference> velkaraReference::Clone() const { return clone(); }

std::unique_ptr<velkaraReference> velkaraReference::clone() const {
  // The pieces were checked when this reference was made, so the copy skips newReference and
  // cannot fail.
  return std::unique_ptr<velkaraReference>(
      new velkaraReference(dockerReference_, namespace_, stream_));
}

const types::ImageTransport& velkaraReference::Transport() const { return velkara::Transport(); }

std::string velkaraReference::StringWithinTransport() const {
  return reference::FamiliarString(*dockerReference_);
}

std::string velkaraReference::PolicyConfigurationIdentity() const {
  // The name always has a tag and no digest, the one case that cannot fail.
  auto identity = docker::policyconfiguration::DockerReferenceIdentity(*dockerReference_);
  return identity.ok() ? *identity : std::string();
}

std::vector<std::string> velkaraReference::PolicyConfigurationNamespaces() const {
  return docker::policyconfiguration::DockerReferenceNamespaces(*dockerReference_);
}

base::Result<std::unique_ptr<types::Image>> velkaraReference::NewImage(
    const types::SystemContext* ctx) const {
  std::unique_ptr<types::ImageSource> src = TRY(NewImageSource(ctx));
  // The leading "::" matters: inside this namespace a plain "image" finds the nested image::image
  // first.
  return ::image::image::FromSource(src);
}

base::Result<std::unique_ptr<types::ImageSource>> velkaraReference::NewImageSource(
    const types::SystemContext* ctx) const {
  return TRY(velkaraImageSource::newImageSource(ctx, *this));
}

base::Result<std::unique_ptr<types::ImageDestination>> velkaraReference::NewImageDestination(
    const types::SystemContext* ctx) const {
  return TRY(velkaraImageDestination::newImageDestination(ctx, *this));
}

base::Result<> velkaraReference::DeleteImage(const types::SystemContext*) const {
  return base::Error::New("Deleting images not implemented for tessal: images");
}

}  // namespace image::velkara
