/*
 * Splits a kernel release text into numbers and a trailing flavor, and can take that text from the
 * running system. The small scan helpers share one convention: they take the view by reference and
 * cut off what they consumed, so calls chained with && walk through the text from left to right.
 */
#include "storage/pkg/parsers/kernel/kernel.h"

#include <sys/utsname.h>

#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace storage::pkg::parsers::kernel {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

void SkipSpace(std::string_view& s) {
  while (!s.empty() && IsSpace(s[0])) s.remove_prefix(1);
}

// A signed decimal integer after optional blanks; false when none is there.
bool ScanInt(std::string_view& s, int64_t* v) {
  SkipSpace(s);
  std::string_view t = s;
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), *v);
  if (ec != std::errc()) return false;
  // Measured from s, not t, so that a leading plus is removed too.
  s.remove_prefix(static_cast<size_t>(end - s.data()));
  return true;
}

bool ScanLiteral(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

// One word after optional blanks; empty at the end.
std::string_view ScanWord(std::string_view& s) {
  SkipSpace(s);
  size_t n = 0;
  while (n < s.size() && !IsSpace(s[n])) ++n;
  std::string_view w = s.substr(0, n);
  s.remove_prefix(n);
  return w;
}

}  // namespace

std::string VersionInfo::String() const {
  // The flavor carries its own separator, so "3.12-1-amd64" prints as "3.12.0-1-amd64".
  return fmt::format("{}.{}.{}{}", Kernel, Major, Minor, Flavor);
}

base::Result<VersionInfo> ParseRelease(std::string_view release) {
  VersionInfo v;
  std::string_view s = release;
  if (!ScanInt(s, &v.Kernel) || !ScanLiteral(s, '.') || !ScanInt(s, &v.Major)) {
    return base::Error::New("Can't parse kernel version " + std::string(release));
  }
  // Ends at the first blank, which drops a tail such as " #1 SMP".
  std::string_view remainder = ScanWord(s);
  // Scanned on a copy: for "3.8.x" the dot is consumed before the number fails, and the flavor
  // must still be ".x".
  std::string_view r = remainder;
  if (ScanLiteral(r, '.') && ScanInt(r, &v.Minor)) {
    v.Flavor = std::string(ScanWord(r));
  } else {
    v.Minor = 0;
    v.Flavor = std::string(remainder);
  }
  return v;
}

base::Result<VersionInfo> GetKernelVersion() {
  struct utsname uts;
  if (::uname(&uts) != 0) return base::Error::FromErrno("uname");
  // The length is bounded by the array, so the scan for the terminator cannot leave it.
  return ParseRelease(std::string_view(uts.release, ::strnlen(uts.release, sizeof uts.release)));
}

}  // namespace storage::pkg::parsers::kernel
