#include "image/docker/policyconfiguration/naming.h"

namespace image::docker::policyconfiguration {

base::Result<std::string> DockerReferenceIdentity(const reference::Named& ref) {
  std::string res = ref.Name();
  const auto* tagged = dynamic_cast<const reference::NamedTagged*>(&ref);
  const auto* digested = dynamic_cast<const reference::Canonical*>(&ref);
  if (tagged != nullptr && digested != nullptr) {
    return base::Error::Format("Unexpected Docker reference {} with both a name and a digest",
                               reference::FamiliarString(ref));
  }
  if (tagged != nullptr) return res + ":" + tagged->Tag();
  if (digested != nullptr) return res + "@" + digested->Digest().String();
  return base::Error::Format(
      "Internal inconsistency: Docker reference {} with neither a tag nor a digest",
      reference::FamiliarString(ref));
}

std::vector<std::string> DockerReferenceNamespaces(const reference::Named& ref) {
  // The name is domain "/" path, so every prefix up to a "/" is a parent
  // scope and the last one is the bare domain. A short name never appears
  // here: references are normalised, so "busybox" is always listed as the
  // default domain with "library/busybox".
  std::vector<std::string> out;
  std::string name = ref.Name();
  while (true) {
    out.push_back(name);
    size_t slash = name.rfind('/');
    if (slash == std::string::npos) break;
    name.resize(slash);
  }
  return out;
}

}  // namespace image::docker::policyconfiguration
