#pragma once

// The container server: for one `molvar` command, everything needed to see
// and act on the runtime daemon's pod sandboxes and containers. It holds the
// store, the image and runtime-storage services over it, the OCI runtime
// wrapper and the hook descriptions, and rebuilds in memory, per command,
// the tables of sandboxes and containers that the daemon keeps only as
// store records, "config.json" annotations, runtime state and monitor files.
//
//   auto server = TRY(libmolvar::New(config));
//   auto shut = base::ScopeGuard([&] { (void)server->Shutdown(); });
//   TRY(server->Update());
//   std::string id = TRY(server->ContainerStop("web", -1));
//
// Locks, outermost first: the update lock (held by a whole Update); the
// state lock of the tables (the lock file "/run/ostrel.lock" that the daemon
// and other `molvar` processes take, or an in-process mutex), taken per
// table operation and never across a store or runtime call; then each
// container store's own lock. The name registrars and ID indexes lock alone,
// never under the state lock; a container's operation lock is taken by the
// runtime wrapper, never under the state lock.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/json_writer.h"
#include "base/time.h"
#include "image/types/oci_image.h"
#include "image/types/types.h"
#include "libmolvar/config.h"
#include "libtesk/driver/driver.h"
#include "libmolvar/hooks.h"
#include "libmolvar/runtime_spec.h"
#include "libmolvar/sandbox/sandbox.h"
#include "oci/container.h"
#include "oci/runtime.h"
#include "oci/store.h"
#include "pkg/registrar/registrar.h"
#include "pkg/storage/image.h"
#include "pkg/storage/runtime.h"
#include "storage/lockfile.h"
#include "storage/pkg/archive/changes.h"
#include "storage/pkg/truncindex/truncindex.h"
#include "storage/store.h"

