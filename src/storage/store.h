#pragma once

// The store: layers (file-system trees kept by a graph driver and stacked on
// parents), images (named records on a top layer) and containers (named
// records with their own read-write layer), with names, metadata, named data
// items, mounts and diffs, shared on disk with other processes through lock
// files.
//
//   storage::drivers::registration::RegisterBuiltinDrivers();  // at start-up
//   auto store = TRY(storage::GetStore({.RunRoot = run, .GraphRoot = graph}));
//   auto layer = TRY(store->CreateLayer("", "", {"base"}, "", true));
//   ...
//   (void)store->Shutdown(false).result;
//
// Identifier arguments accept a full ID, a name, or an unambiguous ID prefix.
// An operation that is not told the kind looks in the layer catalogues, then
// the image catalogues, then the container catalogue, and within a kind in
// the read-write catalogue before the read-only ones of the additional image
// stores, in configuration order. Writes reach only the read-write
// catalogues: a write aimed at a record that only a read-only catalogue holds
// fails as if no catalogue held it. Records are returned as copies.
//
// Errors are the values of errors.h, bare or wrapped; recognise them with
// Error::Is().
//
// Lock order, outermost first: the cache of opened stores; the graph lock
// "storage.lock"; the layer catalogues (read-write, then read-only); the
// image catalogues (the same); the container catalogue. Each operation holds
// the locks it takes until it returns, except that the stream of Diff is
// read afterwards.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "storage/containers.h"
#include "storage/drivers/driver.h"
#include "storage/errors.h"
#include "storage/images.h"
#include "storage/layers.h"
#include "storage/options.h"
#include "storage/pkg/archive/changes.h"

namespace storage {

struct ImageOptions {
  // Recorded as the image's creation time; the zero time means now.
  base::Time CreationDate;
};

// Accepted and not used.
struct ContainerOptions {};

// A container's directory under the graph root and under the run root.
struct ContainerDirectories {
  std::string dir;
  std::string runDir;
};

// Key/value pairs in a fixed order (Status, Version).
using StatusPairs = std::vector<std::pair<std::string, std::string>>;

// What Shutdown reports: the layers found mounted, and the outcome.
struct ShutdownResult {
  std::vector<std::string> mounted;
  base::Result<> result;
};

class Store {
 public:
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  virtual ~Store() = default;

  // --- The store itself ---

  // The cleaned roots the store was opened with.
  virtual std::string RunRoot() const = 0;
  virtual std::string GraphRoot() const = 0;
  // The driver's own name once the store is loaded.
  virtual std::string GraphDriverName() const = 0;
  // The driver options of the request, unchanged.
  virtual const std::vector<std::string>& GraphOptions() const = 0;
  // The graph driver, created again when another process (or this one) shut
  // the store down since it was made.
  virtual base::Result<std::shared_ptr<drivers::Driver>> GraphDriver() = 0;
  // The driver's status rows.
  virtual base::Result<StatusPairs> Status() = 0;
  // Empty.
  virtual base::Result<StatusPairs> Version() = 0;
  // Releases the driver unless a layer is mounted. Reports the IDs of
  // mounted layers; when there are any the result is ErrLayerUsedByContainer
  // in the context "A layer is mounted" and the driver is left alone. With
  // `force`, each mounted layer is first unmounted as often as it is
  // mounted (the error stays, so that the caller learns of the mounts).
  // Other processes notice a completed shutdown and make a new driver on
  // their next operation; so does this process.
  virtual ShutdownResult Shutdown(bool force) = 0;

  // Runs `read` with the layer and image catalogues locked once, in the lock
  // order above, each reloaded first when another process changed it. The
  // store operations that `read` makes on this thread use those locks
  // instead of taking and checking them again, so a run of many small reads
  // costs one round of locking, and no other process changes those
  // catalogues meanwhile. Keep `read` free of waits on anything but the
  // store (such as output to a pipe), since every other user of the store
  // waits for it, and never shut the store down in it. In a batch already
  // running on this thread, `read` just runs.
  virtual base::Result<> ReadBatch(const std::function<base::Result<>()>& read) {
    return read();
  }
  // Runs read(i) once for each i below `count`, in one batch as ReadBatch
  // does, spread over up to `threads` threads (this one among them), so in
  // no set order and several at once. Store operations that only read the
  // batch's catalogues run at once too; any other operation waits until it
  // is alone in them. When no batch can start, each read runs here and its
  // operations lock on their own.
  virtual void ReadBatchEach(size_t count, size_t threads,
                             const std::function<void(size_t)>& read) {
    (void)threads;
    for (size_t i = 0; i < count; ++i) read(i);
  }
  // As ReadBatchEach, with the container catalogue locked in the batch too,
  // after the image catalogues.
  virtual void ContainerReadBatchEach(size_t count, size_t threads,
                                      const std::function<void(size_t)>& read) {
    ReadBatchEach(count, threads, read);
  }

  // --- Creation, mounting, wiping ---

