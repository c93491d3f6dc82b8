/*
 * Builds the server behind a command and keeps the in-memory tables through which the command
 * finds containers and pods. New wires the services together and leaves the tables empty. A lookup
 * tries the registrar for a name first, then resolves the result or the given text through an ID
 * index, and last fetches the object from a table. Lookups run pending state refreshes before they
 * hand an object out, so that callers see current states. Table methods hold a StateGuard, and
 * Shutdown comes last, when the namespace links and the store are given up.
 */
#include "libmolvar/container_server.h"

#include <algorithm>
#include <thread>

#include "base/log.h"
#include "base/scope_guard.h"
#include "base/quote.h"
#include "libmolvar/internal/data_memo.h"
#include "storage/errors.h"

namespace libmolvar {
namespace {

class MutexStateLock final : public StateLock {
 public:
  void Lock() override { mu_.lock(); }
  void Unlock() override { mu_.unlock(); }

 private:
  std::mutex mu_;
};

class FileStateLock final : public StateLock {
 public:
  explicit FileStateLock(std::unique_ptr<storage::Locker> l) : l_(std::move(l)) {}
  void Lock() override { l_->Lock(); }
  void Unlock() override { l_->Unlock(); }

 private:
  std::unique_ptr<storage::Locker> l_;
};

}  // namespace

// Holds the state lock for one scope. The lock may be a plain std::mutex, which a thread must not
// take twice, so a method holding a guard must not call another one that makes its own.
class ContainerServer::StateGuard {
 public:
  explicit StateGuard(ContainerServer& s) : l_(*s.stateLock_) { l_.Lock(); }
  ~StateGuard() { l_.Unlock(); }
  StateGuard(const StateGuard&) = delete;
  StateGuard& operator=(const StateGuard&) = delete;

