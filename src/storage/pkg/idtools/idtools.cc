/*
 * Translates user and group IDs between container and host ranges, and creates directories owned
 * by given host IDs. Both directions of translation use one range function with the two range
 * starts swapped, trying a list's entries in order until one holds the ID. The directory functions
 * share one implementation and differ in two flags: whether missing parents are made, and whether
 * an existing path changes owner. They do no mapping themselves, so their IDs must already be host
 * IDs.
 */
#include "storage/pkg/idtools/idtools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <optional>

#include "storage/pkg/system/mkdir.h"

namespace storage::pkg::idtools {

void WriteJson(base::JsonWriter& w, const IDMap& m) {
  w.BeginObject();
  w.Field("container_id", m.ContainerID);
  w.Field("host_id", m.HostID);
  w.Field("size", m.Size);
  w.EndObject();
}

namespace {

base::Result<> CheckIDMap(const IDMap& m) {
  if (m.ContainerID < 0 || m.HostID < 0 || m.Size < 0) {
    return base::Error::Format("ID map {}:{}:{} has a negative field", m.ContainerID, m.HostID,
                               m.Size);
  }
  // The last ID of a range, first + size - 1, must be an ID itself.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Subtracting from kMax avoids the overflow that first + size - 1 could cause. With Size 10 the
  // largest start allowed is kMax - 9; a range of size 0 has no last ID, so it skips this test.
  if (m.Size > 0 && (m.ContainerID > kMax - (m.Size - 1) || m.HostID > kMax - (m.Size - 1))) {
    return base::Error::Format("ID map {}:{}:{} reaches past the largest ID", m.ContainerID,
                               m.HostID, m.Size);
  }
  return base::Ok();
}

// Maps `id` from the range that starts at `from` onto the one that starts
// at `to`, both `size` IDs long; nullopt when the range does not hold `id`
// or the result is no 64-bit ID. Exact for any entry, checked or not.
std::optional<int64_t> Translate(int64_t id, int64_t from, int64_t to, int64_t size) {
  if (size <= 0 || id < from) return std::nullopt;
  // id >= from, so the difference fits in 64 unsigned bits.
  const uint64_t offset = static_cast<uint64_t>(id) - static_cast<uint64_t>(from);
  if (offset >= static_cast<uint64_t>(size)) return std::nullopt;
  // The target range may reach past the largest ID even though `id` lies inside its own range.
  // With `to` at kMax - 4, offset 4 gives kMax, while offset 5 would overflow 64 bits and gives
  // nullopt instead.
  const __int128 result = static_cast<__int128>(to) + offset;
  if (result > std::numeric_limits<int64_t>::max()) return std::nullopt;
  return static_cast<int64_t>(result);
}

}  // namespace

base::Result<> ReadJson(const base::Json& v, IDMap* m) {
  TRY(base::ReadField(v, "container_id", &m->ContainerID));
  TRY(base::ReadField(v, "host_id", &m->HostID));
  TRY(base::ReadField(v, "size", &m->Size));
  // The check reads the values already stored in *m, so a refused entry leaves them there.
  return CheckIDMap(*m);
}

base::Result<> CheckIDMaps(const IDMapList& list) {
  if (!list) return base::Ok();
  for (const IDMap& m : *list) TRY(CheckIDMap(m));
  return base::Ok();
}

base::Result<int64_t> ToHostID(int64_t container_id, const IDMapList& map) {
  if (!map) return container_id;
  for (const IDMap& m : *map) {
    if (auto host = Translate(container_id, m.ContainerID, m.HostID, m.Size)) return *host;
  }
  return base::Error::Format("Container ID {} cannot be mapped to a host ID", container_id);
}

base::Result<int64_t> ToContainerID(int64_t host_id, const IDMapList& map) {
  if (!map) return host_id;
  for (const IDMap& m : *map) {
    if (auto c = Translate(host_id, m.HostID, m.ContainerID, m.Size)) return *c;
  }
  return base::Error::Format("Host ID {} cannot be mapped to a container ID", host_id);
}

base::Result<std::pair<int64_t, int64_t>> GetRootUIDGID(const IDMapList& uid_map,
                                                        const IDMapList& gid_map) {
  int64_t uid = TRY(ToHostID(0, uid_map));
  int64_t gid = TRY(ToHostID(0, gid_map));
  return std::pair(uid, gid);
}

IDPair IDMappings::RootPair() const {
  auto root = GetRootUIDGID(uids_, gids_);
  // One missing mapping is enough to make both IDs -1, even when the other list does map root.
  if (!root.ok()) return IDPair{-1, -1};
  return IDPair{root->first, root->second};
}

base::Result<IDPair> IDMappings::ToHost(IDPair pair) const {
  // Starting from the root pair leaves an ID that equals its host value in place. With container 0
  // on host 500, UID 500 stays 500, while UID 0 is looked up and becomes 500.
  IDPair target = RootPair();
  if (pair.UID != target.UID) target.UID = TRY(ToHostID(pair.UID, uids_));
  if (pair.GID != target.GID) target.GID = TRY(ToHostID(pair.GID, gids_));
  return target;
}

base::Result<std::pair<int64_t, int64_t>> IDMappings::ToContainer(IDPair pair) const {
  int64_t uid = TRY(ToContainerID(pair.UID, uids_));
  int64_t gid = TRY(ToContainerID(pair.GID, gids_));
  return std::pair(uid, gid);
}

bool IDMappings::Empty() const {
  // Holds both for absent lists, which map each ID to itself, and for empty ones, which map none.
  // A caller that must tell these apart has to look at UIDs() and GIDs().
  return (!uids_ || uids_->empty()) && (!gids_ || gids_->empty());
}

namespace {

// Drops the last component and the slashes around it: "/a//b/" gives "/a", "/a" gives "/" and "a"
// gives ".". The last two results are the ones that end the walk over the parents in MkdirAsImpl.
std::string Parent(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.find_last_of('/', end - 1);
  if (slash == std::string::npos) return ".";
  while (slash > 0 && path[slash - 1] == '/') --slash;
  return slash == 0 ? "/" : path.substr(0, slash);
}

base::Result<> Chown(const std::string& path, int64_t uid, int64_t gid) {
  // chown(2) reads -1 as "leave unchanged"; an unmappable owner (RootPair
  // gives -1) must fail instead of leaving a directory owned by the caller.
  constexpr int64_t kMaxID = 0xfffffffe;
  // The upper bound also protects the casts below: 0xffffffff would turn into the "unchanged"
  // value, and 0x100000000 would wrap to 0, which is root.
  if (uid < 0 || gid < 0 || uid > kMaxID || gid > kMaxID) {
    return base::Error::Errno(EINVAL, "chown " + path);
  }
  if (::chown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
    return base::Error::FromErrno("chown " + path);
  }
  return base::Ok();
}

base::Result<> MkdirAsImpl(const std::string& path, mode_t mode, int64_t uid, int64_t gid,
                           bool mkdir_all, bool chown_existing) {
  // Missing paths are collected before anything is created, since afterwards new directories could
  // not be told from old ones. For "a/b/c" with only "a" present, the list becomes "a/b/c", "a/b".
  std::vector<std::string> chown_list;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (!chown_existing) return base::Ok();
    return Chown(path, uid, gid);
  } else if (errno == ENOENT) {
    chown_list.push_back(path);
  }