  // Makes a layer on `parent` (read-write catalogue only; ErrLayerNotKnown
  // when it has no such layer, ErrParentIsContainer when the parent is a
  // container's layer), filled from `diff` when given. An empty `id` draws
  // a random one. The size is the driver's for the applied stream, -1
  // without one.
  virtual base::Result<PutResult> PutLayer(const std::string& id, const std::string& parent,
                                           const std::vector<std::string>& names,
                                           const std::string& mount_label, bool writeable,
                                           base::io::Reader* diff) = 0;
  // PutLayer without a stream.
  virtual base::Result<storage::Layer> CreateLayer(const std::string& id, const std::string& parent,
                                                   const std::vector<std::string>& names,
                                                   const std::string& mount_label,
                                                   bool writeable) = 0;
  // Records an image on `layer`, which may live in any layer catalogue
  // (ErrLayerNotKnown when none has it). Without options the creation time
  // is now; ErrIDInUse and ErrNameInUse come from the image catalogue.
  virtual base::Result<storage::Image> CreateImage(const std::string& id,
                                                   const std::vector<std::string>& names,
                                                   const std::string& layer,
                                                   const std::string& metadata,
                                                   const ImageOptions* options) = 0;
  // Records a container with a new read-write layer (ID `layer_id`, empty:
  // random) on the top layer of `image` (empty: a parentless layer).
  // ErrImageNotKnown when no image catalogue has the image. When the
  // container record is refused, the new layer is deleted again; the layer
  // stays flagged incomplete until the record is saved, so that a process
  // killed in between leaves no layer behind that no container names.
  virtual base::Result<storage::Container> CreateContainer(const std::string& id,
                                                           const std::vector<std::string>& names,
                                                           const std::string& image,
                                                           const std::string& layer_id,
                                                           const std::string& metadata,
                                                           const ContainerOptions* options) = 0;
  // Mounts a container's layer (`id` names the container) or a layer of the
  // read-write catalogue; a mounted layer only counts one more mount.
  // Returns the mount path.
  virtual base::Result<std::string> Mount(const std::string& id,
                                          const std::string& mount_label) = 0;
  // Counts one mount down; the last one unmounts.
  virtual base::Result<> Unmount(const std::string& id) = 0;
  // Deletes every container, image and layer of the read-write catalogues,
  // in that order; stops at the first failure. Nothing is deleted while one
  // of the three failed to load (ErrCatalogueNotLoaded).
  virtual base::Result<> Wipe() = 0;

  // --- Deletion (read-write catalogues only) ---

  // ErrNotALayer, ErrLayerHasChildren, or ErrLayerUsedByImage /
  // ErrLayerUsedByContainer in the contexts "Layer %v used by image %v" and
  // "Layer %v used by container %v".
  virtual base::Result<> DeleteLayer(const std::string& id) = 0;
  // The image's layers that nothing else uses, top layer first; with
  // `commit`, the image and those layers are deleted. ErrNotAnImage, or
  // ErrImageUsedByContainer in the context "Image used by %v".
  virtual base::Result<std::vector<std::string>> DeleteImage(const std::string& id,
                                                             bool commit) = 0;
  // Deletes a container (also found by its layer's ID), its layer and both
  // of its directories. The layer goes first: a container whose layer is
  // already gone (a process was killed between the two) is deleted all the
  // same. ErrNotAContainer; ErrCatalogueNotLoaded, before anything is
  // deleted, while the layer or container catalogue failed to load.
  virtual base::Result<> DeleteContainer(const std::string& id) = 0;
  // Deletes what `id` names, container first, then image (the record only),
  // then layer (without DeleteLayer's checks). Of a container's directories
  // only "userdata" is removed. ErrLayerNotKnown when nothing matches.
  virtual base::Result<> Delete(const std::string& id) = 0;

  // --- Identifiers, names, metadata, listings ---

  virtual bool Exists(const std::string& id) = 0;
  // The full ID of what `id` names; ErrLayerNotKnown when nothing.
  virtual base::Result<std::string> Lookup(const std::string& id) = 0;
  // ErrLayerNotKnown when nothing matches.
  virtual base::Result<std::vector<std::string>> Names(const std::string& id) = 0;
  // Gives the first record that knows `id` (layer, image, container) exactly
  // `names`, with repeats dropped; a name moves from the record of the same
  // catalogue that held it. ErrLayerNotKnown when nothing matches.
  virtual base::Result<> SetNames(const std::string& id, const std::vector<std::string>& names) = 0;
  // ErrNotAnyKind when nothing matches.
  virtual base::Result<std::string> Metadata(const std::string& id) = 0;
  virtual base::Result<> SetMetadata(const std::string& id, const std::string& metadata) = 0;
  virtual base::Result<storage::Layer> Layer(const std::string& id) = 0;
  virtual base::Result<storage::Image> Image(const std::string& id) = 0;
  virtual base::Result<storage::Container> Container(const std::string& id) = 0;
  // The container whose read-write layer `layer` is; ErrContainerNotKnown.
  virtual base::Result<storage::Container> ContainerByLayer(const std::string& layer) = 0;
  // Every image (of every image catalogue) on top of `layer`.
  virtual base::Result<std::vector<storage::Image>> ImagesByTopLayer(const std::string& layer) = 0;
  // Concatenated over the catalogues, read-write first; not de-duplicated.
  virtual base::Result<std::vector<storage::Layer>> Layers() = 0;
  virtual base::Result<std::vector<storage::Image>> Images() = 0;
  virtual base::Result<std::vector<storage::Container>> Containers() = 0;

