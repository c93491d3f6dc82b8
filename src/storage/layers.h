#pragma once

// The layer catalogue: the layer records of one graph driver in one
// directory ("layers.json"), their mount state in the run directory
// ("mountpoints.json"), and the content operations that apply a layer tar,
// record its headers ("<ID>.tar-split.gz") and give the identical tar back.
//
// A catalogue takes no in-process lock: every operation after opening runs
// while the caller holds the catalogue's lock file (Lock/Unlock).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/json_reader.h"
#include "base/time.h"
#include "storage/drivers/driver.h"
#include "storage/pkg/archive/changes.h"
#include "storage/pkg/archive/compression.h"

namespace storage {

// One layer record; one element of "layers.json".
struct Layer {
  std::string ID;
  std::vector<std::string> Names;
  // ID of the layer below; empty for a base layer.
  std::string Parent;
  std::string Metadata;
  // Used when the layer is mounted without an explicit label.
  std::string MountLabel;
  // Where the layer is mounted; empty when it is not. Kept in
  // "mountpoints.json", never in "layers.json".
  std::string MountPoint;
  int MountCount = 0;
  base::Time Created;
  // "sha256:<hex>" of the layer tar exactly as applied (maybe compressed),
  // and its byte count.
  std::string CompressedDigest;
  int64_t CompressedSize = 0;
  // The same of the uncompressed tar.
  std::string UncompressedDigest;
  int64_t UncompressedSize = 0;
  pkg::archive::Compression CompressionType = pkg::archive::Compression::Uncompressed;
  // Named flags; "incomplete" = true marks a layer whose content is being
  // written.
  std::map<std::string, base::Json> Flags;

  bool operator==(const Layer&) const = default;
};

// The requested compression of a layer diff; absent means the compression
// recorded for the layer.
struct DiffOptions {
  std::optional<pkg::archive::Compression> Compression;
};

// The read operations of a layer catalogue. Records are returned as copies.
class ROLayerStore {
 public:
  ROLayerStore() = default;
  ROLayerStore(const ROLayerStore&) = delete;
  ROLayerStore& operator=(const ROLayerStore&) = delete;
  virtual ~ROLayerStore() = default;

  // Forwarded to the catalogue's lock file "layers.lock".
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
  virtual base::Result<> Touch() = 0;
  virtual base::Result<bool> Modified() = 0;
  virtual bool IsReadWrite() const = 0;
  virtual bool TouchedSince(const base::Time& when) const = 0;

  // Finds a layer by ID, then name, then unique ID prefix.
  virtual bool Exists(const std::string& id) = 0;
  // ErrLayerNotKnown when nothing is found.
  virtual base::Result<Layer> Get(const std::string& id) = 0;
  // The full ID of the layer found.
  virtual base::Result<std::string> Lookup(const std::string& name) = 0;
  virtual base::Result<std::string> Metadata(const std::string& id) = 0;
  // The uncompressed size, or -1 when the layer has no content.
  virtual base::Result<int64_t> Size(const std::string& id) = 0;
  // All records in catalogue order.
  virtual base::Result<std::vector<Layer>> Layers() = 0;
  // The layers with that digest, in the order they were recorded; an
  // unknown digest gives an empty list.
  virtual base::Result<std::vector<Layer>> LayersByCompressedDigest(const std::string& d) = 0;
  virtual base::Result<std::vector<Layer>> LayersByUncompressedDigest(const std::string& d) = 0;
  // The driver's status rows.
  virtual drivers::StatusRows Status() = 0;
  // Rereads both catalogue files, replacing every record and index. A
  // read-write catalogue then deletes the layers still flagged incomplete.
  // A file that exists but cannot be decoded fails the load, and the
  // catalogue then refuses to save (ErrCatalogueNotLoaded) until a load
  // succeeds, so that the records it could not read are never overwritten.
  virtual base::Result<> Load() = 0;
  // ErrCatalogueNotLoaded when the last load failed: every write is then
  // refused before it touches anything. A store operation that writes to
  // several catalogues asks each first.
  virtual base::Result<> CheckLoaded() const = 0;