  if (mkdir_all) {
    // A relative path has no "/" to stop at; "." ends its walk instead.
    for (std::string p = Parent(path); p != "/" && p != "."; p = Parent(p)) {
      if (::stat(p.c_str(), &st) != 0 && errno == ENOENT) chown_list.push_back(p);
    }
    auto made = system::MkdirAll(path, mode);
    if (!made.ok() && !made.error().IsExist()) return made;
  } else if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return base::Error::FromErrno("mkdir " + path);
  }

  // Goes from the path up to its topmost new parent and stops at the first failure. Directories
  // already made stay on disk then.
  for (const std::string& p : chown_list) TRY(Chown(p, uid, gid));
  return base::Ok();
}

}  // namespace

base::Result<> MkdirAllAs(const std::string& path, mode_t mode, int64_t uid, int64_t gid) {
  return MkdirAsImpl(path, mode, uid, gid, /*mkdir_all=*/true, /*chown_existing=*/true);
}

base::Result<> MkdirAs(const std::string& path, mode_t mode, int64_t uid, int64_t gid) {
  return MkdirAsImpl(path, mode, uid, gid, /*mkdir_all=*/false, /*chown_existing=*/true);
}

base::Result<> MkdirAllAndChownNew(const std::string& path, mode_t mode, int64_t uid,
                                   int64_t gid) {
  return MkdirAsImpl(path, mode, uid, gid, /*mkdir_all=*/true, /*chown_existing=*/false);
}

}  // namespace storage::pkg::idtools
