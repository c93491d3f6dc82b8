#pragma once

// The overlay graph driver: each layer is a directory of its own changes,
// and a layer with ancestors is presented as a kernel overlay mount of
// those directories. Mounts are made by the "storage-mountfrom" child
// (mountfrom.h) from inside the driver's home, so that the mount data can
// name directories by short relative paths and fit into one page.
//
// Layout under the home:
//   l/SHORT            symbolic link to ../ID/diff, one per layer
//   ID/diff            the layer's own files (the upper directory)
//   ID/link            the layer's 26-character short name
//   ID/lower           "l/SHORT:l/SHORT:...", nearest ancestor first
//   ID/work, ID/merged work directory and mount point (layers with parents)

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "storage/drivers/driver.h"
#include "storage/drivers/fsmagic.h"

namespace storage::drivers::overlay {

// The deepest lower chain a layer may have.
inline constexpr int kMaxDepth = 128;
// Length of a layer's short name.
inline constexpr int kIDLength = 26;

// Constructs the driver registered under `name` ("overlay" or "overlay2")
// with home `home`. Fails with ErrDriverNotSupported when the kernel lacks
// overlay or is older than 4.0 (unless overridden), and with
// ErrBackingFSUnsupported when the home lies on btrfs, aufs, zfs, overlay or
// ecryptfs.
base::Result<std::unique_ptr<Driver>> InitWithName(const std::string& name, const std::string& home,
                                                   const std::vector<std::string>& options,
                                                   const IDMapList& uid_maps,
                                                   const IDMapList& gid_maps);
base::Result<std::unique_ptr<Driver>> InitAsOverlay(const std::string& home,
                                                    const std::vector<std::string>& options,
                                                    const IDMapList& uid_maps,
                                                    const IDMapList& gid_maps);
base::Result<std::unique_ptr<Driver>> InitAsOverlay2(const std::string& home,
                                                     const std::vector<std::string>& options,
                                                     const IDMapList& uid_maps,
                                                     const IDMapList& gid_maps);

// Registers "overlay" and "overlay2" in the process-wide registry, and the
// mount child ("storage-mountfrom") that every mount of a layer with a
// parent runs. Call before the re-exec check, like every registration.
void RegisterDriver();

// The parsed driver options.
struct Options {
  bool override_kernel_check = false;
  std::vector<std::string> image_stores;  // absolute, cleaned, in option order
};

// Parses "key=value" options; `name` is the driver's name for messages.
base::Result<Options> ParseOptions(const std::string& name,
                                   const std::vector<std::string>& options);

// Checks a kernel version against the 4.0.0 that multiple lower directories
// need; an older one fails with ErrDriverNotSupported unless overridden.
base::Result<> CheckKernelVersion(int kernel, int major, int minor, bool override_kernel_check);

// Checks the file system under the home; refused ones fail with
// ErrBackingFSUnsupported. `backing_name` names it in the message.
base::Result<> CheckBackingFS(FsMagic magic, const std::string& backing_name);

// A new random short name: kIDLength characters of base 32.
std::string GenerateID();

}  // namespace storage::drivers::overlay
