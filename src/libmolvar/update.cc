// Resynchronisation of the server's tables with the store, the loaders of
// sandboxes and containers, and the container state file.

#include <algorithm>
#include <atomic>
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

template <typename T>
base::Result<T> DecodeJson(const std::string& text) {
  T out{};
  TRY(base::FromJson(text, &out));
  return out;
}

}  // namespace

struct ContainerServer::LoadedConfig {
  RuntimeSpec spec;
};

base::Result<ContainerServer::LoadedConfig> ContainerServer::readConfig(const std::string& id) {
  std::string text = TRY(store_->FromContainerDirectory(id, "config.json"));
  LoadedConfig cfg;
  cfg.spec = TRY(ParseRuntimeSpec(text));
  return cfg;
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

  std::string run_dir = TRY(store_->ContainerRunDirectory(id));
  std::string dir = TRY(store_->ContainerDirectory(id));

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
  std::string run_dir = TRY(store_->ContainerRunDirectory(id));
  std::string dir = TRY(store_->ContainerDirectory(id));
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

  std::vector<storage::Container> records;
  if (auto r = store_->Containers(); r) {
    records = std::move(*r);
  } else if (!r.error().IsNotExist()) {
    base::log::Warnf("could not read containers and sandboxes: {}", r.error().Message());
    return r.error();
  }

  std::set<std::string> old_pods, old_pod_containers;
  std::vector<std::string> new_pods, new_pod_containers;
  for (const auto& rec : records) {
    const std::string& id = rec.ID;
    if (HasSandbox(id)) {
      old_pods.insert(id);
      old_pod_containers.insert(id);
    } else if (GetContainer(id)) {
      old_pod_containers.insert(id);
    } else {
      auto md = storageRuntimeServer_->GetContainerMetadata(id);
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
  ParallelFor(refresh.size(), workers, [&](size_t i) { (void)ContainerStateFromDisk(refresh[i]); });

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

  // Steps 8 and 9, each in three phases: configurations read on the pool;
  // names reserved and records built one by one in ID order, so that a
  // name claimed twice goes to the same record every time; states
  // refreshed on the pool.
  auto load_all = [&](std::vector<std::string>& ids, bool pods) {
    std::sort(ids.begin(), ids.end());
    std::vector<std::optional<base::Result<LoadedConfig>>> cfgs(ids.size());
    ParallelFor(ids.size(), workers, [&](size_t i) { cfgs[i] = readConfig(ids[i]); });
    oci::History loaded;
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
      loaded.push_back(std::move(*r));
    }
    ParallelFor(loaded.size(), workers,
                [&](size_t i) { (void)ContainerStateFromDisk(loaded[i]); });
  };
  load_all(new_pods, true);
  load_all(new_pod_containers, false);
  return base::Ok();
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
