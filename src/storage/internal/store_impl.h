#pragma once

// The store record behind the Store interface, shared by the store's source
// files (one per area of the interface).

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "storage/containers.h"
#include "storage/images.h"
#include "storage/layers.h"
#include "storage/lockfile.h"
#include "storage/store.h"

namespace storage::internal {

class StoreImpl;

// The layer catalogues of one operation: the read-write one and those of the
// additional image stores. They stay alive while an operation (or a Diff
// stream) uses them, even when a reload replaces the store's own.
struct LayerCatalogues {
  std::shared_ptr<LayerStore> rw;
  std::vector<std::shared_ptr<ROLayerStore>> ro;

  // Read-write first, then the read-only ones in configuration order.
  std::vector<ROLayerStore*> All() const {
    std::vector<ROLayerStore*> all;
    all.reserve(1 + ro.size());
    all.push_back(rw.get());
    for (const auto& c : ro) all.push_back(c.get());
    return all;
  }
};

// The read batch running on this thread (Store::ReadBatch): what it obtained
// under the graph lock, and the catalogues whose locks it holds.
struct ReadBatchState {
  const StoreImpl* store = nullptr;
  std::shared_ptr<drivers::Driver> driver;
  LayerCatalogues layers;
  // Each catalogue as its most derived object.
  std::vector<const void*> held;
  // Set while several threads share the batch: an operation then takes a
  // turn before it uses a catalogue that the batch holds, and keeps it until
  // it returns, as it would keep that catalogue's lock; layer turns before
  // image turns, as the locks go. Reads of the image catalogues share
  // theirs: they only look at what the last load built, which nothing
  // changes while the batch holds the lock. The container catalogue, when
  // the batch holds it, goes by the image turns. A layer catalogue may fill
  // indexes as it is asked, so each operation on one has it alone.
  bool shared = false;
  std::mutex layer_turn;
  std::shared_mutex image_turn;

  bool Holds(const void* catalogue) const {
    for (const void* h : held) {
      if (h == catalogue) return true;
    }
    return false;
  }
};

// Null when no batch runs on this thread.
ReadBatchState*& CurrentReadBatch();

// The catalogue locks one operation holds. Visit() locks a catalogue and
// reloads it when another process changed it; everything is unlocked in
// reverse order when the visitor goes (or at Release()). A catalogue that
// this thread's read batch holds is already locked and current: it is left
// as it is.
class Visitor {
 public:
  // What the operation does with the catalogues it visits.
  enum class Access { kRead, kWrite };

  Visitor() = default;
  Visitor(const Visitor&) = delete;
  Visitor& operator=(const Visitor&) = delete;
  ~Visitor() { Release(); }

  template <typename Catalogue>
  void Visit(Catalogue& c, Access access = Access::kWrite) {
    if (ReadBatchState* batch = CurrentReadBatch();
        batch != nullptr && batch->Holds(dynamic_cast<const void*>(&c))) {
      if (batch->shared) {
        if constexpr (std::is_base_of_v<ROLayerStore, Catalogue>) {
          TakeLayerTurn(*batch);
        } else {
          TakeImageTurn(*batch, access);
        }
      }
      return;
    }
    c.Lock();
    held_.push_back([&c] { c.Unlock(); });
    auto modified = c.Modified();
    if (!modified.ok() || *modified) {
      // A failed reload leaves what the catalogue holds; it then serves
      // that, and refuses to save over the file it could not read.
      if (auto r = c.Load(); !r.ok()) {
        base::log::Debugf("reloading a catalogue: {}", r.error().Message());
      }
    }
  }

  void Release() {
    while (!held_.empty()) {
      held_.back()();
      held_.pop_back();
    }
    // The batch's catalogues come before any this visitor locked itself.
    if (image_read_turn_.owns_lock() || image_write_turn_.owns_lock()) {
      --ImageTurnsHeld();
      if (image_read_turn_.owns_lock()) image_read_turn_.unlock();
      if (image_write_turn_.owns_lock()) image_write_turn_.unlock();
    }
    if (layer_turn_.owns_lock()) {
      --LayerTurnsHeld();
      layer_turn_.unlock();
    }
  }

 private:
  // The turns this thread's visitors hold: an operation run inside another
  // on the same thread already has one.
  static int& LayerTurnsHeld() {
    thread_local int held = 0;
    return held;
  }
  static int& ImageTurnsHeld() {
    thread_local int held = 0;
    return held;
  }

  void TakeLayerTurn(ReadBatchState& batch) {
    if (layer_turn_.owns_lock() || LayerTurnsHeld() > 0) return;
    layer_turn_ = std::unique_lock<std::mutex>(batch.layer_turn);
    ++LayerTurnsHeld();
  }

  void TakeImageTurn(ReadBatchState& batch, Access access) {
    if (image_read_turn_.owns_lock() || image_write_turn_.owns_lock() || ImageTurnsHeld() > 0) {
      return;
    }
    if (access == Access::kRead) {
      image_read_turn_ = std::shared_lock<std::shared_mutex>(batch.image_turn);
    } else {
      image_write_turn_ = std::unique_lock<std::shared_mutex>(batch.image_turn);
    }
    ++ImageTurnsHeld();
  }

