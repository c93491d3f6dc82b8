#pragma once

// The fully explicit form of a path, which the file-based transports use
// for policy identities and namespaces: absolute, without symbolic links
// and clean. File access goes through the path as the user wrote it.

#include <string>
#include <string_view>

#include "base/error.h"

namespace image::directory::explicitfilepath {

// An existing path (examined without following a final symbolic link) is
// made absolute against the current directory, every symbolic link in it
// resolved, and cleaned; a dangling final link therefore fails. A path that
// does not exist resolves through its parent, which must exist, joined with
// the last component; a missing last component "." or ".." fails with
// "Unexpectedly missing special filename component in PATH". The empty
// path is the current directory. Errors of examining and resolving are
// returned as they are (their errno stays reachable).
base::Result<std::string> ResolvePathToFullyExplicit(std::string_view path);

}  // namespace image::directory::explicitfilepath
