/*
 * Creates pod sandboxes and containers as store records plus "config.json" and "state.json" files.
 * Make prepares the temporary directories, a store with the pause image and the runtime service;
 * AddSandbox then has to come before AddContainer, which takes its result and puts logs into the
 * directory it made. Both build a map of annotations that goes into the configuration and the
 * state alike. For a container in runc, the bundle, runtime and record are kept in three maps
 * under the container's ID, and WriteState works from these.
 */
#include "testing/daemon_standin.h"

#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/json_writer.h"
#include "base/path.h"
#include "base/time.h"
#include "storage/pkg/ioutils/fswriters.h"
#include "storage/pkg/stringid/stringid.h"
#include "testing/image_store.h"
#include "pkg/storage/runtime.h"

namespace testing_support {
namespace {

// Annotation values are strings, so structured ones are stored as JSON text, such as
// {"kube":"yes"}.
std::string Json(const nlohmann::json& v) { return v.dump(); }

// The daemon's creation time annotation: RFC 3339 with nanoseconds.
std::string Now() { return base::Time::Now().FormatRFC3339Nano(); }

// A directory that already exists is not an error.
base::Result<> MkdirAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return base::Error::Errno(ec.value(), "mkdir " + path);
  return base::Ok();
}

// The same text goes to the store directory and the run directory. If the second write fails, the
// first file stays.
base::Result<> WriteBoth(const std::string& dir, const std::string& run_dir,
                         const std::string& text) {
  TRY(base::WriteFile(base::JoinPath(dir, "config.json"), text, 0644));
  TRY(base::WriteFile(base::JoinPath(run_dir, "config.json"), text, 0644));
  return base::Ok();
}

}  // namespace

base::Result<std::unique_ptr<DaemonStandIn>> DaemonStandIn::Make(std::string* reason) {
  if (auto why = ContainerTestsUnsupported()) {
    *reason = *why;
    return std::unique_ptr<DaemonStandIn>();
  }
  std::unique_ptr<DaemonStandIn> d(new DaemonStandIn());
  d->dir_ = TRY(base::TempDir::Make({}, "daemon-standin-"));
  // The directories behind ExitsDir, LogDir, NetNsDir and Scratch. LockFile is only a path;
  // nothing is created for it here.
  for (const auto& sub : {"exits", "logs", "netns", "scratch"}) {
    TRY(MkdirAll(d->dir_.Join(sub)));
  }
  // The pause image and the containers' image, written as a pull would.
  auto seeded = TRY(ImageStore::Open("vfs", reason, d->dir_.path()));
  if (!seeded) return std::unique_ptr<DaemonStandIn>();
  auto pause = TRY(seeded->Add({.names = {d->pauseImage_}}));
  d->imageID_ = pause.ID;
  // The images stay: the store is the process's one for these roots.
  d->store_ = TRY(storage::GetStore({.RunRoot = seeded->root() + "/run",
                                     .GraphRoot = seeded->root() + "/graph",
                                     .GraphDriverName = "vfs"}));
  // Taken before the move below, which leaves `seeded` null.
  d->seeded_root_ = seeded->root();
  d->seeded_ = std::move(seeded);
  d->images_ = std::shared_ptr<pkg::storage::ImageServer>(
      TRY(pkg::storage::GetImageService(d->store_, "docker://", {}, {})));
  d->rs_.storageImageServer = d->images_;
  d->rs_.pauseImage = d->pauseImage_;
  return d;
}

// Left to themselves, the members would go in reverse order of declaration, with runtimes_ and
// records_ before the bundles and store_ before seeded_. dir_ is declared first, so it still goes
// last, after everything that uses its files.
DaemonStandIn::~DaemonStandIn() {
  // runc containers first (the bundles' destructors), then the store.
  bundles_.clear();
  seeded_.reset();
}

// This and RunRoot must add the same suffixes as the GetStore call in Make, so that a server
// opened on them works on the same store.
std::string DaemonStandIn::GraphRoot() const { return seeded_root_ + "/graph"; }
std::string DaemonStandIn::RunRoot() const { return seeded_root_ + "/run"; }