  std::vector<std::function<void()>> held_;
  std::unique_lock<std::mutex> layer_turn_;
  std::shared_lock<std::shared_mutex> image_read_turn_;
  std::unique_lock<std::shared_mutex> image_write_turn_;
};

class StoreImpl final : public Store {
 public:
  // Makes the record of a new store: roots already cleaned, the graph lock
  // opened. Load() must succeed before it is used.
  StoreImpl(const StoreOptions& options, std::unique_ptr<Locker> graph_lock);

  // Creates the driver and every catalogue (the loading of a new record).
  base::Result<> Load();

  // The accessors of the catalogues. storage::LayerStore and ROLayerStores
  // take the graph lock, so call them before taking any catalogue lock.
  base::Result<std::shared_ptr<storage::LayerStore>> LayerStore();
  base::Result<std::vector<std::shared_ptr<storage::ROLayerStore>>> ROLayerStores();
  base::Result<LayerCatalogues> AllLayerStores();
  base::Result<storage::ImageStore*> ImageStore();
  base::Result<std::vector<storage::ROImageStore*>> ROImageStores();
  // The read-write image catalogue followed by the read-only ones.
  base::Result<std::vector<storage::ROImageStore*>> AllImageStores();
  base::Result<storage::ContainerStore*> ContainerStore();
  // The layer ID of the container that `id` names.
  base::Result<std::string> ContainerLayerID(const std::string& id);

  // --- Store ---
  std::string RunRoot() const override { return run_root_; }
  std::string GraphRoot() const override { return graph_root_; }
  std::string GraphDriverName() const override;
  const std::vector<std::string>& GraphOptions() const override { return graph_options_; }
  base::Result<std::shared_ptr<drivers::Driver>> GraphDriver() override;
  base::Result<StatusPairs> Status() override;
  base::Result<StatusPairs> Version() override { return StatusPairs{}; }
  ShutdownResult Shutdown(bool force) override;
  base::Result<> ReadBatch(const std::function<base::Result<>()>& read) override;
  void ReadBatchEach(size_t count, size_t threads,
                     const std::function<void(size_t)>& read) override;
  void ContainerReadBatchEach(size_t count, size_t threads,
                              const std::function<void(size_t)>& read) override;

  base::Result<PutResult> PutLayer(const std::string& id, const std::string& parent,
                                   const std::vector<std::string>& names,
                                   const std::string& mount_label, bool writeable,
                                   base::io::Reader* diff) override;
  base::Result<storage::Layer> CreateLayer(const std::string& id, const std::string& parent,
                                           const std::vector<std::string>& names,
                                           const std::string& mount_label, bool writeable) override;
  base::Result<storage::Image> CreateImage(const std::string& id,
                                           const std::vector<std::string>& names,
                                           const std::string& layer, const std::string& metadata,
                                           const ImageOptions* options) override;
  base::Result<storage::Container> CreateContainer(const std::string& id,
                                                   const std::vector<std::string>& names,
                                                   const std::string& image,
                                                   const std::string& layer_id,
                                                   const std::string& metadata,
                                                   const ContainerOptions* options) override;
  base::Result<std::string> Mount(const std::string& id, const std::string& mount_label) override;
  base::Result<> Unmount(const std::string& id) override;
  base::Result<> Wipe() override;

  base::Result<> DeleteLayer(const std::string& id) override;
  base::Result<std::vector<std::string>> DeleteImage(const std::string& id, bool commit) override;
  base::Result<> DeleteContainer(const std::string& id) override;
  base::Result<> Delete(const std::string& id) override;

  bool Exists(const std::string& id) override;
  base::Result<std::string> Lookup(const std::string& id) override;
  base::Result<std::vector<std::string>> Names(const std::string& id) override;
  base::Result<> SetNames(const std::string& id, const std::vector<std::string>& names) override;
  base::Result<std::string> Metadata(const std::string& id) override;
  base::Result<> SetMetadata(const std::string& id, const std::string& metadata) override;
  base::Result<storage::Layer> Layer(const std::string& id) override;
  base::Result<storage::Image> Image(const std::string& id) override;
  base::Result<storage::Container> Container(const std::string& id) override;
  base::Result<storage::Container> ContainerByLayer(const std::string& layer) override;
  base::Result<std::vector<storage::Image>> ImagesByTopLayer(const std::string& layer) override;
  base::Result<std::vector<storage::Layer>> Layers() override;
  base::Result<std::vector<storage::Image>> Images() override;
  base::Result<std::vector<storage::Container>> Containers() override;

