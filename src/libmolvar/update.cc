// Resynchronisation of the server's tables with the store, the loaders of
// sandboxes and containers, and the container state file.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <set>
#include <thread>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/path.h"
#include "base/scope_guard.h"
#include "libmolvar/container_server.h"
#include "libmolvar/internal/annotations.h"
#include "libmolvar/internal/state_file.h"
#include "storage/pkg/ioutils/fswriters.h"

namespace libmolvar {

namespace {

// Runs `f(i)` for i in [0, n) on at most `workers` threads and returns when
// every call has finished.
void ParallelFor(size_t n, int workers, const std::function<void(size_t)>& f) {
  if (n == 0) return;
  size_t threads = std::min<size_t>(n, static_cast<size_t>(std::max(workers, 1)));
  if (threads == 1) {
    for (size_t i = 0; i < n; ++i) f(i);
    return;
  }
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (size_t i = next++; i < n; i = next++) f(i);
    });
  }
  for (auto& th : pool) th.join();
}

// Runs `f` on every item pushed, on up to `threads` threads, while the
// pusher goes on; the destructor waits for every item.
template <typename T>
class WorkQueue {
 public:
  WorkQueue(size_t threads, std::function<void(const T&)> f) : f_(std::move(f)) {
    for (size_t t = 0; t < threads; ++t) pool_.emplace_back([this] { Work(); });
  }
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;
  ~WorkQueue() {
    {
      std::lock_guard<std::mutex> g(mu_);
      open_ = false;
    }
    cv_.notify_all();
    for (auto& t : pool_) t.join();
    // Without threads the items run here.
    for (const T& item : items_) f_(item);
  }

  void Push(T item) {
    {
      std::lock_guard<std::mutex> g(mu_);
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
  }

 private:
  void Work() {
    std::unique_lock<std::mutex> g(mu_);
    for (;;) {
      cv_.wait(g, [&] { return !items_.empty() || !open_; });
      if (items_.empty()) return;
      T item = std::move(items_.front());
      items_.pop_front();
      g.unlock();
      f_(item);
      g.lock();
    }
  }

  std::function<void(const T&)> f_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool open_ = true;
  std::vector<std::thread> pool_;
};

// The IDs and names of the store's layers and images. The store's metadata
// lookup tries those before containers (by ID, name or unique ID prefix),
// so only a container ID that none of them could match is sure to give the
// container record's own metadata.
class LayersAndImages {
 public:
  explicit LayersAndImages(storage::Store& store) {
    auto layers = store.Layers();
    auto images = store.Images();
    if (!layers || !images) return;
    for (const auto& l : *layers) Add(l.ID, l.Names);
    for (const auto& i : *images) Add(i.ID, i.Names);
    std::sort(ids_.begin(), ids_.end());
    known_ = true;
  }

  bool MayMatch(const std::string& id) const {
    if (!known_ || id.empty() || names_.contains(id)) return true;
    auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
    return it != ids_.end() && it->starts_with(id);
  }

 private:
  void Add(const std::string& id, const std::vector<std::string>& names) {
    ids_.push_back(id);
    names_.insert(names.begin(), names.end());
  }

  bool known_ = false;
  std::vector<std::string> ids_;
  std::set<std::string> names_;
};

template <typename T>
base::Result<T> DecodeJson(const std::string& text) {
  T out{};
  TRY(base::FromJson(text, &out));
  return out;
}

}  // namespace

struct ContainerServer::LoadedConfig {
  RuntimeSpec spec;
  // The container's directories when both existed as the configuration was
  // read: building the record then needs no store call to make them.
  std::optional<storage::ContainerDirectories> dirs;
};

base::Result<ContainerServer::LoadedConfig> ContainerServer::readConfig(const std::string& id) {
  std::string text = TRY(store_->FromContainerDirectory(id, "config.json"));
  LoadedConfig cfg;
  cfg.spec = TRY(ParseRuntimeSpecSections(text));
  return cfg;
}