namespace libmolvar {

// The lock file of the tables, shared with the daemon.
inline constexpr char kLockPath[] = "/run/ostrel.lock";
// Where runc keeps its containers' state.
inline constexpr char kRuncRoot[] = "/run/runc";

// Where the server puts what it shares with the host. The defaults are the
// host's; tests point them into temporary directories.
struct ServerPaths {
  std::string lockFile = kLockPath;
  std::string netnsDir = sandbox::kNetNsDir;
  std::string runcRoot = kRuncRoot;
};

// The state lock: the lock file, or an in-process mutex.
class StateLock {
 public:
  virtual ~StateLock() = default;
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
};

// The graph driver's name and its data for the container's layer (JSON
// "Name" and "Data", null when the driver has none).
using driverData = libtesk::driver::Data;

// The inspect record of one container; see WriteJson for its JSON form.
struct ContainerData {
  std::string ID;
  std::string Name;
  std::string LogPath;
  std::map<std::string, std::string> Labels;
  // The container's CRI annotations; not in the JSON form, whose
  // "Annotations" are the image's (ImageAnnotations).
  std::map<std::string, std::string> Annotations;
  std::shared_ptr<oci::ContainerState> State;
  std::optional<oci::ContainerMetadata> Metadata;
  std::string BundlePath;
  std::string StopSignal;
  std::string FromImage;    // "Image", left out when empty
  std::string FromImageID;  // "ImageID"
  std::string MountPoint;   // "Mountpoint", left out when empty
  std::string MountLabel;
  std::vector<SpecMount> Mounts;
  std::string AppArmorProfile;
  std::map<std::string, std::string> ImageAnnotations;  // "Annotations", left out when empty
  std::string ImageCreatedBy;                           // "CreatedBy", left out when empty
  image::types::OCIImageConfig Config;
  uint64_t SizeRw = 0;      // left out when 0
  uint64_t SizeRootFs = 0;  // left out when 0
  std::optional<std::vector<std::string>> Args;
  std::string ResolvConfPath;
  std::string HostnamePath;
  std::string HostsPath;
  driverData GraphDriver;
};
// Keys in field order: "ID", "Name", "LogPath", "Labels", "State",
// "Metadata", "BundlePath", "StopSignal", "Image", "ImageID", "Mountpoint",
// "MountLabel", "Mounts", "AppArmorProfile", "Annotations", "CreatedBy",
// "Config", "SizeRw", "SizeRootFs", "Args", "ResolvConfPath",
// "HostnamePath", "HostsPath", "GraphDriver".
void WriteJson(base::JsonWriter& w, const ContainerData& d);

// How GetLogs reads a log.
struct LogOptions {
  bool Details = false;
  // Keep reading as the file grows, until the queue's reader closes it.
  bool Follow = false;
  // The zero time for none.
  base::Time SinceTime;
  // The number of lines at the end of the file to start from; 0 for all.
  uint64_t Tail = 0;
};

// One resource sample of a container. The JSON form has the exported
// fields in order; cpuNano and systemNano are the next sample's baseline.
struct ContainerStats {
  std::string Container;
  double CPU = 0;
  uint64_t cpuNano = 0;
  uint64_t systemNano = 0;
  uint64_t MemUsage = 0;
  uint64_t MemLimit = 0;
  double MemPerc = 0;
  uint64_t NetInput = 0;
  uint64_t NetOutput = 0;
  uint64_t BlockInput = 0;
  uint64_t BlockOutput = 0;
  uint64_t PIDs = 0;
};
void WriteJson(base::JsonWriter& w, const ContainerStats& s);

// What the container library reports of a container: its cgroup's counters
// and its network interfaces.
struct BlkioStatEntry {
  uint64_t Major = 0;
  uint64_t Minor = 0;
  std::string Op;
  uint64_t Value = 0;
};
struct CgroupCounters {
  uint64_t CpuTotalUsage = 0;              // nanoseconds
  std::vector<uint64_t> PercpuUsage;       // one entry per CPU
  uint64_t MemoryUsage = 0;                // bytes
  uint64_t MemoryLimit = 0;                // bytes
  std::vector<BlkioStatEntry> IoServiceBytesRecursive;
  uint64_t PidsCurrent = 0;
};
struct NetworkInterface {
  std::string Name;
  uint64_t RxBytes = 0;
  uint64_t TxBytes = 0;
};
struct LibcontainerStatsRecord {
  CgroupCounters CgroupStats;
  std::vector<NetworkInterface> Interfaces;
};

// A queue of texts from one sending task to one receiving task. Texts
// arrive in order; a sender runs at most a batch (kBatch texts) ahead of
// the receiver, so that a reader that stops taking texts stops the sender.
// Texts sent before Close() are still received after it.
class LogQueue {
 public:
  static constexpr size_t kBatch = 1024;

  // Queues `text`, waiting while a batch is pending; false once the queue
  // is closed (by either side).
  bool Send(std::string text);
  // The next text, waiting for one; nothing once the queue is closed and
  // every text sent before was received. Only the receiving task calls it.
  std::optional<std::string> Receive();
  // Closes the queue; waiting calls return.
  void Close();
  bool Closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable can_send_;
  std::condition_variable can_receive_;
  std::vector<std::string> out_;  // sent, not yet taken by the receiver
  bool closed_ = false;
  bool reader_waiting_ = false;
  // The receiver's own batch.
  std::vector<std::string> in_;
  size_t next_ = 0;
};

class ContainerServer {
 public:
  ContainerServer(const ContainerServer&) = delete;
  ContainerServer& operator=(const ContainerServer&) = delete;
  ~ContainerServer();

  // --- Accessors (plain reads) ---
  oci::Runtime& Runtime() { return *runtime_; }
  const HookTable& Hooks() const { return hooks_; }
  const std::shared_ptr<storage::Store>& Store() const { return store_; }
  pkg::storage::ImageServer& StorageImageServer() { return *storageImageServer_; }
  pkg::storage::RuntimeServer& StorageRuntimeServer() { return *storageRuntimeServer_; }
  pkg::registrar::Registrar& CtrNameIndex() { return ctrNameIndex_; }
  storage::pkg::truncindex::TruncIndex& CtrIDIndex() { return *ctrIDIndex_; }
  pkg::registrar::Registrar& PodNameIndex() { return podNameIndex_; }
  storage::pkg::truncindex::TruncIndex& PodIDIndex() { return *podIDIndex_; }
  image::types::SystemContext& ImageContext() { return imageContext_; }
  const Config& GetConfig() const { return *config_; }