base::Result<SandboxInfo> DaemonStandIn::AddSandbox(const SandboxOptions& o) {
  SandboxInfo sb;
  sb.id = storage::pkg::stringid::GenerateRandomID();
  sb.name = o.name;
  // A separate infra ID changes the annotation, the log name and the ID in "state.json". The store
  // record and its directories still go by the sandbox's ID.
  sb.infraID = o.infraID.empty() ? sb.id : o.infraID;
  sb.infraName = "k8s_POD_" + o.name;
  // The record comes first because the store decides the two directories, and the annotations
  // below contain paths in them.
  auto info = TRY(rs_.CreatePodSandbox(nullptr, o.name, sb.id, pauseImage_, "", sb.infraName,
                                       sb.infraName, "uid-" + o.name, "default", 0, nullptr));
  sb.dir = info.Dir;
  sb.runDir = info.RunDir;
  // AddContainer puts its log paths into this directory without creating it.
  std::string log_dir = base::JoinPath(LogDir(), sb.id);
  TRY(MkdirAll(log_dir));

  std::map<std::string, std::string> a = {
      {"io.kubernetes.ostrel.Annotations", Json({{"kube", "yes"}})},
      {"io.kubernetes.ostrel.ContainerID", sb.infraID},
      {"io.kubernetes.ostrel.ContainerName", sb.infraName},
      {"io.kubernetes.ostrel.ContainerType", "sandbox"},
      {"io.kubernetes.ostrel.Created", Now()},
      {"io.kubernetes.ostrel.HostnamePath", base::JoinPath(sb.runDir, "hostname")},
      {"io.kubernetes.ostrel.IP", "10.88.0.2"},
      {"io.kubernetes.ostrel.KubeName", o.name},
      {"io.kubernetes.ostrel.Labels", Json({{"app", o.name}})},
      {"io.kubernetes.ostrel.LogPath", base::JoinPath(log_dir, sb.infraID + ".log")},
      {"io.kubernetes.ostrel.Metadata",
       Json({{"name", o.name}, {"uid", "uid-" + o.name}, {"namespace", "default"}})},
      {"io.kubernetes.ostrel.Name", o.name},
      {"io.kubernetes.ostrel.PrivilegedRuntime", "false"},
      {"io.kubernetes.ostrel.ResolvPath", base::JoinPath(sb.runDir, "resolv.conf")},
      {"io.kubernetes.ostrel.ShmPath", base::JoinPath(sb.runDir, "shm")},
      {"io.kubernetes.ostrel.TrustedSandbox", "true"},
  };
  // Runs last, so a test can change or remove any entry. The edited map reaches both files, while
  // the fields of `sb` keep their values.
  if (o.edit) o.edit(a);
  nlohmann::ordered_json config = {{"ociVersion", "1.0.0"},
                                   {"process", {{"args", {"/pause"}}, {"cwd", "/"}}},
                                   {"root", {{"path", "rootfs"}}},
                                   {"annotations", a}};
  nlohmann::ordered_json namespaces = nlohmann::ordered_json::array({{{"type", "pid"}}, {{"type", "ipc"}}});
  // Without a path the list holds "pid" and "ipc" only; with one, a third entry names the
  // namespace to join.
  if (!o.netnsPath.empty()) namespaces.push_back({{"type", "network"}, {"path", o.netnsPath}});
  config["linux"] = {{"namespaces", namespaces}};
  TRY(WriteBoth(sb.dir, sb.runDir, config.dump(1, '\t')));

  // The daemon writes the infra container's state once it made it.
  oci::ContainerState state{.Version = "1.0.0",
                            .ID = sb.infraID,
                            .Status = "stopped",
                            .Bundle = sb.runDir,
                            .Annotations = a,
                            .Created = base::Time::Now()};
  base::JsonWriter w;
  w.Value(state);
  // Unlike the configuration, the state is written to the store directory only.
  std::string text = TRY(w.Finish()) + "\n";
  TRY(storage::pkg::ioutils::AtomicWriteFile(base::JoinPath(sb.dir, "state.json"), text, 0644));
  return sb;
}