base::Result<std::pair<std::string, std::string>> ContainerServer::containerDirs(
    const std::string& id, const LoadedConfig& cfg) {
  if (cfg.dirs) return std::make_pair(cfg.dirs->runDir, cfg.dirs->dir);
  std::string run_dir = TRY(store_->ContainerRunDirectory(id));
  std::string dir = TRY(store_->ContainerDirectory(id));
  return std::make_pair(std::move(run_dir), std::move(dir));
}

base::Result<std::string> configNetNsPath(const RuntimeSpec& spec) {
  for (const auto& ns : spec.Namespaces) {
    if (ns.Type != "network") continue;
    if (ns.Path.empty()) return base::Error::New("empty networking namespace");
    return ns.Path;
  }
  return base::Error::New("missing networking namespace");
}

base::Result<> ContainerServer::LoadSandbox(const std::string& id) {
  LoadedConfig cfg = TRY(readConfig(id));
  TRY(loadSandbox(id, std::move(cfg), true));
  return base::Ok();
}

base::Result<> ContainerServer::LoadContainer(const std::string& id) {
  LoadedConfig cfg = TRY(readConfig(id));
  TRY(loadContainer(id, std::move(cfg), true));
  return base::Ok();
}

base::Result<std::shared_ptr<oci::Container>> ContainerServer::loadSandbox(const std::string& id,
                                                                           LoadedConfig cfg,
                                                                           bool refresh) {
  using internal::Annotation;
  using internal::Flag;
  const auto& a = cfg.spec.Annotations;
  auto labels = TRY(DecodeJson<std::map<std::string, std::string>>(Annotation(a, kLabels)));
  std::string name = TRY(ReservePodName(id, Annotation(a, kName)));
  auto release_pod_name = base::ScopeGuard([&] { ReleasePodName(name); });
  auto metadata = TRY(DecodeJson<sandbox::PodSandboxMetadata>(Annotation(a, kMetadata)));
  std::string ip = Annotation(a, kIP);
  auto kube_annotations =
      TRY(DecodeJson<std::map<std::string, std::string>>(Annotation(a, kAnnotations)));
  bool privileged = Flag(a, kPrivilegedRuntime);
  bool trusted = Flag(a, kTrustedSandbox);
  std::string log_path = Annotation(a, kLogPath);

  auto sb = sandbox::New({
      .id = id,
      .namespace_ = "",
      .name = name,
      .kubeName = Annotation(a, kKubeName),
      .logDir = base::PathDir(log_path),
      .labels = labels,
      .annotations = kube_annotations,
      .metadata = metadata,
      .shmPath = Annotation(a, kShmPath),
      .privileged = privileged,
      .trusted = trusted,
      .resolvPath = Annotation(a, kResolvPath),
  });
  sb->AddHostnamePath(Annotation(a, kHostnamePath));
  sb->AddIP(ip);
  sb->SetNetNsDir(paths_.netnsDir);
  // A namespace link made by a join must be released even when the load
  // fails later; Shutdown does it for the sandboxes kept here.
  auto keep_netns = base::ScopeGuard([&] { keepNetNs(sb); });

  if (auto path = configNetNsPath(cfg.spec); path) {
    auto joined = sb->NetNsJoin(*path, sb->Name());
    if (!joined && !joined.error().Is(sandbox::ErrNetNsClosed)) return joined.error();
  }

  AddSandbox(sb);
  auto remove_sandbox = base::ScopeGuard([&] { RemoveSandbox(id); });

  auto [run_dir, dir] = TRY(containerDirs(id, cfg));

  std::string infra_id = Annotation(a, kContainerID);
  std::string infra_name = TRY(ReserveContainerName(infra_id, Annotation(a, kContainerName)));
  auto release_infra_name = base::ScopeGuard([&] { ReleaseContainerName(infra_name); });

  base::Time created = TRY(base::Time::ParseRFC3339(Annotation(a, kCreated)));

  std::shared_ptr<const oci::NetNsHandle> netns = sb->NetNs();
  auto infra = oci::NewContainer({
      .id = infra_id,
      .name = infra_name,
      .bundlePath = run_dir,
      .logPath = log_path,
      .netns = netns,
      .labels = labels,
      .ostrelAnnotations = a,
      .annotations = kube_annotations,
      .metadata = std::nullopt,
      .sandbox = id,
      .privileged = privileged,
      .trusted = trusted,
      .dir = dir,
      .created = created,
      .stopSignal = Annotation(a, kStopSignal),
  });
  infra->SetMountPoint(Annotation(a, kMountPoint));

  if (std::string volumes = Annotation(a, kVolumes); !volumes.empty()) {
    auto list = DecodeJson<std::vector<oci::ContainerVolume>>(volumes);
    if (!list) {
      return list.error().Wrapf("failed to unmarshal container volumes: {}",
                                list.error().Message());
    }
    for (const auto& v : *list) infra->AddVolume(v.ContainerPath, v.HostPath, v.Readonly);
  }

  if (refresh) (void)ContainerStateFromDisk(infra);
  (void)sb->SetInfraContainer(infra);

  TRY(ctrIDIndex_->Add(infra->ID()));
  if (auto r = podIDIndex_->Add(id); !r) {
    (void)ctrIDIndex_->Delete(infra->ID());
    return r.error();
  }
  release_pod_name.Dismiss();
  remove_sandbox.Dismiss();
  release_infra_name.Dismiss();
  keep_netns.Dismiss();
  return infra;
}

