#pragma once

// The btrfs graph driver: every layer is a btrfs subvolume,
// HOME/subvolumes/ID. A layer without a parent is a new empty subvolume, a
// layer with a parent a writable snapshot of the parent's subvolume, so
// nothing is mounted per layer and snapshots share blocks with their
// parents. A per-layer "size" storage option becomes a quota-group limit
// on the layer's referenced bytes. Diffs come from NaiveDiffDriver.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "storage/drivers/driver.h"

namespace storage::drivers::btrfs {

// Parsed driver options.
struct Options {
  // "btrfs.min_space": the smallest "size" a layer may ask for; 0 for none.
  uint64_t min_space = 0;
  // Whether "btrfs.min_space" was given at all; quota is then switched on
  // at start.
  bool min_space_given = false;
};

// Parses "key=value" options (keys are compared lower-cased). A later
// "btrfs.min_space" overrides an earlier one; any other key fails with
// "Unknown option KEY".
base::Result<Options> ParseOptions(const std::vector<std::string>& options);

// Constructs the driver with home `home`, wrapped in a NaiveDiffDriver with
// the same maps. Fails with ErrDriverPrerequisites when the graph root (the
// home's parent) is not on btrfs. The home is made private (a bind mount of
// itself) and unmounted again by Cleanup.
base::Result<std::unique_ptr<Driver>> Init(const std::string& home,
                                           const std::vector<std::string>& options,
                                           const IDMapList& uid_maps, const IDMapList& gid_maps);

// Registers "btrfs" in the process-wide registry.
void RegisterDriver();

namespace internal {

// The subvolume-name field of the create and destroy records holds 4087
// bytes and a terminating zero; that of the snapshot record 4039, of which
// the driver uses at most 4038.
inline constexpr size_t kVolNameMax = 4087;
inline constexpr size_t kSnapshotNameMax = 4038;

// The snapshot name as it goes into the snapshot record: cut to
// kSnapshotNameMax bytes.
std::string SnapshotName(const std::string& name);

// Whether `path` (not followed) is the root directory of a subvolume.
base::Result<bool> IsSubvolume(const std::string& path);

// Destroys the subvolume DIR/NAME after every subvolume nested in it,
// deepest first.
base::Result<> SubvolDelete(const std::string& dir, const std::string& name);

}  // namespace internal

}  // namespace storage::drivers::btrfs
