#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace storage::pkg::parsers::kernel {

// A kernel version, such as 4.9.0 with the flavor "-generic".
struct VersionInfo {
  int64_t Kernel = 0;
  int64_t Major = 0;
  int64_t Minor = 0;  // 0 when the release has no third number
  std::string Flavor;  // whatever follows the numbers

  // "<Kernel>.<Major>.<Minor><Flavor>"
  std::string String() const;
  bool operator==(const VersionInfo&) const = default;
};

// The running kernel's version, from uname.
base::Result<VersionInfo> GetKernelVersion();

// Parses a release text such as "4.9.0-rc1" or "3.12-1-amd64". Fails with
// "Can't parse kernel version <release>" without two leading numbers.
base::Result<VersionInfo> ParseRelease(std::string_view release);

}  // namespace storage::pkg::parsers::kernel
