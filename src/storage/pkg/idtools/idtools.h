#pragma once

// User and group ID mappings between a user namespace's container IDs and
// the host's IDs, and directory creation owned by host IDs.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace storage::pkg::idtools {

// One range: container IDs ContainerID .. ContainerID+Size-1 map in order onto
// host IDs HostID .. HostID+Size-1. JSON keys "container_id", "host_id" and
// "size".
struct IDMap {
  int64_t ContainerID = 0;
  int64_t HostID = 0;
  int64_t Size = 0;
  bool operator==(const IDMap&) const = default;
};

// All three keys are always written, as numbers. Reading refuses an entry
// that CheckIDMaps refuses.
void WriteJson(base::JsonWriter& w, const IDMap& m);
base::Result<> ReadJson(const base::Json& v, IDMap* m);

// A mapping list, absent or present. An absent list maps every ID to itself;
// a present list maps only the IDs its entries hold, the first matching entry
// winning, so an empty present list maps none.
using IDMapList = std::optional<std::vector<IDMap>>;

// Refuses a list with an entry that has a negative field or whose container
// or host range reaches past the largest 64-bit ID: "ID map C:H:S has a
// negative field", "ID map C:H:S reaches past the largest ID". Lists from
// outside (options, JSON) are checked when they are made; the translations
// below are safe for any list all the same.
base::Result<> CheckIDMaps(const IDMapList& list);

struct IDPair {
  int64_t UID = 0;
  int64_t GID = 0;
  bool operator==(const IDPair&) const = default;
};

// Container ID to host ID through one list. Fails with "Container ID <id>
// cannot be mapped to a host ID" when no entry holds it.
base::Result<int64_t> ToHostID(int64_t container_id, const IDMapList& map);
// Host ID to container ID; fails with "Host ID <id> cannot be mapped to a
// container ID".
base::Result<int64_t> ToContainerID(int64_t host_id, const IDMapList& map);

// The host user and group IDs of container root (ID 0).
base::Result<std::pair<int64_t, int64_t>> GetRootUIDGID(const IDMapList& uid_map,
                                                        const IDMapList& gid_map);

// The user-ID and group-ID lists of one store or archive operation. The
// default holds two absent lists: every ID maps to itself.
class IDMappings {
 public:
  IDMappings() = default;
  IDMappings(IDMapList uids, IDMapList gids) : uids_(std::move(uids)), gids_(std::move(gids)) {}

  // The host IDs of container root, or -1 and -1 when root cannot be mapped.
  IDPair RootPair() const;
  // Container IDs to host IDs. An ID equal to the root pair's is kept as it
  // is without a lookup.
  base::Result<IDPair> ToHost(IDPair pair) const;
  // Host IDs to container IDs (the user ID, then the group ID).
  base::Result<std::pair<int64_t, int64_t>> ToContainer(IDPair pair) const;
  // True when neither list has entries, absent or empty.
  bool Empty() const;
  const IDMapList& UIDs() const { return uids_; }
  const IDMapList& GIDs() const { return gids_; }

 private:
  IDMapList uids_;
  IDMapList gids_;
};

// Create a directory owned by host IDs `uid` and `gid`; the umask applies to
// `mode`. Newly created parents get the owner too, existing ones keep theirs;
// the mode of an existing path is never changed. Errors of lookup, creation
// and owner change are returned as the system reports them.
//
// Creates missing parents; an existing path gets the owner.
base::Result<> MkdirAllAs(const std::string& path, mode_t mode, int64_t uid, int64_t gid);
// Creates the path alone (a missing parent is an error); an existing path
// gets the owner.
base::Result<> MkdirAs(const std::string& path, mode_t mode, int64_t uid, int64_t gid);
// Creates missing parents; an existing path is left as it is.
base::Result<> MkdirAllAndChownNew(const std::string& path, mode_t mode, int64_t uid,
                                   int64_t gid);

}  // namespace storage::pkg::idtools
