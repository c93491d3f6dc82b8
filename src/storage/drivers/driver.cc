/*
 * Keeps driver constructors by name and picks the one a graph root gets. Constructors are added
 * first; New then goes straight to a named one, or decides from the directories found under the
 * root, next from the priority list and last from the whole map. IsDriverNotSupported separates
 * the failures that let the two fallback walks go on from those that end them, while a failing
 * named or prior driver is returned as it is. The free functions forward to one process-wide
 * registry.
 */
#include "storage/drivers/driver.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "base/log.h"
#include "base/quote.h"

namespace storage::drivers {

namespace {

// Adds a slash only where one is missing: "/g/" and "vfs" give "/g/vfs", as do "/g" and "vfs". An
// empty dir leaves the name as a relative path.
std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Follows symbolic links and counts any stat failure as absent, so a dangling link is no prior
// directory.
bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

base::Result<> Registry::Register(const std::string& name, InitFunc init) {
  if (inits_.contains(name)) return base::Error::Format("Name already registered {}", name);
  inits_.emplace(name, std::move(init));
  return base::Ok();
}

// `what` only alters the message: the walks in New pass "built-in ", which gives "failed to
// built-in GetDriver graph ...".
base::Result<std::unique_ptr<Driver>> Registry::Run(
    const std::string& name, const std::string& root, const std::vector<std::string>& options,
    const IDMapList& uid_maps, const IDMapList& gid_maps, const char* what) const {
  auto it = inits_.find(name);
  if (it == inits_.end()) {
    base::log::Errorf("Failed to {}GetDriver graph {} {}", what, name, root);
    return base::Error::From(ErrDriverNotSupported)
        .Wrapf("failed to {}GetDriver graph {} {}", what, name, root);
  }
  return it->second(JoinPath(root, name), options, uid_maps, gid_maps);
}

base::Result<std::unique_ptr<Driver>> Registry::GetDriver(const std::string& name,
                                                          const std::string& root,
                                                          const std::vector<std::string>& options,
                                                          const IDMapList& uid_maps,
                                                          const IDMapList& gid_maps) const {
  return Run(name, root, options, uid_maps, gid_maps, "");
}

base::Result<std::unique_ptr<Driver>> Registry::New(const std::string& root,
                                                    const std::string& name,
                                                    const std::vector<std::string>& options,
                                                    const IDMapList& uid_maps,
                                                    const IDMapList& gid_maps) const {
  if (!name.empty()) {
    base::log::Debugf("[graphdriver] trying provided driver {}", base::Quote(name));
    return GetDriver(name, root, options, uid_maps, gid_maps);
  }

  // A directory left by an earlier run decides, so that a store never
  // silently switches drivers under existing layers. vfs directories never
  // count: vfs is the fallback a host with nothing better ends up on.
  std::set<std::string> prior;
  for (const auto& [driver_name, init] : inits_) {
    if (driver_name == "vfs") continue;
    if (PathExists(JoinPath(root, driver_name))) prior.insert(driver_name);
  }

  // Going by priority, not by the set's alphabetical order, fixes which prior driver is built. A
  // prior name outside kPriority, such as overlay2, is not picked here but still adds to
  // prior.size().
  for (const char* candidate : kPriority) {
    if (std::string_view(candidate) == "vfs" || !prior.contains(candidate)) continue;
    auto driver = Run(candidate, root, options, uid_maps, gid_maps, "built-in ");
    if (!driver.ok()) {
      base::log::Errorf("[graphdriver] prior storage driver {} failed: {}", base::Quote(candidate),
                        driver.error().Message());
      return driver.error();
    }
    // Checked only after a candidate was built: with overlay and aufs both present and working,
    // overlay's constructor has run by now, and its driver is destroyed on this return.
    if (prior.size() > 1) {
      std::vector<std::string> names(prior.begin(), prior.end());
      return base::Error::Format(
          "{} contains several valid graphdrivers: {}; Please cleanup or explicitly choose "
          "storage driver (-s <DRIVER>)",
          base::Quote(root), fmt::join(names, ", "));
    }
    base::log::Infof("[graphdriver] using prior storage driver {}", base::Quote(candidate));
    return driver;
  }

  for (const char* candidate : kPriority) {
    auto driver = Run(candidate, root, options, uid_maps, gid_maps, "built-in ");
    if (driver.ok()) return driver;
    // An unregistered candidate also moves on, since Run reports it with ErrDriverNotSupported.
    if (!IsDriverNotSupported(driver.error())) return driver.error();
  }

  // Goes over the whole map in name order, so constructors that already failed in the priority
  // walk can run a second time here.
  for (const auto& [driver_name, init] : inits_) {
    auto driver = init(JoinPath(root, driver_name), options, uid_maps, gid_maps);
    if (driver.ok()) return driver;
    if (!IsDriverNotSupported(driver.error())) return driver.error();
  }
  return base::Error::New("No supported storage backend found");
}

Registry& DefaultRegistry() {
  static auto* registry = new Registry();
  return *registry;
}

base::Result<> Register(const std::string& name, InitFunc init) {
  return DefaultRegistry().Register(name, std::move(init));
}

base::Result<std::unique_ptr<Driver>> GetDriver(const std::string& name, const std::string& root,
                                                const std::vector<std::string>& options,
                                                const IDMapList& uid_maps,
                                                const IDMapList& gid_maps) {
  return DefaultRegistry().GetDriver(name, root, options, uid_maps, gid_maps);
}

base::Result<std::unique_ptr<Driver>> New(const std::string& root, const std::string& name,
                                          const std::vector<std::string>& options,
                                          const IDMapList& uid_maps, const IDMapList& gid_maps) {
  return DefaultRegistry().New(root, name, options, uid_maps, gid_maps);
}

bool IsDriverNotSupported(const base::Error& e) {
  return e.Is(ErrDriverNotSupported) || e.Is(ErrDriverPrerequisites) ||
         e.Is(ErrBackingFSUnsupported);
}

base::Result<> CheckLayerID(const std::string& id) {
  // Only the whole strings "." and ".." are refused; "..." is an ordinary name. The NUL check
  // matters because a C path ends there: "a\0b" would act on "a".
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos ||
      id.find('\0') != std::string::npos) {
    return base::Error::From(ErrInvalidLayerID)
        .Wrapf("layer ID {} is not a single path element", base::Quote(id));
  }
  return base::Ok();
}

}  // namespace storage::drivers
