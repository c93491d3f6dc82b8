#include "image/directory/explicitfilepath/path.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <memory>

#include "base/path.h"

namespace image::directory::explicitfilepath {
namespace {

// realpath(3) needs every component to exist, which holds for the paths
// given here; it makes the path absolute, resolves links and cleans it in
// one step. The empty path stands for the current directory.
base::Result<std::string> ResolveExistingPathToFullyExplicit(const std::string& path) {
  const std::string p = path.empty() ? "." : path;
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(p.c_str(), nullptr), &::free);
  if (!resolved) return base::Error::FromErrno("realpath " + p);
  return base::CleanPath(resolved.get());
}

}  // namespace

base::Result<std::string> ResolvePathToFullyExplicit(std::string_view path_view) {
  const std::string path(path_view);
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return ResolveExistingPathToFullyExplicit(path);
  if (errno != ENOENT) return base::Error::FromErrno("lstat " + path);

  // The parent keeps its trailing "/", so that "/x" splits into "/" and "x".
  size_t slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string resolved_parent = TRY(ResolveExistingPathToFullyExplicit(parent));
  // Resolving the parent resolved its own "." and ".."; one left at the end
  // means the file system changed under us, and must not reach the result.
  if (file == "." || file == "..") {
    return base::Error::Format("Unexpectedly missing special filename component in {}", path);
  }
  std::string resolved = base::JoinPath(resolved_parent, file);
  if (base::CleanPath(resolved) != resolved) {
    return base::Error::Format("Internal error: path {} resolved to {}, which is not clean", path,
                               resolved);
  }
  return resolved;
}

}  // namespace image::directory::explicitfilepath