base::Result<std::shared_ptr<oci::Container>> ContainerServer::loadContainer(
    const std::string& id, LoadedConfig cfg, bool refresh) {
  using internal::Annotation;
  using internal::Flag;
  const auto& a = cfg.spec.Annotations;
  auto labels = TRY(DecodeJson<std::map<std::string, std::string>>(Annotation(a, kLabels)));
  std::string name = TRY(ReserveContainerName(id, Annotation(a, kName)));
  auto release_name = base::ScopeGuard([&] { ReleaseContainerName(name); });
  auto metadata = TRY(DecodeJson<oci::ContainerMetadata>(Annotation(a, kMetadata)));
  std::string sandbox_id = Annotation(a, kSandboxID);
  auto sb = GetSandbox(sandbox_id);
  if (!sb) return base::Error::Format("could not get sandbox with id {}, skipping", sandbox_id);
  bool tty = Flag(a, kTTY);
  bool stdin = Flag(a, kStdin);
  bool stdin_once = Flag(a, kStdinOnce);
  auto [run_dir, dir] = TRY(containerDirs(id, cfg));
  auto kube_annotations =
      TRY(DecodeJson<std::map<std::string, std::string>>(Annotation(a, kAnnotations)));
  base::Time created = TRY(base::Time::ParseRFC3339(Annotation(a, kCreated)));

  std::shared_ptr<const oci::NetNsHandle> netns = sb->NetNs();
  auto c = oci::NewContainer({
      .id = id,
      .name = name,
      .bundlePath = run_dir,
      .logPath = Annotation(a, kLogPath),
      .netns = netns,
      .labels = labels,
      .ostrelAnnotations = a,
      .annotations = kube_annotations,
      .image = Annotation(a, kImage),
      .imageName = Annotation(a, kImageName),
      .imageRef = Annotation(a, kImageRef),
      .metadata = metadata,
      .sandbox = sb->ID(),
      .terminal = tty,
      .stdin = stdin,
      .stdinOnce = stdin_once,
      .privileged = sb->Privileged(),
      .trusted = sb->Trusted(),
      .dir = dir,
      .created = created,
      .stopSignal = Annotation(a, kStopSignal),
  });
  c->SetMountPoint(Annotation(a, kMountPoint));
  if (refresh) (void)ContainerStateFromDisk(c);
  AddContainer(c);
  if (auto r = ctrIDIndex_->Add(c->ID()); !r) {
    RemoveContainer(c);
    return r.error();
  }
  release_name.Dismiss();
  return c;
}