base::Result<storage::Image> DaemonStandIn::AddImage(const SeedImage& image) {
  return seeded_->Add(image);
}

base::Result<ContainerInfo> DaemonStandIn::AddContainer(const SandboxInfo& sb,
                                                        const ContainerOptions& o) {
  // Owns the bundle until it moves into bundles_ near the end, so an error return in between
  // destroys it. It stays null when `runc` is off.
  std::unique_ptr<RuncBundle> bundle;
  ContainerInfo c;
  if (o.runc) {
    bundle = TRY(RuncBundle::Make(o.args));
    // The bundle's ID is used for the store record too, so runc, the store and the maps all know
    // the container by one ID.
    c.id = bundle->ID();
  } else {
    c.id = storage::pkg::stringid::GenerateRandomID();
  }
  c.name = o.name;
  c.sandboxID = sb.id;
  const std::string image = o.image.empty() ? pauseImage_ : o.image;
  if (o.noImage) {
    // This path goes around the runtime service: the store gets an empty image name and the
    // metadata is serialized here. No StartContainer follows, so nothing is mounted for it.
    pkg::storage::RuntimeContainerMetadata md{.PodName = sb.name,
                                               .PodID = sb.id,
                                               .ContainerName = o.name,
                                               .MetadataName = o.name};
    base::JsonWriter w;
    w.Value(md);
    TRY(store_->CreateContainer(c.id, {o.name}, "", "", TRY(w.Finish()), nullptr));
    c.dir = TRY(store_->ContainerDirectory(c.id));
    c.runDir = TRY(store_->ContainerRunDirectory(c.id));
  } else {
    auto info = TRY(rs_.CreateContainer(nullptr, sb.name, sb.id, image, "", o.name, c.id, o.name,
                                        o.attempt, "", nullptr));
    c.dir = info.Dir;
    c.runDir = info.RunDir;
    // The daemon mounts a container's layer when it creates it.
    TRY(rs_.StartContainer(c.id));
  }
  c.logPath = base::JoinPath(base::JoinPath(LogDir(), sb.id), c.id + ".log");

  std::map<std::string, std::string> a = {
      {"io.kubernetes.ostrel.Annotations", Json({{"ctr-note", o.name}})},
      {"io.kubernetes.ostrel.ContainerType", "container"},
      {"io.kubernetes.ostrel.Created", Now()},
      {"io.kubernetes.ostrel.Image", image},
      {"io.kubernetes.ostrel.ImageName", image},
      {"io.kubernetes.ostrel.ImageRef", imageID_},
      {"io.kubernetes.ostrel.Labels", Json({{"tier", "app"}})},
      {"io.kubernetes.ostrel.LogPath", c.logPath},
      {"io.kubernetes.ostrel.Name", o.name},
      {"io.kubernetes.ostrel.SandboxID", sb.id},
      {"io.kubernetes.ostrel.Stdin", "false"},
      {"io.kubernetes.ostrel.StdinOnce", "false"},
      {"io.kubernetes.ostrel.TTY", "false"},
  };
  {
    nlohmann::json md = {{"name", o.name}};
    // Attempt 0 is left out: the default gives {"name":"ctr"}, attempt 2 gives
    // {"attempt":2,"name":"ctr"}.
    if (o.attempt != 0) md["attempt"] = o.attempt;
    a["io.kubernetes.ostrel.Metadata"] = Json(md);
  }
  if (o.edit) o.edit(a);

  // Everything after this block needs the bundle, so a container without runc is finished here. It
  // gets no map entries, and WriteState and Bundle do not find it.
  if (!o.runc) {
    nlohmann::ordered_json config = {
        {"ociVersion", "1.0.0"},
        {"process", {{"args", o.args}, {"cwd", "/"}, {"apparmorProfile", "standin-profile"}}},
        {"root", {{"path", "rootfs"}}},
        {"mounts", {{{"destination", "/proc"}, {"type", "proc"}, {"source", "proc"}}}},
        {"annotations", a},
        {"linux", {{"mountLabel", "standin-label"}}}};
    TRY(WriteBoth(c.dir, c.runDir, config.dump(1, '\t')));
    // What the daemon last saw of a container that runc no longer knows.
    oci::ContainerState state{.Version = "1.0.0",
                              .ID = c.id,
                              .Status = "stopped",
                              .Bundle = c.runDir,
                              .Annotations = a,
                              .Created = base::Time::Now()};
    base::JsonWriter w;
    w.Value(state);
    std::string text = TRY(w.Finish()) + "\n";
    TRY(storage::pkg::ioutils::AtomicWriteFile(base::JoinPath(c.dir, "state.json"), text, 0644));
    return c;
  }

  // The daemon's member order, whatever order the bundle's file has.
  nlohmann::ordered_json spec, config = nlohmann::ordered_json::object();
  // The parser throws on malformed JSON; this turns the exception into an error result like the
  // others.
  try {
    spec = nlohmann::ordered_json::parse(TRY(base::ReadFile(bundle->Bundle() + "/config.json")));
  } catch (const nlohmann::json::exception& e) {
    return base::Error::Format("bundle configuration: {}", e.what());
  }
  // The file is copied to other directories, where a relative root would be looked up beside the
  // copy, so the path names the bundle's own "rootfs".
  spec["root"]["path"] = bundle->Bundle() + "/rootfs";
  spec["annotations"] = a;
  // Known members come first in this order, then the rest in the order of the file. A file with
  // "linux", "x", "process" becomes "process", "root", "annotations", "linux", "x", as root and
  // annotations were set above.
  for (const char* key :
       {"ociVersion", "process", "root", "hostname", "mounts", "hooks", "annotations", "linux"}) {
    if (spec.contains(key)) config[key] = spec[key];
  }
  for (auto& [key, value] : spec.items()) {
    if (!config.contains(key)) config[key] = value;
  }
  // Must be on disk before CreateContainer below, since the record names the run directory as its
  // bundle.
  TRY(WriteBoth(c.dir, c.runDir, config.dump(1, '\t')));

  // Each container gets a runtime of its own because the monitor's environment comes from its
  // bundle.
  auto rt = oci::New(kRuncPath, "", "trusted", WardrelStandInPath(), bundle->WardrelEnv(),
                     "cgroupfs", ExitsDir(), -1, false);
  auto record = oci::NewContainer({.id = c.id,
                                   .name = o.name,
                                   .bundlePath = c.runDir,
                                   .logPath = c.logPath,
                                   .ostrelAnnotations = a,
                                   .sandbox = sb.id,
                                   .dir = c.dir,
                                   .created = base::Time::Now()});
  TRY(rt->CreateContainer(*record, bundle->CgroupParent()));
  // Stored before the start, so that a container which fails to start is still cleaned up by the
  // destructor.
  bundles_[c.id] = std::move(bundle);
  runtimes_[c.id] = std::move(rt);
  records_[c.id] = record;
  if (o.start) TRY(runtimes_[c.id]->StartContainer(*record));
  TRY(WriteState(c));
  return c;
}

base::Result<> DaemonStandIn::WriteState(const ContainerInfo& c) {
  auto it = records_.find(c.id);
  if (it == records_.end()) return base::Error::Format("no container {} here", c.id);
  // The record holds the status last seen, so it is refreshed before it is written. A test calls
  // this again after a container has changed, or the file stays at the old state. The runtime
  // exists whenever the record does, as both are stored together.
  TRY(runtimes_[c.id]->UpdateStatus(*it->second));
  base::JsonWriter w;
  w.Value(*runtimes_[c.id]->ContainerStatus(*it->second));
  std::string text = TRY(w.Finish()) + "\n";
  return storage::pkg::ioutils::AtomicWriteFile(it->second->StatePath(), text, 0644);
}

RuncBundle* DaemonStandIn::Bundle(const std::string& id) {
  auto it = bundles_.find(id);
  return it == bundles_.end() ? nullptr : it->second.get();
}

base::Result<> DaemonStandIn::DeleteRecord(const std::string& id) {
  // Only the store's record goes. The runc container and the map entries stay, so Bundle still
  // finds it and the destructor still ends it.
  return store_->DeleteContainer(id);
}

}  // namespace testing_support