  // --- Data items and container directories ---

  // Image items are looked for in every image catalogue; the first that
  // answers wins. ListImageBigData and ImageBigData fail with
  // ErrImageNotKnown, ImageBigDataSize with ErrSizeNotKnown.
  virtual base::Result<std::vector<std::string>> ListImageBigData(const std::string& id) = 0;
  virtual base::Result<int64_t> ImageBigDataSize(const std::string& id, const std::string& key) = 0;
  virtual base::Result<std::string> ImageBigData(const std::string& id, const std::string& key) = 0;
  virtual base::Result<> SetImageBigData(const std::string& id, const std::string& key,
                                         std::string_view data) = 0;
  virtual base::Result<std::vector<std::string>> ListContainerBigData(const std::string& id) = 0;
  virtual base::Result<int64_t> ContainerBigDataSize(const std::string& id,
                                                     const std::string& key) = 0;
  virtual base::Result<std::string> ContainerBigData(const std::string& id,
                                                     const std::string& key) = 0;
  virtual base::Result<> SetContainerBigData(const std::string& id, const std::string& key,
                                             std::string_view data) = 0;
  // GRAPHROOT/DRIVER-containers/ID/userdata, and the same under the run
  // root; created (mode 0700) when missing.
  virtual base::Result<std::string> ContainerDirectory(const std::string& id) = 0;
  virtual base::Result<std::string> ContainerRunDirectory(const std::string& id) = 0;
  // Both of those when both exist already, found as those calls find them
  // (and failing as they fail) but creating nothing: a caller that must not
  // create them yet learns whether those calls would only return them.
  // Empty when either is missing or when the store cannot tell.
  virtual base::Result<std::optional<ContainerDirectories>> ExistingContainerDirectories(
      const std::string& id) {
    (void)id;
    return std::nullopt;
  }
  // Files in those directories. `name` may name a file in a subdirectory
  // ("a/b"); a name that would resolve outside the directory (through ".."
  // or a symbolic link) fails with ErrInvalidID. Files are written
  // atomically with mode 0600; reading a missing file gives the file
  // system's not-found error.
  virtual base::Result<> SetContainerDirectoryFile(const std::string& id, const std::string& name,
                                                   std::string_view data) = 0;
  virtual base::Result<std::string> FromContainerDirectory(const std::string& id,
                                                           const std::string& name) = 0;
  virtual base::Result<> SetContainerRunDirectoryFile(const std::string& id,
                                                      const std::string& name,
                                                      std::string_view data) = 0;
  virtual base::Result<std::string> FromContainerRunDirectory(const std::string& id,
                                                              const std::string& name) = 0;

  // --- Diffs and digests ---

  // The layer `to` against `from` (empty: its parent), served by the first
  // layer catalogue that knows `to`; ErrLayerNotKnown otherwise.
  virtual base::Result<std::vector<pkg::archive::Change>> Changes(const std::string& from,
                                                                  const std::string& to) = 0;
  virtual base::Result<int64_t> DiffSize(const std::string& from, const std::string& to) = 0;
  // The tar of the changes; the caller reads and closes it after the store
  // released its locks. Closing locks the layer catalogue again to undo a
  // mount the stream needed.
  virtual base::Result<std::unique_ptr<base::io::ReadCloser>> Diff(const std::string& from,
                                                                   const std::string& to,
                                                                   const DiffOptions* options) = 0;
  // Applies a tar (compressed or not) to a layer of the read-write
  // catalogue; returns the driver's size.
  virtual base::Result<int64_t> ApplyDiff(const std::string& to, base::io::Reader& diff) = 0;
  // Layers whose applied (compressed) or uncompressed tar has `digest`,
  // over every layer catalogue, read-write first.
  virtual base::Result<std::vector<storage::Layer>> LayersByCompressedDigest(
      const std::string& digest) = 0;
  virtual base::Result<std::vector<storage::Layer>> LayersByUncompressedDigest(
      const std::string& digest) = 0;
  // The recorded uncompressed size; -1 without recorded content.
  virtual base::Result<int64_t> LayerSize(const std::string& id) = 0;
};

// Opens the store of `options` (the process default when run root, graph
// root and driver name are empty and no driver options are given), or
// returns the one this process opened before for the same cleaned graph root
// and, when `options` names a driver, the same driver name. Fails with
// ErrMissingStoreOptions when a root is missing and nothing is cached, and
// refuses ID maps that idtools::CheckIDMaps refuses. The store lives until
// the process ends.
base::Result<std::shared_ptr<Store>> GetStore(const StoreOptions& options);

}  // namespace storage
