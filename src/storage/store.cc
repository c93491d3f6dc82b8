/*
 * Opens stores, keeps them for the life of the process and hands out their driver and catalogues
 * under the right locks. GetStore finds or builds a StoreImpl, whose Load creates the driver first
 * and then the catalogues named after it. The layer accessors later create again what a shutdown
 * made stale, with the graph lock held. Batch locks the catalogues once and leaves a pointer to
 * its state in a thread-local slot, where the accessors find it. Functions ending in Locked expect
 * the caller to hold the graph lock.
 */
#include "storage/store.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/scope_guard.h"
#include "storage/drivers/driver.h"
#include "storage/internal/path.h"
#include "storage/internal/store_impl.h"
#include "storage/pkg/idtools/idtools.h"
#include "storage/pkg/system/mkdir.h"

namespace storage {

namespace internal {

// Only records the request. The driver name may still be empty here; DriverLocked replaces it with
// the driver's own name.
StoreImpl::StoreImpl(const StoreOptions& options, std::unique_ptr<Locker> graph_lock)
    : run_root_(options.RunRoot),
      graph_root_(options.GraphRoot),
      graph_options_(options.GraphDriverOptions),
      uid_map_(options.UIDMap),
      gid_map_(options.GIDMap),
      graph_lock_(std::move(graph_lock)),
      graph_driver_name_(options.GraphDriverName) {}

// The driver has to exist before any catalogue path is built, because the paths contain its name.
// A driver called "x" under the graph root "/g" gives "/g/x-images" and "/g/x-containers".
base::Result<> StoreImpl::Load() {
  std::shared_ptr<drivers::Driver> driver = TRY(GraphDriver());
  TRY(LayerStore());
  TRY(ROLayerStores());

  const std::string name = GraphDriverName();
  std::string images_dir = CatalogueDir(graph_root_, "images");
  TRY(pkg::system::MkdirAll(images_dir, 0700));
  auto images = TRY(NewImageStore(images_dir));
  std::vector<std::unique_ptr<storage::ROImageStore>> ro_images;
  // The directories of additional stores are opened but not created here, and one that fails to
  // open fails the whole load.
  for (const std::string& store : driver->AdditionalImageStores()) {
    ro_images.push_back(TRY(NewROImageStore(JoinPath(store, name + "-images"))));
  }

  std::string containers_dir = CatalogueDir(graph_root_, "containers");
  TRY(pkg::system::MkdirAll(containers_dir, 0700));
  auto containers = TRY(NewContainerStore(containers_dir));
  TRY(pkg::system::MkdirAll(CatalogueDir(run_root_, "containers"), 0700));

  // Assigned only once everything has opened. After a failed load the pointers stay null, and the
  // accessors answer ErrLoadingMetadata.
  image_store_ = std::move(images);
  ro_image_stores_ = std::move(ro_images);
  container_store_ = std::move(containers);
  return base::Ok();
}

std::string StoreImpl::CatalogueDir(const std::string& root, std::string_view word) const {
  return JoinPath(root, fmt::format("{}-{}", GraphDriverName(), word));
}

// GetStore compares names without the graph lock, so mu_ is what keeps this read apart from the
// write in DriverLocked.
std::string StoreImpl::GraphDriverName() const {
  std::lock_guard<std::mutex> g(mu_);
  return graph_driver_name_;
}

// Call this before DriverLocked or LayerStoreLocked in an operation, or they may return objects
// that a shutdown has made stale. On a lock file without a token, the first call sees a zero
// last_loaded_ and drops, and later calls keep what they have unless drop_on_next_check_ is set.
void StoreImpl::CheckReloadLocked() {
  // The graph lock is touched by every completed shutdown. Its change token
  // tells exactly whether another process touched it since this handle last
  // looked, where a modification time may be too coarse to tell a touch
  // just after our load from one just before it. A lock file that was never
  // touched has no token to read; then only the first check counts.
  bool touched = drop_on_next_check_;
  if (auto m = graph_lock_->Modified(); m.ok()) {
    touched = touched || *m;
  } else {
    touched = touched || last_loaded_.IsZero();
  }
  if (!touched) return;
  // The old driver is not cleaned up: a catalogue that still uses it keeps
  // it alive until it is done.
  graph_driver_.reset();
  // The read-write catalogue was opened with the old driver, so it has to go with it. The
  // read-only ones stay, each holding its own reference to the driver it was opened with.
  layer_store_.reset();
  drop_on_next_check_ = false;
  last_loaded_ = base::Time::Now();
}

// After the first creation the stored name is the driver's own, so a reload asks for that same
// driver even if the request named none. Creation runs before mu_ is taken, so a slow driver does
// not block readers of the name.
base::Result<std::shared_ptr<drivers::Driver>> StoreImpl::DriverLocked() {
  if (graph_driver_) return graph_driver_;
  auto driver =
      TRY(drivers::New(graph_root_, graph_driver_name_, graph_options_, uid_map_, gid_map_));
  graph_driver_ = std::shared_ptr<drivers::Driver>(std::move(driver));
  std::lock_guard<std::mutex> g(mu_);
  graph_driver_name_ = graph_driver_->String();
  return graph_driver_;
}

// Returns a reference so that callers can set the slot as well as read it. One slot per thread
// serves all stores, which is why OwnBatch also compares the store.
ReadBatchState*& CurrentReadBatch() {
  thread_local ReadBatchState* batch = nullptr;
  return batch;
}

const ReadBatchState* StoreImpl::OwnBatch() const {
  const ReadBatchState* batch = CurrentReadBatch();
  return batch != nullptr && batch->store == this ? batch : nullptr;
}

// In a read batch the accessors answer from what the batch obtained: taking
// the graph lock while holding catalogue locks would break the lock order,
// and no other process can shut the driver down while the layer catalogues
// are locked.
base::Result<std::shared_ptr<drivers::Driver>> StoreImpl::GraphDriver() {
  if (const ReadBatchState* batch = OwnBatch()) return batch->driver;
  LockGuard graph(*graph_lock_);
  CheckReloadLocked();
  return DriverLocked();
}

base::Result<std::shared_ptr<storage::LayerStore>> StoreImpl::LayerStore() {
  if (const ReadBatchState* batch = OwnBatch()) return batch->layers.rw;
  LockGuard graph(*graph_lock_);
  CheckReloadLocked();
  return LayerStoreLocked();
}

base::Result<std::shared_ptr<storage::LayerStore>> StoreImpl::LayerStoreLocked() {
  if (layer_store_) return layer_store_;
  std::shared_ptr<drivers::Driver> driver = TRY(DriverLocked());
  // Read after DriverLocked, which may only just have filled in the name.
  std::string dir = graph_driver_name_ + "-layers";
  std::string rundir = JoinPath(run_root_, dir);
  std::string layerdir = JoinPath(graph_root_, dir);
  TRY(pkg::system::MkdirAll(rundir, 0700));
  TRY(pkg::system::MkdirAll(layerdir, 0700));
  std::unique_ptr<storage::LayerStore> ls = TRY(NewLayerStore(rundir, layerdir, *driver));
  // The catalogue drives `driver` by reference: it keeps it alive.
  layer_store_ = std::shared_ptr<storage::LayerStore>(
      ls.release(), [driver](storage::LayerStore* p) { delete p; });
  return layer_store_;
}

base::Result<std::vector<std::shared_ptr<storage::ROLayerStore>>> StoreImpl::ROLayerStores() {
  if (const ReadBatchState* batch = OwnBatch()) return batch->layers.ro;
  LockGuard graph(*graph_lock_);
  return ROLayerStoresLocked();
}

base::Result<std::vector<std::shared_ptr<storage::ROLayerStore>>>
StoreImpl::ROLayerStoresLocked() {
  if (ro_layer_stores_built_) return ro_layer_stores_;
  std::shared_ptr<drivers::Driver> driver = TRY(DriverLocked());
  std::string dir = graph_driver_name_ + "-layers";
  std::string rundir = JoinPath(run_root_, dir);
  std::vector<std::string> stores = driver->AdditionalImageStores();
  TRY(pkg::system::MkdirAll(rundir, 0700));
  // Starts at the number already opened, so a call after a failure resumes. If the third of four
  // stores fails, the first two stay in the list and the next call begins at index 2. This relies
  // on the driver listing the stores in the same order each time.
  for (size_t i = ro_layer_stores_.size(); i < stores.size(); ++i) {
    std::unique_ptr<storage::ROLayerStore> ls =
        TRY(NewROLayerStore(rundir, JoinPath(stores[i], dir), *driver));
    // These keep the driver they were opened with, across reloads.
    ro_layer_stores_.push_back(std::shared_ptr<storage::ROLayerStore>(
        ls.release(), [driver](storage::ROLayerStore* p) { delete p; }));
  }
  // The flag is needed because an empty list is a valid outcome when there are no additional
  // stores.
  ro_layer_stores_built_ = true;
  return ro_layer_stores_;
}

base::Result<LayerCatalogues> StoreImpl::AllLayerStores() {
  if (const ReadBatchState* batch = OwnBatch()) return batch->layers;
  // One round of the graph lock serves both kinds.
  LockGuard graph(*graph_lock_);
  CheckReloadLocked();
  LayerCatalogues c;
  c.rw = TRY(LayerStoreLocked());
  c.ro = TRY(ROLayerStoresLocked());
  return c;
}

base::Result<> StoreImpl::ReadBatch(const std::function<base::Result<>()>& read) {
  return Batch(false, read);
}

// Gathers the driver and layer catalogues under the graph lock, then locks the catalogues,
// publishes the batch and runs `read`. An error before that point is returned without `read`
// having run.
base::Result<> StoreImpl::Batch(bool containers, const std::function<base::Result<>()>& read) {
  ReadBatchState*& current = CurrentReadBatch();
  // A batch of another store keeps its locks; this store's operations then
  // lock as they always do.
  if (current != nullptr) return read();
  ReadBatchState batch;
  batch.store = this;
  {
    LockGuard graph(*graph_lock_);
    CheckReloadLocked();
    batch.driver = TRY(DriverLocked());
    batch.layers.rw = TRY(LayerStoreLocked());
    batch.layers.ro = TRY(ROLayerStoresLocked());
  }
  std::vector<storage::ROImageStore*> images = TRY(AllImageStores());
  Visitor v;
  // The visits follow the lock order: layers, images, containers. Another order could deadlock
  // with a process that locks them as documented.
  for (storage::ROLayerStore* ls : batch.layers.All()) {
    v.Visit(*ls);
    // A dynamic_cast to void gives the address of the complete object, so a catalogue compares
    // equal whichever of its base classes a pointer was taken through.
    batch.held.push_back(dynamic_cast<const void*>(ls));
  }
  for (storage::ROImageStore* is : images) {
    v.Visit(*is);
    batch.held.push_back(dynamic_cast<const void*>(is));
  }
  if (containers) {
    storage::ContainerStore* cs = TRY(ContainerStore());
    v.Visit(*cs);
    batch.held.push_back(dynamic_cast<const void*>(cs));
  }
  current = &batch;
  // Declared after `v` and `batch`, so it is destroyed first: the slot is cleared before the
  // visitor ends and before `batch` leaves the stack, even if `read` throws.
  base::ScopeGuard end([&current] { current = nullptr; });
  return read();
}

// The pointer is borrowed and is valid only while the store lives.
base::Result<storage::ImageStore*> StoreImpl::ImageStore() {
  if (!image_store_) return base::Error::From(ErrLoadingMetadata);
  return image_store_.get();
}

base::Result<std::vector<storage::ROImageStore*>> StoreImpl::ROImageStores() {
  // Built while loading, before the store was published, and never changed
  // afterwards; so no lock is needed to read them.
  std::vector<storage::ROImageStore*> out;
  out.reserve(ro_image_stores_.size());
  for (const auto& s : ro_image_stores_) out.push_back(s.get());
  return out;
}

base::Result<std::vector<storage::ROImageStore*>> StoreImpl::AllImageStores() {
  storage::ImageStore* rw = TRY(ImageStore());
  std::vector<storage::ROImageStore*> all = TRY(ROImageStores());
  // The read-write catalogue goes first, for both the lock order and the order of lookups.
  all.insert(all.begin(), rw);
  return all;
}

base::Result<storage::ContainerStore*> StoreImpl::ContainerStore() {
  if (!container_store_) return base::Error::From(ErrLoadingMetadata);
  return container_store_.get();
}

base::Result<StatusPairs> StoreImpl::Status() {
  auto ls = TRY(LayerStore());
  return ls->Status();
}

// With `force`, a call that finds mounts still ends in an error and leaves the driver alone, even
// if each unmount worked. A second call that then finds nothing mounted completes the shutdown.
ShutdownResult StoreImpl::Shutdown(bool force) {
  ShutdownResult out{.mounted = {}, .result = base::Ok()};
  auto ls_or = LayerStore();
  if (!ls_or.ok()) {
    out.result = ls_or.error();
    return out;
  }
  std::shared_ptr<storage::LayerStore> ls = std::move(*ls_or);

  LockGuard graph(*graph_lock_);
  Visitor v;
  v.Visit(*ls);
  auto layers = ls->Layers();
  if (!layers.ok()) {
    out.result = layers.error();
    return out;
  }
  bool modified = false;
  std::optional<base::Error> err;
  for (const storage::Layer& layer : *layers) {
    if (layer.MountCount == 0) continue;
    out.mounted.push_back(layer.ID);
    if (!force) continue;
    // A layer with MountCount 3 takes three Unmount calls. A failure ends the tries for that layer
    // only, and the first such error is the one reported.
    for (int i = 0; i < layer.MountCount; ++i) {
      if (auto r = ls->Unmount(layer.ID); !r.ok()) {
        if (!err) err = r.error();
        break;
      }
      modified = true;
    }
  }
  if (!out.mounted.empty() && !err) {
    err = base::Error::From(ErrLayerUsedByContainer).Wrap("A layer is mounted");
  }
  if (!err) {
    std::shared_ptr<drivers::Driver> driver = graph_driver_;
    // This process's next use makes a new driver, as others' does.
    drop_on_next_check_ = true;
    if (driver) {
      if (auto r = driver->Cleanup(); !r.ok()) err = r.error();
    }
    (void)graph_lock_->Touch();
    modified = true;
  }
  if (modified) (void)ls->Touch();
  if (err) out.result = *err;
  return out;
}

void StoreImpl::ReadBatchEach(size_t count, size_t threads,
                              const std::function<void(size_t)>& read) {
  BatchEach(false, count, threads, read);
}

void StoreImpl::ContainerReadBatchEach(size_t count, size_t threads,
                                       const std::function<void(size_t)>& read) {
  BatchEach(true, count, threads, read);
}

// Indexes come from one shared counter, so a slow read does not hold up the rest. `read` must not
// let an exception escape, since one leaving a helper thread ends the process.
void StoreImpl::BatchEach(bool containers, size_t count, size_t threads,
                          const std::function<void(size_t)>& read) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    // With count 3 and two threads, 0, 1 and 2 are handed out once each, and each thread stops at
    // its first index of 3 or more.
    for (size_t i; (i = next.fetch_add(1)) < count;) read(i);
  };
  // Stays false when Batch fails before reaching the function; the reads then run at the end
  // without a batch.
  bool started = false;
  (void)Batch(containers, [&]() -> base::Result<> {
    started = true;
    ReadBatchState* batch = CurrentReadBatch();
    // Inside another store's batch this one did not start, and inside a
    // shared one this thread is already a helper: stay on this thread.
    size_t helpers = batch != nullptr && batch->store == this && !batch->shared && count > 1 &&
                             threads > 1
                         ? std::min(threads, count) - 1
                         : 0;
    if (helpers == 0) {
      work();
      return base::Ok();
    }
    // Set before the helpers start, so that a nested BatchEach inside a read does not start
    // threads of its own.
    batch->shared = true;
    std::vector<std::thread> workers;
    workers.reserve(helpers);
    for (size_t k = 0; k < helpers; ++k) {
      workers.emplace_back([&] {
        // A new thread's slot is empty. Pointing it at the batch lets the store's accessors answer
        // from the batch there too.
        CurrentReadBatch() = batch;
        work();
        CurrentReadBatch() = nullptr;
      });
    }
    work();
    // The helpers use the counter and the batch on this thread's stack, so they must end before
    // either goes away.
    for (std::thread& t : workers) t.join();
    batch->shared = false;
    return base::Ok();
  });
  if (!started) work();
}

