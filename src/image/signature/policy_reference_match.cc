#include "image/docker/reference/reference.h"
#include "image/signature/policy_types.h"

namespace image::signature {
namespace {

namespace reference = docker::reference;

// A name with neither a tag nor a digest.
bool IsNameOnly(const reference::NamedPtr& r) {
  return !reference::AsNamedTagged(r) && !reference::AsCanonical(r);
}

// The image's registry name and the signed one, parsed; none when either
// is missing or does not parse.
struct Pair {
  reference::NamedPtr target, signed_ref;
};
std::optional<Pair> ParseImageAndSigned(types::UnparsedImage& image, std::string_view signed_ref) {
  reference::NamedPtr target = image.Reference().DockerReference();
  if (!target) return std::nullopt;
  base::Result<reference::NamedPtr> s = reference::ParseNormalizedNamed(signed_ref);
  if (!s.ok()) return std::nullopt;
  return Pair{std::move(target), std::move(*s)};
}

std::optional<Pair> ParseBoth(std::string_view target_text, std::string_view signed_ref) {
  base::Result<reference::NamedPtr> target = reference::ParseNormalizedNamed(target_text);
  base::Result<reference::NamedPtr> s = reference::ParseNormalizedNamed(signed_ref);
  if (!target.ok() || !s.ok()) return std::nullopt;
  return Pair{std::move(*target), std::move(*s)};
}

bool MatchExact(const Pair& p) {
  // A name alone stands for "latest" elsewhere, but no signature can make
  // a claim about it.
  if (IsNameOnly(p.target) || IsNameOnly(p.signed_ref)) return false;
  return p.target->String() == p.signed_ref->String();
}

}  // namespace

bool prmMatchExact::matchesDockerReference(types::UnparsedImage& image,
                                           std::string_view signed_ref) const {
  std::optional<Pair> p = ParseImageAndSigned(image, signed_ref);
  return p && MatchExact(*p);
}

bool prmMatchRepoDigestOrExact::matchesDockerReference(types::UnparsedImage& image,
                                                       std::string_view signed_ref) const {
  std::optional<Pair> p = ParseImageAndSigned(image, signed_ref);
  if (!p || IsNameOnly(p->signed_ref)) return false;
  if (reference::AsNamedTagged(p->target)) {  // also when it has a digest too
    return p->target->String() == p->signed_ref->String();
  }
  if (reference::AsCanonical(p->target)) {
    // The digest is checked against the manifest, so any tag of the same
    // repository names it.
    return p->target->Name() == p->signed_ref->Name();
  }
  return false;
}

bool prmMatchRepository::matchesDockerReference(types::UnparsedImage& image,
                                                std::string_view signed_ref) const {
  std::optional<Pair> p = ParseImageAndSigned(image, signed_ref);
  return p && p->target->Name() == p->signed_ref->Name();
}

bool prmExactReference::matchesDockerReference(types::UnparsedImage&,
                                               std::string_view signed_ref) const {
  std::optional<Pair> p = ParseBoth(DockerReference, signed_ref);
  return p && MatchExact(*p);
}

bool prmExactRepository::matchesDockerReference(types::UnparsedImage&,
                                                std::string_view signed_ref) const {
  std::optional<Pair> p = ParseBoth(DockerRepository, signed_ref);
  return p && p->target->Name() == p->signed_ref->Name();
}

}  // namespace image::signature
