#pragma once

// What the request commands share: the identifier check, label options,
// and the print forms of times, states and key/value maps.

#include <google/protobuf/map.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cmd::ostrelctl {

inline constexpr base::Sentinel ErrEmptyID{"ID cannot be empty"};

using Labels = std::map<std::string, std::string>;

// Options of the creating commands.
struct createOptions {
  std::string configPath;
  std::string name;
  std::string podID;  // container create only
  Labels labels;
};

// Options of the listing commands.
struct listOptions {
  std::string id;
  std::string podID;  // container list only
  std::string state;
  bool quiet = false;
  Labels labels;
};

// Parses repeated key=value options, a later key replacing an earlier one.
// A value that does not split into exactly two pieces at "=" fails with
// "incorrectly specified label: %v".
base::Result<Labels> ParseLabels(const std::vector<std::string>& values);

// The keys of a map in ascending byte order.
std::vector<std::string> getSortedKeys(const google::protobuf::Map<std::string, std::string>& m);

// Nanoseconds since the epoch in the local zone, as
// "2017-07-14 02:40:00.5 +0000 UTC" (no fraction when it is zero).
std::string FormatTime(int64_t unix_nanos);

// An enumeration value under its name, or its decimal number when it has
// none.
std::string EnumName(const std::string& name, int value);

// Appends the heading line and one "\tkey -> value" line per key in sorted
// order, when the map has entries.
void AppendKeyValues(std::string& out, std::string_view heading,
                     const google::protobuf::Map<std::string, std::string>& m);

}  // namespace cmd::ostrelctl
