/*
 * Keeps a process-wide map from name to transport pointer behind one mutex; Register adds to it
 * and Get searches it, both reaching it through Known(). ImageName and StubTransport work without
 * the map, so a stub can be found by name only after it has been passed to Register.
 */
#include "image/transports/transports.h"

#include <map>
#include <mutex>

#include "base/log.h"

namespace image::transports {
namespace {

struct KnownTransports {
  std::mutex mu;
  // The transparent comparator lets Get search by string_view without building a std::string.
  std::map<std::string, const types::ImageTransport*, std::less<>> transports;
};

KnownTransports& Known() {
  // Built on first use and never deleted, so a lookup during static destruction still finds a live
  // map and mutex.
  static auto* k = new KnownTransports;
  return *k;
}

}  // namespace

void Register(const types::ImageTransport& transport) {
  KnownTransports& k = Known();
  std::string name = transport.Name();
  {
    std::lock_guard lock(k.mu);
    // emplace leaves an existing entry untouched, so the first registration stays in place when
    // the name is taken.
    if (k.transports.emplace(name, &transport).second) return;
  }
  // Stopping with the lock released, so that nothing run on the way out
  // can wait for it.
  base::log::Fatalf("Duplicate image transport name {}", name);
}

const types::ImageTransport* Get(std::string_view name) {
  KnownTransports& k = Known();
  std::lock_guard lock(k.mu);
  auto it = k.transports.find(name);
  return it == k.transports.end() ? nullptr : it->second;
}

std::string ImageName(const types::ImageReference& ref) {
  return ref.Transport().Name() + ":" + ref.StringWithinTransport();
}

base::Result<std::unique_ptr<types::ImageReference>> StubTransport::ParseReference(
    std::string_view) const {
  return base::Error::Format("The transport \"{}:\" is not supported in this build", name_);
}

base::Result<> StubTransport::ValidatePolicyConfigurationScope(std::string_view) const {
  return base::Ok();
}

}  // namespace image::transports