base::Result<> ContainerServer::Update() {
  std::unique_lock<std::shared_mutex> update_guard(updateLock_);
  // The refreshes an earlier run left for later come first.
  runPendingRefreshes();

  std::vector<storage::Container> records;
  if (auto r = store_->Containers(); r) {
    records = std::move(*r);
  } else if (!r.error().IsNotExist()) {
    base::log::Warnf("could not read containers and sandboxes: {}", r.error().Message());
    return r.error();
  }

  std::set<std::string> old_pods, old_pod_containers;
  std::vector<std::string> new_pods, new_pod_containers;
  std::optional<LayersAndImages> others;
  auto metadata = [&](const storage::Container& rec) {
    if (!others) others.emplace(*store_);
    if (others->MayMatch(rec.ID)) return storageRuntimeServer_->GetContainerMetadata(rec.ID);
    // The record just listed holds the same text the lookup would read.
    base::Result<pkg::storage::RuntimeContainerMetadata> md{std::in_place};
    if (auto r = pkg::storage::DecodeRuntimeContainerMetadata(rec.Metadata, &*md); !r) {
      return base::Result<pkg::storage::RuntimeContainerMetadata>(std::unexpected(r.error()));
    }
    return md;
  };
  const std::vector<Known> known_as = knownAs(records);
  for (size_t i = 0; i < records.size(); ++i) {
    const storage::Container& rec = records[i];
    const std::string& id = rec.ID;
    Known known = known_as[i];
    if (known == Known::kSandbox) {
      old_pods.insert(id);
      old_pod_containers.insert(id);
    } else if (known == Known::kContainer) {
      old_pod_containers.insert(id);
    } else {
      auto md = metadata(rec);
      if (!md) {
        base::log::Errorf("error parsing metadata for {}: {}, ignoring", id, md.error().Message());
        continue;
      }
      (md->Pod ? new_pods : new_pod_containers).push_back(id);
    }
  }

  // Step 4: every known container is refreshed from the runtime, on the pool.
  std::vector<std::string> removed_pod_containers;
  oci::History refresh;
  ctrIDIndex_->Iterate([&](const std::string& id) {
    if (!old_pod_containers.contains(id)) {
      removed_pod_containers.push_back(id);
    } else if (auto c = GetContainer(id)) {
      refresh.push_back(std::move(c));
    }
  });
  const int workers = UpdateWorkers();
  ParallelFor(refresh.size(), workers, [&](size_t i) { refreshState(refresh[i]); });

  for (const auto& id : removed_pod_containers) {
    auto c = GetContainer(id);
    if (!c) {
      base::log::Warnf("bad state when getting container removed {}", id);
      continue;
    }
    ReleaseContainerName(c->Name());
    RemoveContainer(c);
    TRY(ctrIDIndex_->Delete(c->ID()));
    base::log::Debugf("forgetting removed pod container {}", c->ID());
  }

  std::vector<std::string> removed_pods;
  podIDIndex_->Iterate([&](const std::string& id) {
    if (!old_pods.contains(id)) removed_pods.push_back(id);
  });
  for (const auto& id : removed_pods) {
    auto sb = GetSandbox(id);
    if (!sb) {
      base::log::Warnf("bad state when getting pod to remove {}", id);
      continue;
    }
    if (auto infra = sb->InfraContainer()) {
      ReleaseContainerName(infra->Name());
      RemoveContainer(infra);
      TRY(ctrIDIndex_->Delete(infra->ID()));
    }
    sb->RemoveInfraContainer();
    ReleasePodName(sb->Name());
    RemoveSandbox(sb->ID());
    keepNetNs(sb);
    TRY(podIDIndex_->Delete(sb->ID()));
    base::log::Debugf("forgetting removed pod {}", sb->ID());
  }

  // Steps 8 and 9, each in three phases: configurations read side by side;
  // names reserved and records built one by one in ID order, so that a name
  // claimed twice goes to the same record every time; each record built is
  // refreshed on the pool while the later ones are still being built.
  auto load_all = [&](std::vector<std::string>& ids, bool pods) {
    std::sort(ids.begin(), ids.end());
    std::vector<std::optional<base::Result<LoadedConfig>>> cfgs(ids.size());
    // One lock of the container catalogue serves all these reads. The
    // directories that exist already are noted here, so that building the
    // records below needs no catalogue lock of its own; those still missing
    // are made there, at the same step as before, so that nothing is made
    // for a record that fails earlier. A record another process removes
    // meanwhile is built as if removed just after it was built.
    store_->ContainerReadBatchEach(ids.size(), static_cast<size_t>(workers), [&](size_t i) {
      cfgs[i] = readConfig(ids[i]);
      if (!cfgs[i]->has_value()) return;
      if (auto d = store_->ExistingContainerDirectories(ids[i]); d) (*cfgs[i])->dirs = *d;
    });
    // Refreshes left for later only go on a list: threads to run them
    // would cost more than they do.
    WorkQueue<std::shared_ptr<oci::Container>> refreshes(
        refreshOnDemand_ ? 0 : std::min<size_t>(ids.size(), static_cast<size_t>(workers)),
        [&](const std::shared_ptr<oci::Container>& c) { refreshState(c); });
    for (size_t i = 0; i < ids.size(); ++i) {
      base::Result<std::shared_ptr<oci::Container>> r =
          !cfgs[i]->has_value()
              ? base::Result<std::shared_ptr<oci::Container>>(std::unexpected(cfgs[i]->error()))
          : pods ? loadSandbox(ids[i], std::move(**cfgs[i]), false)
                 : loadContainer(ids[i], std::move(**cfgs[i]), false);
      if (!r) {
        if (pods) {
          base::log::Warnf("could not load new pod sandbox {}: {}, ignoring", ids[i],
                           r.error().Message());
        } else {
          base::log::Warnf("could not load new sandbox container {}: {}, ignoring", ids[i],
                           r.error().Message());
        }
        continue;
      }
      if (pods) {
        base::log::Debugf("loaded new pod sandbox {}", ids[i]);
      } else {
        base::log::Debugf("loaded new pod container {}", ids[i]);
      }
      refreshes.Push(std::move(*r));
    }
  };
  load_all(new_pods, true);
  load_all(new_pod_containers, false);
  return base::Ok();
}

