#pragma once

// Lexical path helpers shared by the store's files.

#include <string>
#include <string_view>

namespace storage::internal {

// The shortest lexically equivalent path: repeated separators, "." elements
// and ".." after a name are removed, ".." at the root is dropped, and a
// trailing separator goes. The empty path cleans to ".".
std::string CleanPath(std::string_view path);

// `dir` and `name` joined with one separator and cleaned. An empty part is
// skipped; both empty give the empty path.
std::string JoinPath(std::string_view dir, std::string_view name);

// Whether `name` is one plain path element: not empty, not "." or "..", and
// without "/" or NUL.
bool IsPathElement(std::string_view name);

}  // namespace storage::internal