  // Shuts the store down, not forced. A mounted layer
  // (storage::ErrLayerUsedByContainer) is no failure: mount counts stay on
  // disk for later processes. Releases the namespace links this process
  // made (loaded sandboxes, forgotten ones and failed loads alike).
  base::Result<> Shutdown();

  // --- Lookups ---
  // By name, ID or ID prefix. Errors: "container ID or name should not be
  // empty", then those of GetContainerFromRequest.
  base::Result<std::shared_ptr<oci::Container>> LookupContainer(const std::string& idOrName);
  // By ID or ID prefix: "container ID should not be empty", "container with
  // ID starting with %s not found: %v", "specified container not found: %s"
  // (an infra container's ID resolves but is not in the table).
  base::Result<std::shared_ptr<oci::Container>> GetContainerFromRequest(const std::string& id);
  base::Result<std::shared_ptr<sandbox::Sandbox>> LookupSandbox(const std::string& idOrName);
  base::Result<std::shared_ptr<sandbox::Sandbox>> getSandboxFromRequest(const std::string& id);

  // --- Name reservations ---
  // Reserving a name again for its holder succeeds; for another ID fails
  // with "conflict, name %q already reserved for ctr %q".
  base::Result<std::string> ReserveContainerName(const std::string& id, const std::string& name);
  void ReleaseContainerName(const std::string& name);
  base::Result<std::string> ReservePodName(const std::string& id, const std::string& name);
  void ReleasePodName(const std::string& name);

  // --- Table operations (each under the state lock) ---
  // Adds to the sandbox's own store (when the sandbox is loaded) and to the
  // container table.
  void AddContainer(const std::shared_ptr<oci::Container>& c);
  void AddInfraContainer(const std::shared_ptr<oci::Container>& c);
  std::shared_ptr<oci::Container> GetContainer(const std::string& id);
  std::shared_ptr<oci::Container> GetInfraContainer(const std::string& id);
  bool HasContainer(const std::string& id);
  void RemoveContainer(const std::shared_ptr<oci::Container>& c);
  void RemoveInfraContainer(const std::shared_ptr<oci::Container>& c);
  oci::History listContainers();
  void AddSandbox(const std::shared_ptr<sandbox::Sandbox>& sb);
  std::shared_ptr<sandbox::Sandbox> GetSandbox(const std::string& id);
  std::shared_ptr<oci::Container> GetSandboxContainer(const std::string& id);
  bool HasSandbox(const std::string& id);
  void RemoveSandbox(const std::string& id);
  std::vector<std::shared_ptr<sandbox::Sandbox>> ListSandboxes();

  // Every container that each filter accepts, newest created first.
  base::Result<oci::History> ListContainers(const std::vector<oci::StoreFilter>& filters = {});

  // --- Resynchronisation ---
  // Makes the tables agree with the store: forgets what left it, loads
  // what is new (sandboxes before containers), refreshes the rest from the
  // runtime. Per-object problems are logged and skipped; fails only when
  // the store's container list cannot be read or an ID index refuses a
  // deletion.
  base::Result<> Update();
  // Loads one sandbox with its infra container; a failure leaves no name
  // reserved and no table entry.
  base::Result<> LoadSandbox(const std::string& id);
  // Loads one container; its sandbox must be loaded ("could not get sandbox
  // with id %s, skipping").
  base::Result<> LoadContainer(const std::string& id);
  // From now on Update leaves the state refreshes of its containers for
  // later: a container's runs when a lookup hands it out, every one when
  // the containers are listed or Update runs again. For a command that
  // shows one container: the refreshes of the others change nothing it
  // prints (their results are not checked), so they are never run.
  void RefreshStatesOnDemand();
  // "state.json" into the state record, then a refresh from the runtime
  // (not checked). A state file that cannot be read is returned.
  base::Result<> ContainerStateFromDisk(const std::shared_ptr<oci::Container>& c);
  // A refresh from the runtime (not checked), then "state.json" written
  // through a temporary file renamed over it, mode 0644.
  base::Result<> ContainerStateToDisk(const std::shared_ptr<oci::Container>& c);