void ContainerServer::RefreshStatesOnDemand() { refreshOnDemand_ = true; }

void ContainerServer::refreshState(const std::shared_ptr<oci::Container>& c) {
  if (refreshOnDemand_) {
    std::lock_guard<std::mutex> g(pendingMu_);
    pendingRefresh_.emplace(c->ID(), c);
    return;
  }
  (void)ContainerStateFromDisk(c);
}

void ContainerServer::runPendingRefresh(const std::string& id) {
  std::lock_guard<std::mutex> g(pendingMu_);
  auto [first, last] = pendingRefresh_.equal_range(id);
  for (auto it = first; it != last; ++it) (void)ContainerStateFromDisk(it->second);
  pendingRefresh_.erase(first, last);
}

void ContainerServer::runPendingRefreshes() {
  std::lock_guard<std::mutex> g(pendingMu_);
  if (pendingRefresh_.empty()) return;
  oci::History all;
  for (auto& [id, c] : pendingRefresh_) all.push_back(std::move(c));
  pendingRefresh_.clear();
  ParallelFor(all.size(), UpdateWorkers(),
              [&](size_t i) { (void)ContainerStateFromDisk(all[i]); });
}

base::Result<> ContainerServer::ContainerStateFromDisk(const std::shared_ptr<oci::Container>& c) {
  TRY(c->FromDisk());
  (void)runtime_->UpdateStatus(*c);
  return base::Ok();
}

base::Result<> ContainerServer::ContainerStateToDisk(const std::shared_ptr<oci::Container>& c) {
  (void)runtime_->UpdateStatus(*c);
  return internal::WriteStateFile(c->StatePath(), [&](base::JsonWriter& jw) {
    auto state = runtime_->ContainerStatus(*c);
    std::lock_guard<std::mutex> g(c->opLock());
    jw.Value(*state);
  });
}

}  // namespace libmolvar
