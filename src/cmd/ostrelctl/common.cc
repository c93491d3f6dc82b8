/*
 * Converts between the text operators see and the values in requests and replies: label options
 * become a map, while maps, timestamps and enum values become printable text. The functions share
 * no state; map output goes through the key sorter so that its order is stable.
 */
#include "cmd/ostrelctl/common.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>

namespace cmd::ostrelctl {

base::Result<Labels> ParseLabels(const std::vector<std::string>& values) {
  Labels labels;
  for (const std::string& v : values) {
    size_t eq = v.find('=');
    if (eq == std::string::npos || v.find('=', eq + 1) != std::string::npos) {
      return base::Error::Format("incorrectly specified label: {}", v);
    }
    // Exactly one "=" is required, so "a=b=c" is refused, but "a=" gives an empty value. A
    // repeated key keeps its last value.
    labels[v.substr(0, eq)] = v.substr(eq + 1);
  }
  return labels;
}

std::vector<std::string> getSortedKeys(const google::protobuf::Map<std::string, std::string>& m) {
  std::vector<std::string> keys;
  keys.reserve(m.size());
  for (const auto& [k, v] : m) keys.push_back(k);
  // Protobuf maps iterate in no defined order.
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::string FormatTime(int64_t unix_nanos) {
  int64_t sec = unix_nanos / 1000000000;
  int64_t nsec = unix_nanos % 1000000000;
  // Division truncates toward zero; -1 ns must become second -1 plus 999999999 ns.
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
  time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  ::localtime_r(&t, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nsec != 0) {
    std::string frac = fmt::format("{:09d}", nsec);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is already kept, so -12600 prints as "-0330".
  if (off < 0) off = -off;
  out += fmt::format(" {}{:02d}{:02d}", sign, off / 3600, off / 60 % 60);
  if (tm.tm_zone != nullptr && tm.tm_zone[0] != '\0') {
    out += ' ';
    out += tm.tm_zone;
  }
  return out;
}

std::string EnumName(const std::string& name, int value) {
  return name.empty() ? std::to_string(value) : name;
}

void AppendKeyValues(std::string& out, std::string_view heading,
                     const google::protobuf::Map<std::string, std::string>& m) {
  if (m.empty()) return;
  out += heading;
  out += '\n';
  for (const std::string& k : getSortedKeys(m)) {
    out += fmt::format("\t{} -> {}\n", k, m.at(k));
  }
}

}  // namespace cmd::ostrelctl