 private:
  StateLock& l_;
};

// Defined here because data_memo.h must be included for unique_ptr to destroy the DataMemo that
// the header only declares. It does not shut the store down; that takes a call to Shutdown.
ContainerServer::~ContainerServer() = default;

base::Result<std::unique_ptr<ContainerServer>> New(const Config& config, ServerPaths paths) {
  auto store = TRY(storage::GetStore({
      .RunRoot = config.RunRoot,
      .GraphRoot = config.Root,
      .GraphDriverName = config.Storage,
      .GraphDriverOptions = config.StorageOptions.value_or(std::vector<std::string>{}),
  }));
  // Whatever fails from here on must not leave the store open.
  auto close_store = base::ScopeGuard([&] { (void)store->Shutdown(false); });

  // The constructor is private and New is a friend, so std::make_unique could not call it.
  std::unique_ptr<ContainerServer> s(new ContainerServer);
  s->store_ = store;
  auto images = TRY(pkg::storage::GetImageService(
      store, config.DefaultTransport, config.InsecureRegistries.value_or(std::vector<std::string>{}),
      config.Registries.value_or(std::vector<std::string>{})));
  s->storageImageServer_ = std::shared_ptr<pkg::storage::ImageServer>(std::move(images));
  auto rs = std::make_unique<pkg::storage::runtimeService>();
  rs->storageImageServer = s->storageImageServer_;
  rs->pauseImage = config.PauseImage;
  s->storageRuntimeServer_ = std::move(rs);
  s->runtime_ = oci::New(config.Runtime, config.RuntimeUntrustedWorkload,
                         config.DefaultWorkloadTrust, config.Wardrel,
                         config.WardrelEnv.value_or(std::vector<std::string>{}),
                         config.CgroupManager, config.ContainerExitsDir, config.LogSizeMax,
                         config.NoPivot);
  if (config.FileLocking) {
    auto l = storage::GetLockfile(paths.lockFile);
    if (!l) return l.error().Wrap("error obtaining lockfile");
    s->stateLock_ = std::make_unique<FileStateLock>(std::move(*l));
  } else {
    s->stateLock_ = std::make_unique<MutexStateLock>();
  }
  if (!config.HooksDirPath.empty()) {
    TRY(readHooks(config.HooksDirPath, &s->hooks_));
    // Only this directory has a second one read after it, into the same table; any other
    // configured path is read alone.
    if (config.HooksDirPath == "/usr/share/containers/oci/hooks.d") {
      TRY(readHooks("/etc/containers/oci/hooks.d", &s->hooks_));
    }
  }
  s->ctrIDIndex_ = storage::pkg::truncindex::NewTruncIndex({});
  s->podIDIndex_ = storage::pkg::truncindex::NewTruncIndex({});
  s->state_.containers = oci::NewMemoryStore();
  s->state_.infraContainers = oci::NewMemoryStore();
  s->imageContext_.SignaturePolicyPath = config.SignaturePolicyPath;
  s->config_ = std::make_shared<const Config>(config);
  s->paths_ = std::move(paths);
  // The last step that can fail is behind us, so the store now belongs to the server and its
  // caller must end it with Shutdown.
  close_store.Dismiss();
  return s;
}

void ContainerServer::keepNetNs(const std::shared_ptr<sandbox::Sandbox>& sb) {
  if (!sb || sb->NetNsRecord() == nullptr) return;
  std::lock_guard<std::mutex> g(releasedMu_);
  released_.push_back(sb);
}

base::Result<> ContainerServer::Shutdown() {
  // Links this process made must not outlive it: each command would
  // otherwise leave one more link per sandbox in the namespace directory.
  std::vector<std::shared_ptr<sandbox::Sandbox>> all = ListSandboxes();
  {
    // Taken only to move the list out, not while links are released; clearing it keeps a second
    // Shutdown from releasing these again.
    std::lock_guard<std::mutex> g(releasedMu_);
    all.insert(all.end(), released_.begin(), released_.end());
    released_.clear();
  }
  for (const auto& sb : all) {
    // A failed release is only logged, so that the other links and the store still get their turn.
    if (auto r = sb->NetNsReleaseLink(); !r) {
      base::log::Warnf("could not release the namespace link of pod {}: {}", sb->ID(),
                       r.error().Message());
    }
  }
  auto r = store_->Shutdown(false).result;
  if (!r && r.error().Is(storage::ErrLayerUsedByContainer)) return base::Ok();
  return r;
}

// --- Lookups ---

base::Result<std::shared_ptr<oci::Container>> ContainerServer::LookupContainer(
    const std::string& idOrName) {
  // The check comes first because an empty text would be a prefix of every ID.
  if (idOrName.empty()) return base::Error::New("container ID or name should not be empty");
  auto id = ctrNameIndex_.Get(idOrName);
  if (!id) {
    // Only an unreserved name falls through to the ID index; names therefore win, and "ab" finds
    // the container named "ab" before one whose ID starts with "ab".
    if (!id.error().Is(pkg::registrar::ErrNameNotReserved)) return id.error();
    return GetContainerFromRequest(idOrName);
  }
  return GetContainerFromRequest(*id);
}

base::Result<std::shared_ptr<oci::Container>> ContainerServer::GetContainerFromRequest(
    const std::string& cid) {
  if (cid.empty()) return base::Error::New("container ID should not be empty");
  auto id = ctrIDIndex_->Get(cid);
  if (!id) {
    return id.error().Wrapf("container with ID starting with {} not found", cid);
  }
  auto c = GetContainer(*id);
  if (!c) return base::Error::Format("specified container not found: {}", *id);
  // Done outside the state lock, which GetContainer has already given up, since a refresh calls
  // the runtime.
  runPendingRefresh(c->ID());
  return c;
}

base::Result<std::shared_ptr<sandbox::Sandbox>> ContainerServer::LookupSandbox(
    const std::string& idOrName) {
  if (idOrName.empty()) return base::Error::New("pod ID or name should not be empty");
  auto id = podNameIndex_.Get(idOrName);
  if (!id) {
    if (!id.error().Is(pkg::registrar::ErrNameNotReserved)) return id.error();
    return getSandboxFromRequest(idOrName);
  }
  return getSandboxFromRequest(*id);
}

base::Result<std::shared_ptr<sandbox::Sandbox>> ContainerServer::getSandboxFromRequest(
    const std::string& pid) {
  if (pid.empty()) return base::Error::New("pod ID should not be empty");
  auto id = podIDIndex_->Get(pid);
  if (!id) {
    return id.error().Wrapf("pod with ID starting with {} not found", pid);
  }
  auto sb = GetSandbox(*id);
  if (!sb) return base::Error::Format("specified pod not found: {}", *id);
  // A pod gives access to its containers, so every pending refresh runs and not just one.
  runPendingRefreshes();
  return sb;
}

// --- Name reservations ---

namespace {

base::Result<std::string> Reserve(pkg::registrar::Registrar& r, const std::string& id,
                                  const std::string& name, std::string_view kind) {
  auto res = r.Reserve(name, id);
  if (res) return name;
  if (!res.error().Is(pkg::registrar::ErrNameReserved)) return res.error();
  // The holder is looked up only for the message. Another thread may release the name between the
  // two calls; then the error of Get is returned.
  auto holder = r.Get(name);
  if (!holder) {
    base::log::Warnf("conflict, {} name {} already reserved", kind, base::Quote(name));
    return holder.error();
  }
  return base::Error::Format("conflict, name {} already reserved for {} {}", base::Quote(name),
                             kind, base::Quote(*holder));
}

}  // namespace

base::Result<std::string> ContainerServer::ReserveContainerName(const std::string& id,
                                                                const std::string& name) {
  return Reserve(ctrNameIndex_, id, name, "ctr");
}

void ContainerServer::ReleaseContainerName(const std::string& name) {
  ctrNameIndex_.Release(name);
}

base::Result<std::string> ContainerServer::ReservePodName(const std::string& id,
                                                          const std::string& name) {
  return Reserve(podNameIndex_, id, name, "pod");
}

void ContainerServer::ReleasePodName(const std::string& name) { podNameIndex_.Release(name); }

// --- Table operations ---

void ContainerServer::AddContainer(const std::shared_ptr<oci::Container>& c) {
  // One hold covers both insertions, so nobody sees the container in its sandbox but not in the
  // main table.
  StateGuard g(*this);
  // A container whose sandbox was forgotten still enters the table, so that
  // it can be found and removed.
  if (auto it = state_.sandboxes.find(c->Sandbox()); it != state_.sandboxes.end()) {
    it->second->AddContainer(c);
  }
  state_.containers->Add(c->ID(), c);
}

void ContainerServer::AddInfraContainer(const std::shared_ptr<oci::Container>& c) {
  StateGuard g(*this);
  state_.infraContainers->Add(c->ID(), c);
}

std::shared_ptr<oci::Container> ContainerServer::GetContainer(const std::string& id) {
  StateGuard g(*this);
  return state_.containers->Get(id);
}

std::shared_ptr<oci::Container> ContainerServer::GetInfraContainer(const std::string& id) {
  StateGuard g(*this);
  return state_.infraContainers->Get(id);
}

bool ContainerServer::HasContainer(const std::string& id) {
  StateGuard g(*this);
  return state_.containers->Get(id) != nullptr;
}

void ContainerServer::RemoveContainer(const std::shared_ptr<oci::Container>& c) {
  StateGuard g(*this);
  // Mirrors AddContainer: a sandbox already forgotten is passed over and the main table entry
  // still goes.
  if (auto it = state_.sandboxes.find(c->Sandbox()); it != state_.sandboxes.end()) {
    it->second->RemoveContainer(*c);
  }
  state_.containers->Delete(c->ID());
}

void ContainerServer::RemoveInfraContainer(const std::shared_ptr<oci::Container>& c) {
  StateGuard g(*this);
  state_.infraContainers->Delete(c->ID());
}

oci::History ContainerServer::listContainers() {
  // The list's order is the states' creation times.
  runPendingRefreshes();
  // Taken after the refreshes, which must not run under this lock.
  StateGuard g(*this);
  return state_.containers->List();
}

void ContainerServer::AddSandbox(const std::shared_ptr<sandbox::Sandbox>& sb) {
  StateGuard g(*this);
  state_.sandboxes[sb->ID()] = sb;
}

std::shared_ptr<sandbox::Sandbox> ContainerServer::GetSandbox(const std::string& id) {
  StateGuard g(*this);
  auto it = state_.sandboxes.find(id);
  return it == state_.sandboxes.end() ? nullptr : it->second;
}

std::shared_ptr<oci::Container> ContainerServer::GetSandboxContainer(const std::string& id) {
  runPendingRefreshes();
  StateGuard g(*this);
  auto it = state_.sandboxes.find(id);
  return it == state_.sandboxes.end() ? nullptr : it->second->InfraContainer();
}

std::vector<ContainerServer::Known> ContainerServer::knownAs(
    const std::vector<storage::Container>& records) {
  std::vector<Known> out;
  out.reserve(records.size());
  // One hold for the whole batch: a lock file would otherwise be taken once per record. The
  // answers keep the order of the records, and a sandbox match is tested before a container match.
  StateGuard g(*this);
  for (const auto& rec : records) {
    if (state_.sandboxes.contains(rec.ID)) {
      out.push_back(Known::kSandbox);
    } else {
      out.push_back(state_.containers->Get(rec.ID) ? Known::kContainer : Known::kNothing);
    }
  }
  return out;
}

bool ContainerServer::HasSandbox(const std::string& id) {
  StateGuard g(*this);
  return state_.sandboxes.contains(id);
}

void ContainerServer::RemoveSandbox(const std::string& id) {
  StateGuard g(*this);
  // Erasing an unknown ID does nothing, and a caller still holding the shared pointer keeps a
  // usable sandbox.
  state_.sandboxes.erase(id);
}

std::vector<std::shared_ptr<sandbox::Sandbox>> ContainerServer::ListSandboxes() {
  StateGuard g(*this);
  std::vector<std::shared_ptr<sandbox::Sandbox>> out;
  out.reserve(state_.sandboxes.size());
  // Copies the pointers in ID order, so that callers can walk the sandboxes without holding the
  // lock.
  for (const auto& [id, sb] : state_.sandboxes) out.push_back(sb);
  return out;
}

base::Result<oci::History> ContainerServer::ListContainers(
    const std::vector<oci::StoreFilter>& filters) {
  oci::History all = listContainers();
  if (filters.empty()) return all;
  oci::History out;
  for (const auto& c : all) {
    // The filters run on a snapshot with no state lock held, so they may call the server; all of
    // them must accept, and the first refusal ends the test.
    bool keep = std::all_of(filters.begin(), filters.end(),
                            [&](const oci::StoreFilter& f) { return f(c); });
    if (keep) out.push_back(c);
  }
  return out;
}

int ContainerServer::UpdateWorkers() {
  unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown. The range turns 0 into 4, keeps 8
  // and cuts 64 to 16.
  return static_cast<int>(std::clamp(n, 4u, 16u));
}

}  // namespace libmolvar
