/*
 * Finds the current user's home directory, from the environment first and otherwise by scanning
 * the passwd file for the real user ID. An unreadable file and an unknown user both end as an
 * empty string, so a caller has to test for that.
 */
#include "storage/pkg/homedir/homedir.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "base/fd.h"

namespace storage::pkg::homedir {

namespace internal {

std::string HomeFromPasswd(const std::string& passwd, uid_t uid) {
  auto text = base::ReadFile(passwd);
  if (!text.ok()) return "";
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    // name:password:uid:gid:gecos:home:shell
    std::string_view fields[7];
    size_t n = 0;
    for (size_t start = 0; n < 7;) {
      size_t colon = line.find(':', start);
      fields[n++] = line.substr(start, colon == std::string_view::npos ? colon : colon - start);
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    // Six fields are enough to hold the home directory, so a line without a shell still counts.
    if (n < 6 || line.starts_with('#')) continue;
    uint64_t id = 0;
    auto [end, ec] = std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), id);
    // The end check refuses "10x", of which from_chars alone would accept the 10.
    if (ec != std::errc() || end != fields[2].data() + fields[2].size() || fields[2].empty()) {
      continue;
    }
    if (id == uid) return std::string(fields[5]);
  }
  return "";
}

}  // namespace internal

std::string Get() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  return internal::HomeFromPasswd("/etc/passwd", ::getuid());
}

}  // namespace storage::pkg::homedir
