#pragma once

// Lexical helpers for "/"-separated paths. None of them touches the file
// system.

#include <string>
#include <string_view>

namespace base {

// The shortest lexically equivalent path: repeated separators, "." elements
// and ".." after a name are removed, ".." at the root is dropped, and a
// trailing separator goes. The empty path cleans to ".".
std::string CleanPath(std::string_view path);

// `dir` and `name` joined with one separator and cleaned. An empty part is
// skipped; both empty give the empty path.
std::string JoinPath(std::string_view dir, std::string_view name);

// Everything before the last element, cleaned ("/a/b" gives "/a", "a" gives
// ".").
std::string PathDir(std::string_view path);

// The last element, trailing separators ignored; "/" for a path of
// separators and "." for the empty path.
std::string PathBase(std::string_view path);

// Whether `name` is one plain path element: not empty, not "." or "..", and
// without "/" or NUL.
bool IsPathElement(std::string_view name);

}  // namespace base
