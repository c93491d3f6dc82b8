/*
 * Normalises slash-separated paths by text alone, without touching the file system; JoinPath()
 * glues two pieces and hands the result to CleanPath(), while IsPathElement() vets a single name.
 */
#include "storage/internal/path.h"

#include <vector>

namespace storage::internal {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the element before it, stays at the front of a relative path, and vanishes
      // at the root: "a/../../b" gives "../b", "/../a" gives "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  // Without this case an empty dir would turn "x" into "/x".
  if (dir.empty()) return name.empty() ? std::string() : CleanPath(name);
  std::string joined(dir);
  if (!name.empty()) {
    joined += '/';
    joined += name;
  }
  return CleanPath(joined);
}

bool IsPathElement(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace storage::internal