  // The layer "to" against "from" (empty: its parent). See Diff below.
  virtual base::Result<std::vector<pkg::archive::Change>> Changes(const std::string& from,
                                                                  const std::string& to) = 0;
  virtual base::Result<int64_t> DiffSize(const std::string& from, const std::string& to) = 0;
  // The tar of "to" against "from". Against its own parent, a layer whose
  // content came through ApplyDiff gives back the identical uncompressed
  // tar, rebuilt from its header record and files; otherwise the driver's
  // diff. The output is compressed as `options` says, else as the applied
  // stream was. The caller closes the stream, after releasing the
  // catalogue lock: when the rebuild had to mount the layer, closing takes
  // the lock, reloads a catalogue that another process changed, and
  // unmounts. The catalogue must outlive the stream.
  virtual base::Result<std::unique_ptr<base::io::ReadCloser>> Diff(
      const std::string& from, const std::string& to,
      const DiffOptions* options = nullptr) = 0;
};

// A layer record made by Put with the size its apply reported (-1 without
// a tar stream).
struct PutResult {
  Layer layer;
  int64_t size = -1;
};

// The read and write operations of a read-write layer catalogue. Writes on
// a read-only catalogue fail with ErrReadOnlyStore wrapped in the
// operation's context, such as "not allowed to delete layers at %q".
class LayerStore : public ROLayerStore {
 public:
  // Makes a layer on `parent` (an ID, name or prefix; passed on unchanged
  // when it finds nothing) through the driver and records it; an empty `id`
  // draws a fresh one. The record is saved flagged incomplete before the
  // driver is asked, then `diff` (when given) is applied (ApplyDiff), and
  // the flag is removed unless `flags` sets it: a process killed half-way
  // leaves a flagged record that the next load deletes. A failed apply
  // deletes the layer again. Fails with ErrIDInUse or ErrNameInUse, and
  // with ErrInvalidID for an ID that is not one path element (it names
  // files in the layer directory), before anything is written.
  virtual base::Result<PutResult> Put(const std::string& id, const std::string& parent,
                                      const std::vector<std::string>& names,
                                      const std::string& mount_label,
                                      const drivers::StorageOptions& options, bool writeable,
                                      const std::map<std::string, base::Json>& flags,
                                      base::io::Reader* diff) = 0;
  // Put without flags and without a tar stream.
  virtual base::Result<Layer> Create(const std::string& id, const std::string& parent,
                                     const std::vector<std::string>& names,
                                     const std::string& mount_label,
                                     const drivers::StorageOptions& options, bool writeable) = 0;
  // Put without a tar stream.
  virtual base::Result<Layer> CreateWithFlags(const std::string& id, const std::string& parent,
                                              const std::vector<std::string>& names,
                                              const std::string& mount_label,
                                              const drivers::StorageOptions& options,
                                              bool writeable,
                                              const std::map<std::string, base::Json>& flags) = 0;
  // Applies a layer tar (plain, gzip, bzip2 or xz) through the driver and
  // records its digests, sizes, compression and header record; returns the
  // driver's size. A failed apply leaves the record as it was.
  virtual base::Result<int64_t> ApplyDiff(const std::string& to, base::io::Reader& diff) = 0;
  virtual base::Result<> SetNames(const std::string& id, const std::vector<std::string>& names) = 0;
  virtual base::Result<> SetMetadata(const std::string& id, const std::string& metadata) = 0;
  virtual base::Result<> SetFlag(const std::string& id, const std::string& flag,
                                 const base::Json& value) = 0;
  // Removing a flag that is not set is no error.
  virtual base::Result<> ClearFlag(const std::string& id, const std::string& flag) = 0;
  // The first mount asks the driver and records the path; later ones only
  // count. Returns the path as the driver gave it.
  virtual base::Result<std::string> Mount(const std::string& id,
                                          const std::string& mount_label) = 0;
  // Counts a mount down (also by mount point); the last one asks the driver.
  virtual base::Result<> Unmount(const std::string& id) = 0;
  // Unmounts, flags the record incomplete and saves, removes the driver's
  // layer and the header record, and drops the record: a process killed
  // half-way leaves a flagged record that the next load deletes. A driver
  // failure keeps the record as it was.
  virtual base::Result<> Delete(const std::string& id) = 0;
  // Deletes every layer; stops at the first failure.
  virtual base::Result<> Wipe() = 0;
  // Writes both catalogue files and renews the lock's change token.
  virtual base::Result<> Save() = 0;
};

// Opens the read-write catalogue of `layerdir` (records, lock file and
// header records) with its mount state in `rundir`, creating both
// directories; the catalogue drives `driver`, which must outlive it.
base::Result<std::unique_ptr<LayerStore>> NewLayerStore(const std::string& rundir,
                                                        const std::string& layerdir,
                                                        drivers::Driver& driver);
// The same, read-only: no directories are made and nothing is ever written.
base::Result<std::unique_ptr<ROLayerStore>> NewROLayerStore(const std::string& rundir,
                                                            const std::string& layerdir,
                                                            drivers::Driver& driver);

}  // namespace storage
