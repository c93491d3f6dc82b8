#pragma once

// The record of one container of the runtime daemon: who it is, where its
// files lie, how it was created and its last known run state. Records are
// shared: the server's store, its sandbox's store and every caller that got
// one from them hold the same Container.
//
//   std::shared_ptr<oci::Container> c = oci::NewContainer({
//       .id = id, .name = name, .bundlePath = run_dir, .dir = dir,
//       .created = created, .stopSignal = signal});
//   TRY(c->FromDisk());  // "state.json" of c->Dir()

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/time.h"

namespace oci {

// One volume of a container. JSON keys "container_path", "host_path",
// "readonly".
struct ContainerVolume {
  std::string ContainerPath;
  std::string HostPath;
  bool Readonly = false;

  friend bool operator==(const ContainerVolume&, const ContainerVolume&) = default;
};
void WriteJson(base::JsonWriter& w, const ContainerVolume& v);
base::Result<> ReadJson(const base::Json& v, ContainerVolume* out);

// The CRI metadata of a container. JSON keys "name" and "attempt", each
// left out when empty.
struct ContainerMetadata {
  std::string Name;
  uint32_t Attempt = 0;

  friend bool operator==(const ContainerMetadata&, const ContainerMetadata&) = default;
};
void WriteJson(base::JsonWriter& w, const ContainerMetadata& m);
base::Result<> ReadJson(const base::Json& v, ContainerMetadata* out);

// The run state: the OCI runtime's state record followed by the system's
// own fields. Its JSON form is "state.json": the keys "ociVersion", "id",
// "status", "pid", "bundle", "annotations", "created", "started",
// "finished", "exitCode", "oomKilled", "error" in that order; "pid" and
// "exitCode" left out when 0, "oomKilled" when false, "annotations" and
// "error" when empty; times in RFC 3339 with nanoseconds, the zero time
// as "0001-01-01T00:00:00Z".
struct ContainerState {
  std::string Version;  // OCI runtime-spec version the runtime reports
  std::string ID;
  std::string Status;  // "created", "running", "stopped", or what the runtime says
  int Pid = 0;
  std::string Bundle;
  std::map<std::string, std::string> Annotations;
  base::Time Created;
  base::Time Started;   // zero when never started
  base::Time Finished;  // zero while it runs
  int32_t ExitCode = 0;
  bool OOMKilled = false;
  std::string Error;  // why the start failed