  // --- Inspect and diff ---
  // While the returned object lives, the GetContainerData calls of one
  // listing read what the containers of one image share (the image's
  // inspect data, the sizes of its layers) once instead of once each.
  class DataListing {
   public:
    explicit DataListing(ContainerServer& s);
    ~DataListing();
    DataListing(const DataListing&) = delete;
    DataListing& operator=(const DataListing&) = delete;

   private:
    ContainerServer& s_;
  };
  base::Result<ContainerData> GetContainerData(const std::string& name, bool size);
  base::Result<std::shared_ptr<oci::Container>> inspectContainer(const std::string& name);
  base::Result<storage::Container> GetStorageContainer(const std::string& name);
  base::Result<std::string> GetContainerTopLayerID(const std::string& name);
  base::Result<int64_t> GetContainerRwSize(const std::string& id);
  base::Result<int64_t> GetContainerRootFsSize(const std::string& id);
  // The changes of `to` (layer, image or container) against `from` (empty:
  // the layer's parent).
  base::Result<std::vector<storage::pkg::archive::Change>> GetDiff(const std::string& from,
                                                                 const std::string& to);
  base::Result<std::string> getLayerID(const std::string& name);

  // --- Logs, stop, removal, renaming, statistics ---
  // Sends the text of each selected log line, then closes the queue (on
  // every way out).
  base::Result<> GetLogs(const std::string& name, LogQueue& queue, const LogOptions& options);
  // Stops a container that is not stopped and unmounts its layer; writes
  // its state file in any case. `timeout` -1 means 10 seconds.
  base::Result<std::string> ContainerStop(const std::string& name, int64_t timeout);
  base::Result<std::string> Remove(const std::string& name, bool force);
  base::Result<> ContainerRename(const std::string& name, const std::string& newName);
  base::Result<ContainerStats> GetContainerStats(const std::shared_ptr<oci::Container>& c,
                                                 const ContainerStats& previous);
  base::Result<LibcontainerStatsRecord> LibcontainerStats(const std::shared_ptr<oci::Container>& c);

  base::Result<> updateStateName(const std::shared_ptr<oci::Container>& c,
                                 const std::string& newName);

  // The bound of Update's worker pool.
  static int UpdateWorkers();

 private:
  friend base::Result<std::unique_ptr<ContainerServer>> New(const Config&, ServerPaths);
  ContainerServer() = default;

  class StateGuard;
  struct LoadedConfig;
  // What Update knows each listed record as, in one table access.
  enum class Known { kNothing, kSandbox, kContainer };
  std::vector<Known> knownAs(const std::vector<storage::Container>& records);
  base::Result<LoadedConfig> readConfig(const std::string& id);
  // The run directory and the directory of the container being loaded.
  base::Result<std::pair<std::string, std::string>> containerDirs(const std::string& id,
                                                                  const LoadedConfig& cfg);
  base::Result<std::shared_ptr<oci::Container>> loadSandbox(const std::string& id,
                                                            LoadedConfig cfg, bool refresh);
  base::Result<std::shared_ptr<oci::Container>> loadContainer(const std::string& id,
                                                              LoadedConfig cfg, bool refresh);
  // Keeps the namespace of a sandbox that leaves the tables (or never got
  // into them), so that Shutdown releases its link.
  void keepNetNs(const std::shared_ptr<sandbox::Sandbox>& sb);
  // The sizes of GetContainerRootFsSize and GetContainerRwSize, from the
  // container's layer record.
  base::Result<int64_t> rootFsSizeOf(const storage::Layer& container_layer);
  base::Result<int64_t> rwSizeOf(const storage::Layer& layer);
  // The own sizes of `current` and every layer below it, summed.
  base::Result<int64_t> sizeFrom(storage::Layer current);
  // ContainerStateFromDisk now, or when asked for, on demand.
  void refreshState(const std::shared_ptr<oci::Container>& c);
  // Runs the refreshes left for later: those of `id`, or all of them.
  void runPendingRefresh(const std::string& id);
  void runPendingRefreshes();

