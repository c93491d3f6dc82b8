/*
 * Keeps a user count per mount path, so that a driver can tell its first user from later ones.
 * Both operations lock and go through Lookup, which asks the checker once, on first sight of a
 * path.
 */
#include "storage/drivers/counter.h"

#include "storage/pkg/mount/mount.h"

namespace storage::drivers {

namespace {

class FsChecker final : public Checker {
 public:
  explicit FsChecker(FsMagic t) : t_(t) {}
  bool IsMounted(const std::string& path) override {
    auto mounted = Mounted(t_, path);
    return mounted.ok() && *mounted;
  }

 private:
  FsMagic t_;
};

class DefaultChecker final : public Checker {
 public:
  bool IsMounted(const std::string& path) override {
    auto mounted = pkg::mount::Mounted(path);
    return mounted.ok() && *mounted;
  }
};

}  // namespace

std::unique_ptr<Checker> NewFsChecker(FsMagic magic) { return std::make_unique<FsChecker>(magic); }

std::unique_ptr<Checker> NewDefaultChecker() { return std::make_unique<DefaultChecker>(); }

// The caller must hold mu_. A path found mounted starts at 1, so its first Increment returns 2 and
// no second mount is made.
RefCounter::MInfo& RefCounter::Lookup(const std::string& path) {
  MInfo& m = counts_[path];
  if (!m.check) {
    m.check = true;
    if (checker_->IsMounted(path)) ++m.count;
  }
  return m;
}

int64_t RefCounter::Increment(const std::string& path) {
  std::lock_guard lock(mu_);
  return ++Lookup(path).count;
}

int64_t RefCounter::Decrement(const std::string& path) {
  std::lock_guard lock(mu_);
  MInfo& m = Lookup(path);
  if (m.count > 0) --m.count;
  return m.count;
}

}  // namespace storage::drivers