namespace {

struct Cache {
  std::mutex mu;
  std::vector<std::shared_ptr<StoreImpl>> stores;
};

// Allocated and never freed, so the cached stores are not destroyed while the process exits.
Cache& StoreCache() {
  static Cache* c = new Cache;
  return *c;
}

}  // namespace

}  // namespace internal

base::Result<std::shared_ptr<Store>> GetStore(const StoreOptions& options) {
  StoreOptions o = UsesDefaultStoreOptions(options) ? DefaultStoreOptions() : options;
  if (!o.GraphRoot.empty()) o.GraphRoot = internal::CleanPath(o.GraphRoot);
  if (!o.RunRoot.empty()) o.RunRoot = internal::CleanPath(o.RunRoot);

  internal::Cache& cache = internal::StoreCache();
  // Held through Load as well, so two threads opening the same root get one store instead of
  // loading it twice.
  std::lock_guard<std::mutex> g(cache.mu);
  // Run root, driver options and ID maps are not compared: a hit keeps the settings it was opened
  // with. This runs before the check for missing roots, so a graph root alone is enough to find an
  // open store.
  for (const auto& s : cache.stores) {
    if (s->graph_root() != o.GraphRoot) continue;
    if (!o.GraphDriverName.empty() && s->GraphDriverName() != o.GraphDriverName) continue;
    return std::shared_ptr<Store>(s);
  }
  if (o.GraphRoot.empty() || o.RunRoot.empty()) {
    return base::Error::From(ErrMissingStoreOptions);
  }
  TRY(pkg::idtools::CheckIDMaps(o.UIDMap));
  TRY(pkg::idtools::CheckIDMaps(o.GIDMap));
  TRY(pkg::system::MkdirAll(o.RunRoot, 0700));
  TRY(pkg::system::MkdirAll(o.GraphRoot, 0700));
  for (const std::string& sub : {std::string("mounts"), std::string("tmp"), o.GraphDriverName}) {
    TRY(pkg::system::MkdirAll(internal::JoinPath(o.GraphRoot, sub), 0700));
  }
  // The lock file lies in the graph root, so processes sharing that root share the lock. The
  // directory has to exist by now.
  auto lock = TRY(GetLockfile(internal::JoinPath(o.GraphRoot, "storage.lock")));
  auto s = std::make_shared<internal::StoreImpl>(o, std::move(lock));
  TRY(s->Load());
  // Cached only after a successful load, so a failed one is tried afresh by the next call.
  cache.stores.push_back(s);
  return std::shared_ptr<Store>(s);
}

}  // namespace storage