  std::unique_ptr<oci::Runtime> runtime_;
  std::shared_ptr<storage::Store> store_;
  std::shared_ptr<pkg::storage::ImageServer> storageImageServer_;
  std::unique_ptr<pkg::storage::RuntimeServer> storageRuntimeServer_;
  std::shared_mutex updateLock_;
  pkg::registrar::Registrar ctrNameIndex_;
  std::unique_ptr<storage::pkg::truncindex::TruncIndex> ctrIDIndex_;
  pkg::registrar::Registrar podNameIndex_;
  std::unique_ptr<storage::pkg::truncindex::TruncIndex> podIDIndex_;
  HookTable hooks_;
  image::types::SystemContext imageContext_;
  std::unique_ptr<StateLock> stateLock_;
  struct {
    std::unique_ptr<oci::ContainerStorer> containers;
    std::unique_ptr<oci::ContainerStorer> infraContainers;
    std::map<std::string, std::shared_ptr<sandbox::Sandbox>> sandboxes;
  } state_;
  std::shared_ptr<const Config> config_;
  ServerPaths paths_;

  bool refreshOnDemand_ = false;
  // Held while a refresh left for later runs, so that no caller reads a
  // state half refreshed.
  std::mutex pendingMu_;
  std::multimap<std::string, std::shared_ptr<oci::Container>> pendingRefresh_;

  // What the containers of one image share in their inspect data, while a
  // DataListing lives.
  struct DataMemo;
  std::unique_ptr<DataMemo> dataMemo_;

  std::mutex releasedMu_;
  std::vector<std::shared_ptr<sandbox::Sandbox>> released_;  // sandboxes that left the tables
};

// Builds a server from `config`: the store of its roots and driver, the
// image and runtime-storage services, the runtime wrapper, the state lock
// (the lock file, created mode 0600, when FileLocking is set: "error
// obtaining lockfile: %v"), the hook descriptions and empty tables. A
// failure after the store was opened shuts the store down again (not
// forced) and returns the first error.
base::Result<std::unique_ptr<ContainerServer>> New(const Config& config, ServerPaths paths = {});

// The network-namespace path of a configuration: the path of the first
// "network" entry of its Linux namespaces ("empty networking namespace"
// when empty; "missing networking namespace" without one).
base::Result<std::string> configNetNsPath(const RuntimeSpec& spec);

// Rewrites the name annotations of the "config.json" at `path`.
base::Result<> updateConfigName(const std::string& path, const std::string& newName);
// The metadata annotation with the name replaced, for kinds "container"
// and "sandbox" ("io.kubernetes.ostrel.ContainerType"); the old text when
// it does not decode or the kind is another.
std::string updateMetadata(const std::map<std::string, std::string>& annotations,
                           const std::string& newName);

// Whether a log line is kept: its time (before the first space; RFC 3339
// with a numeric zone offset) is at or after `since`. A line whose time
// does not parse is not.
base::Result<bool> logSinceTime(const base::Time& since, std::string_view line);
// The position after the second space of `line`, or 0 with fewer.
size_t secondSpaceIndex(std::string_view line);

// CPU share in percent between the previous sample and `stats`.
double calculateCPUPercent(const LibcontainerStatsRecord& stats, uint64_t previousCPU,
                           uint64_t previousSystem, uint64_t nowNano);
uint64_t getMemLimit(uint64_t cgroupLimit);
std::pair<uint64_t, uint64_t> calculateBlockIO(const LibcontainerStatsRecord& stats);
std::pair<uint64_t, uint64_t> getContainerNetIO(const LibcontainerStatsRecord& stats);

}  // namespace libmolvar
