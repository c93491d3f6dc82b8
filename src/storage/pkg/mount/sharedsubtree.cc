#include "storage/pkg/mount/mount.h"

namespace storage::pkg::mount {

namespace {

base::Result<> EnsureMountedAs(const std::string& path, const std::string& options) {
  if (!TRY(Mounted(path))) TRY(Mount(path, path, "none", "bind,rw"));
  (void)TRY(Mounted(path));
  // With no device and no data this is only the propagation change.
  return ForceMount("", path, "none", options);
}

}  // namespace

base::Result<> MakePrivate(const std::string& path) { return EnsureMountedAs(path, "private"); }

base::Result<> MakeRPrivate(const std::string& path) { return EnsureMountedAs(path, "rprivate"); }

}  // namespace storage::pkg::mount
