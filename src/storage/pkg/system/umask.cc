/*
 * Sets the umask through the system call, but reads it by parsing the kernel's text status of the
 * process.
 */
#include "storage/pkg/system/umask.h"

#include <sys/stat.h>

#include <charconv>
#include <string_view>

#include "base/fd.h"

namespace storage::pkg::system {

base::Result<mode_t> Umask(mode_t newmask) { return ::umask(newmask); }

base::Result<mode_t> CurrentUmask() {
  std::string status = TRY(base::ReadFile("/proc/self/status"));
  // The leading newline ties the match to the start of a line, so it cannot hit the middle of
  // another one.
  constexpr std::string_view kKey = "\nUmask:";
  size_t at = status.find(kKey);
  if (at == std::string::npos) return base::Error::New("no Umask line in /proc/self/status");
  std::string_view rest = std::string_view(status).substr(at + kKey.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  unsigned mask = 0;
  // The mask is printed in octal: "0022" gives 18.
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), mask, 8);
  if (ec != std::errc() || end == rest.data()) {
    return base::Error::New("unreadable Umask line in /proc/self/status");
  }
  return static_cast<mode_t>(mask);
}

}  // namespace storage::pkg::system