  friend bool operator==(const ContainerState&, const ContainerState&) = default;
};
void WriteJson(base::JsonWriter& w, const ContainerState& s);
// Reads a JSON object over `*out`: keys present overwrite their fields,
// others keep theirs, unknown keys are ignored. A value of the wrong type
// fails the read, yet every other field of the object is still read.
base::Result<> ReadJson(const base::Json& v, ContainerState* out);

// A network namespace as a container sees it. The sandbox package owns the
// namespace; a container only needs to name it.
class NetNsHandle {
 public:
  virtual ~NetNsHandle() = default;
  // The path of the namespace's file.
  virtual std::string Path() const = 0;
};

// What NewContainer builds a record from, in the order of its arguments.
struct NewContainerArgs {
  std::string id;
  std::string name;
  std::string bundlePath;
  std::string logPath;
  std::shared_ptr<const NetNsHandle> netns;  // null when none
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> ostrelAnnotations;  // every OCI annotation
  std::map<std::string, std::string> annotations;        // the CRI annotations
  std::string image;
  std::string imageName;
  std::string imageRef;
  std::optional<ContainerMetadata> metadata;
  std::string sandbox;
  bool terminal = false;
  bool stdin = false;
  bool stdinOnce = false;
  bool privileged = false;
  bool trusted = false;
  std::string dir;  // the container's own directory, which holds "state.json"
  base::Time created;
  std::string stopSignal;  // as the image names it; may be empty
};

class Container {
 public:
  // Use NewContainer().
  explicit Container(NewContainerArgs args);
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  const std::string& ID() const { return a_.id; }
  const std::string& Name() const { return a_.name; }
  const std::string& BundlePath() const { return a_.bundlePath; }
  const std::string& LogPath() const { return a_.logPath; }
  const std::string& Dir() const { return a_.dir; }
  const std::string& Sandbox() const { return a_.sandbox; }
  const std::string& Image() const { return a_.image; }
  const std::string& ImageName() const { return a_.imageName; }
  const std::string& ImageRef() const { return a_.imageRef; }
  const std::string& MountPoint() const { return mountPoint_; }
  const std::map<std::string, std::string>& Labels() const { return a_.labels; }
  const std::map<std::string, std::string>& Annotations() const { return a_.annotations; }
  const std::map<std::string, std::string>& OstrelAnnotations() const {
    return a_.ostrelAnnotations;
  }
  const std::optional<ContainerMetadata>& Metadata() const { return a_.metadata; }
  const std::vector<ContainerVolume>& Volumes() const { return volumes_; }
  const std::shared_ptr<const NetNsHandle>& NetNs() const { return a_.netns; }
  bool Terminal() const { return a_.terminal; }
  bool Stdin() const { return a_.stdin; }
  bool StdinOnce() const { return a_.stdinOnce; }
  bool Privileged() const { return a_.privileged; }
  bool Trusted() const { return a_.trusted; }
  // The stop signal as the image names it (see GetStopSignal()).
  const std::string& StopSignal() const { return a_.stopSignal; }
  // `Created` of the state record; the zero time when there is none.
  base::Time CreatedAt() const;

  // These take no lock: they serve while a record is built, or the thread
  // that owns it.
  void SetMountPoint(std::string mount_point) { mountPoint_ = std::move(mount_point); }
  void SetState(std::shared_ptr<ContainerState> state) { state_ = std::move(state); }
  void AddVolume(std::string container_path, std::string host_path, bool readonly);

  // Serialises runtime operations on this container and their state
  // refreshes. Never taken under the server's state lock.
  std::mutex& opLock() const { return opLock_; }
  // The shared state record itself, read under opLock(); never null for a
  // record of NewContainer() unless SetState() cleared it.
  std::shared_ptr<ContainerState> State() const;

  // The path of "state.json" in Dir().
  std::string StatePath() const;
  // Reads "state.json" over the state record (see ReadJson above). A failing
  // open is returned unchanged (ENOENT for a missing file) and changes
  // nothing; after a decoding error the record keeps what was read.
  base::Result<> FromDisk();

  // The name of the signal to stop the container with, upper case without
  // "SIG" ("KILL", "RTMIN+3"); "TERM" when the image names none or a name
  // outside the signal table. Numbers are not names: "9" gives "TERM".
  std::string GetStopSignal() const;
  // The number of GetStopSignal() in the signal table (15 for "TERM").
  int GetStopSignalNumber() const;

  // The path of the container's network namespace: the handle's path, else
  // "/proc/PID/ns/net" of the state's process. Fails with "container state
  // is not populated" when there is no state record.
  base::Result<std::string> NetNsPath() const;

 private:
  NewContainerArgs a_;
  mutable std::mutex opLock_;
  std::shared_ptr<ContainerState> state_;
  std::vector<ContainerVolume> volumes_;
  std::string mountPoint_;
};

// Builds a record with a fresh opLock, no volumes, no mount point and a new
// state record in which only Created is set. Never fails.
std::shared_ptr<Container> NewContainer(NewContainerArgs args);

// The number of a signal name of the table GetStopSignal() uses (upper
// case, without "SIG"), or 0 when the table lacks it.
int SignalNumber(std::string_view name);

// A container's finish time from the status of its exit file: the file's
// status-change time, in the local zone.
base::Time getFinishedTime(const struct stat& st);

}  // namespace oci
