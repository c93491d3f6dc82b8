#pragma once

// The mount child: the program re-executed as "storage-mountfrom DIR" reads
// one mount request as JSON from standard input, changes into DIR and
// mounts, so that the request's paths (and overlay mount data) may be
// relative to DIR.

#include <cstdint>
#include <string>

#include "base/error.h"

namespace storage::drivers::overlay {

inline constexpr const char* kMountFromEntryPoint = "storage-mountfrom";

// The request sent to the child.
struct MountOptions {
  std::string Device;
  std::string Target;  // relative to the child's working directory
  std::string Type;
  std::string Label;  // the mount data
  uint32_t Flag = 0;
};

// The wire form: one JSON object with the keys in field order and a line end.
std::string EncodeMountOptions(const MountOptions& o);
base::Result<MountOptions> DecodeMountOptions(std::string_view json);

// Mounts `device` on `target` (relative to `dir`) with flags 0 and `data`,
// from a child started in `dir`. A failing child's output ends the error.
base::Result<> MountFrom(const std::string& dir, const std::string& device,
                         const std::string& target, const std::string& type,
                         const std::string& data);

// The child's side; never returns. Exits 0 after the mount, else writes the
// error text to standard error and exits 1.
[[noreturn]] void MountFromMain();

// Registers the child under "storage-mountfrom" with the re-exec registry;
// later calls do nothing. The driver's registration (RegisterDriver) calls
// it, so a program that registers the drivers has the child.
void RegisterMountFromEntryPoint();

}  // namespace storage::drivers::overlay