  base::Result<std::vector<std::string>> ListImageBigData(const std::string& id) override;
  base::Result<int64_t> ImageBigDataSize(const std::string& id, const std::string& key) override;
  base::Result<std::string> ImageBigData(const std::string& id, const std::string& key) override;
  base::Result<> SetImageBigData(const std::string& id, const std::string& key,
                                 std::string_view data) override;
  base::Result<std::vector<std::string>> ListContainerBigData(const std::string& id) override;
  base::Result<int64_t> ContainerBigDataSize(const std::string& id,
                                             const std::string& key) override;
  base::Result<std::string> ContainerBigData(const std::string& id,
                                             const std::string& key) override;
  base::Result<> SetContainerBigData(const std::string& id, const std::string& key,
                                     std::string_view data) override;
  base::Result<std::string> ContainerDirectory(const std::string& id) override;
  base::Result<std::string> ContainerRunDirectory(const std::string& id) override;
  base::Result<std::optional<ContainerDirectories>> ExistingContainerDirectories(
      const std::string& id) override;
  base::Result<> SetContainerDirectoryFile(const std::string& id, const std::string& name,
                                           std::string_view data) override;
  base::Result<std::string> FromContainerDirectory(const std::string& id,
                                                   const std::string& name) override;
  base::Result<> SetContainerRunDirectoryFile(const std::string& id, const std::string& name,
                                              std::string_view data) override;
  base::Result<std::string> FromContainerRunDirectory(const std::string& id,
                                                      const std::string& name) override;

  base::Result<std::vector<pkg::archive::Change>> Changes(const std::string& from,
                                                          const std::string& to) override;
  base::Result<int64_t> DiffSize(const std::string& from, const std::string& to) override;
  base::Result<std::unique_ptr<base::io::ReadCloser>> Diff(const std::string& from,
                                                           const std::string& to,
                                                           const DiffOptions* options) override;
  base::Result<int64_t> ApplyDiff(const std::string& to, base::io::Reader& diff) override;
  base::Result<std::vector<storage::Layer>> LayersByCompressedDigest(
      const std::string& digest) override;
  base::Result<std::vector<storage::Layer>> LayersByUncompressedDigest(
      const std::string& digest) override;
  base::Result<int64_t> LayerSize(const std::string& id) override;

  // For the cache: what GetStore compares.
  const std::string& graph_root() const { return graph_root_; }

 private:
  // Both need the graph lock held by the caller.
  void CheckReloadLocked();
  base::Result<std::shared_ptr<drivers::Driver>> DriverLocked();
  base::Result<std::shared_ptr<storage::LayerStore>> LayerStoreLocked();
  base::Result<std::vector<std::shared_ptr<storage::ROLayerStore>>> ROLayerStoresLocked();
  // This thread's read batch when it is one of this store.
  const ReadBatchState* OwnBatch() const;
  // The catalogue directory "DRIVER-<word>" under `root`.
  std::string CatalogueDir(const std::string& root, std::string_view word) const;
  // A read batch, with the container catalogue in it too when `containers`.
  base::Result<> Batch(bool containers, const std::function<base::Result<>()>& read);
  void BatchEach(bool containers, size_t count, size_t threads,
                 const std::function<void(size_t)>& read);
  // GRAPHROOT (or RUNROOT)/DRIVER-containers/ID/userdata, created.
  base::Result<std::string> ContainerDir(const std::string& root, const std::string& id);
  // The full ID that `id` names in the container catalogue, which the caller
  // has visited, checked to be one path element.
  base::Result<std::string> ContainerDirID(storage::ContainerStore& cs, const std::string& id);
  std::string UserDataDir(const std::string& root, const std::string& full) const;
  base::Result<> SetContainerFile(const std::string& root, const std::string& id,
                                  const std::string& name, std::string_view data);
  base::Result<std::string> ContainerFile(const std::string& root, const std::string& id,
                                          const std::string& name);
  base::Result<std::vector<storage::Layer>> LayersByMappedDigest(
      const std::function<base::Result<std::vector<storage::Layer>>(storage::ROLayerStore&)>& m);

  const std::string run_root_;
  const std::string graph_root_;
  const std::vector<std::string> graph_options_;
  const pkg::idtools::IDMapList uid_map_;
  const pkg::idtools::IDMapList gid_map_;
  const std::unique_ptr<Locker> graph_lock_;

  // The fields below change only under the graph lock, which excludes the
  // other threads of this process too. `mu_` also guards the driver name,
  // which is read without the graph lock; it is held for no other lock.
  mutable std::mutex mu_;
  std::string graph_driver_name_;
  base::Time last_loaded_;
  // Set by this process's own shutdown, whose touch of the graph lock this
  // handle does not see as a change.
  bool drop_on_next_check_ = false;
  std::shared_ptr<drivers::Driver> graph_driver_;
  std::shared_ptr<storage::LayerStore> layer_store_;
  std::vector<std::shared_ptr<storage::ROLayerStore>> ro_layer_stores_;
  bool ro_layer_stores_built_ = false;

  // Set once while loading, under the cache's mutex, then only read.
  std::unique_ptr<storage::ImageStore> image_store_;
  std::vector<std::unique_ptr<storage::ROImageStore>> ro_image_stores_;
  std::unique_ptr<storage::ContainerStore> container_store_;
};

}  // namespace storage::internal
