#pragma once

// The layer catalogue's implementation, shared by the record operations
// (layers.cc) and the content operations (layers_diff.cc).

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/layers.h"
#include "storage/lockfile.h"
#include "storage/pkg/truncindex/truncindex.h"

namespace storage {
// One "layers.json" element through the general JSON writer.
void WriteJson(base::JsonWriter& w, const Layer& l);
}  // namespace storage

namespace storage::internal {

// What tells one version of a file from another: a writer's rename puts a
// new inode in place, with its own times.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  timespec mtime{};
  timespec ctime{};

  // Unset (size -1) when the file cannot be examined.
  static FileStamp Of(const std::string& path);
  bool operator==(const FileStamp& o) const;
};

inline constexpr char kIncompleteFlag[] = "incomplete";
inline constexpr char kTarSplitSuffix[] = ".tar-split.gz";
// Names, after the layer's ID, the file that stands for a record between the
// driver making a layer and the save that lists it.
inline constexpr char kCreatingSuffix[] = ".creating";

// Decodes "layers.json" as the catalogue writes it, without building a
// document first. It reads only plain forms and gives up (nullopt) on
// anything else, the general lenient reader then deciding; where it does
// not give up, it gives exactly the records that reader gives.
std::optional<std::vector<Layer>> DecodeLayersFast(std::string_view text);
// Decodes "layers.json" through the general lenient reader.
base::Result<std::vector<Layer>> DecodeLayersGeneral(std::string_view text);
// Appends one "layers.json" element, byte for byte as the JSON writer
// writes the record, without its per-value bookkeeping; fails where that
// writer fails (a creation year outside 0 to 9999).
base::Result<> AppendLayerJson(std::string& out, const Layer& l);

// A record as the catalogue keeps it, with its "layers.json" element as the
// last save wrote it: a save then serializes only the records that changed,
// which at thousands of layers is most of a save's work.
struct StoredLayer : Layer {
  StoredLayer() = default;
  explicit StoredLayer(Layer l) : Layer(std::move(l)) {}
  // Empty while the record differs from what was last written.
  std::string json;
};

class layerStore final : public LayerStore {
 public:
  layerStore(std::unique_ptr<Locker> lockfile, std::string rundir, std::string layerdir,
             drivers::Driver& driver);

  void Lock() override { lockfile_->Lock(); }
  void Unlock() override { lockfile_->Unlock(); }
  base::Result<> Touch() override { return lockfile_->Touch(); }
  base::Result<bool> Modified() override { return lockfile_->Modified(); }
  bool IsReadWrite() const override { return lockfile_->IsReadWrite(); }
  bool TouchedSince(const base::Time& when) const override {
    return lockfile_->TouchedSince(when);
  }

  bool Exists(const std::string& id) override { return Find(id) != nullptr; }
  base::Result<Layer> Get(const std::string& id) override;
  base::Result<std::string> Lookup(const std::string& name) override;
  base::Result<std::string> Metadata(const std::string& id) override;
  base::Result<int64_t> Size(const std::string& id) override;
  base::Result<std::vector<Layer>> Layers() override;
  base::Result<std::vector<Layer>> LayersByCompressedDigest(const std::string& d) override;
  base::Result<std::vector<Layer>> LayersByUncompressedDigest(const std::string& d) override;
  drivers::StatusRows Status() override { return driver_.Status(); }
  base::Result<> Load() override;

  base::Result<std::vector<pkg::archive::Change>> Changes(const std::string& from,
                                                          const std::string& to) override;
  base::Result<int64_t> DiffSize(const std::string& from, const std::string& to) override;
  base::Result<std::unique_ptr<base::io::ReadCloser>> Diff(const std::string& from,
                                                           const std::string& to,
                                                           const DiffOptions* options) override;

  base::Result<PutResult> Put(const std::string& id, const std::string& parent,
                              const std::vector<std::string>& names,
                              const std::string& mount_label,
                              const drivers::StorageOptions& options, bool writeable,
                              const std::map<std::string, base::Json>& flags,
                              base::io::Reader* diff) override;
  base::Result<Layer> Create(const std::string& id, const std::string& parent,
                             const std::vector<std::string>& names, const std::string& mount_label,
                             const drivers::StorageOptions& options, bool writeable) override;
  base::Result<Layer> CreateWithFlags(const std::string& id, const std::string& parent,
                                      const std::vector<std::string>& names,
                                      const std::string& mount_label,
                                      const drivers::StorageOptions& options, bool writeable,
                                      const std::map<std::string, base::Json>& flags) override;
  base::Result<int64_t> ApplyDiff(const std::string& to, base::io::Reader& diff) override;
  base::Result<> SetNames(const std::string& id, const std::vector<std::string>& names) override;
  base::Result<> SetMetadata(const std::string& id, const std::string& metadata) override;
  base::Result<> SetFlag(const std::string& id, const std::string& flag,
                         const base::Json& value) override;
  base::Result<> ClearFlag(const std::string& id, const std::string& flag) override;
  base::Result<std::string> Mount(const std::string& id, const std::string& mount_label) override;
  base::Result<> Unmount(const std::string& id) override;
  base::Result<> Delete(const std::string& id) override;
  base::Result<> Wipe() override;
  base::Result<> Save() override;
  base::Result<> CheckLoaded() const override;

  const std::string& layerdir() const { return layerdir_; }
  drivers::Driver& driver() { return driver_; }

 private:
  friend class SimpleGetCloser;

  // Builds the ID-prefix and digest indexes from the records on first use
  // after a load: most operations find records by full ID or name, and a
  // load of thousands of records would spend a third of its time on them.
  // Safe to call from concurrent readers. Every change to the indexes
  // builds them first, so that they hold what eager upkeep would.
  void Index();
  // By ID, then name, then unique ID prefix; null when nothing is found.
  Layer* Find(const std::string& id);
  base::Result<Layer*> FindOrFail(const std::string& id);
  std::string LayersPath() const;
  std::string MountsPath() const;
  std::string TarSplitPath(const std::string& id) const;
  std::string CreatingPath(const std::string& id) const;
  // Makes the marker of a create of `id`, taking over one that a killed
  // create of the same ID left behind, together with whatever the driver
  // made of that layer. False when no marker could be made.
  bool MarkCreating(const std::string& id);
  // Removes the temporary files of unfinished writes from the layer
  // directory; returns the IDs that creates' markers name.
  std::vector<std::string> SweepLayerDir();
  // Undoes the creates that were killed before their save: the driver's
  // layer of each marker without a record goes, then the marker.
  void FinishKilledCreates(const std::vector<std::string>& marked);
  // Refuses a write before anything is touched: ErrReadOnlyStore in
  // `context` (formatted with the quoted `path`) on a read-only catalogue,
  // then ErrCatalogueNotLoaded after a failed load.
  base::Result<> CheckWritable(std::string_view context, const std::string& path) const;
  // Asks the driver to remove a layer; a layer the driver does not have
  // (its record was saved before the driver made it) is no failure.
  base::Result<> RemoveFromDriver(const std::string& id);
  // Puts back the "incomplete" flag as it was before Delete set it.
  static void RestoreFlag(Layer* l, const std::optional<base::Json>& old);
  // Every change to a record's "layers.json" fields goes through here
  // before the save that writes it.
  static void Changed(Layer* l) { static_cast<StoredLayer*>(l)->json.clear(); }
  // Takes a new record back out of every index and asks the driver to
  // remove its layer (Put's undo).
  void Forget(const Layer* layer, bool remove_from_driver);
  // Resolves the "from" and "to" of a diff to IDs.
  base::Result<std::pair<std::string, Layer*>> ChooseLayers(const std::string& from,
                                                            const std::string& to);
  base::Result<std::unique_ptr<base::io::ReadCloser>> Rebuild(Layer* layer, bool* have_record);
  // The unmount that closes a rebuild's getter, under the lock (see Diff).
  base::Result<> LateUnmount(const std::string& id);

  std::unique_ptr<Locker> lockfile_;
  std::string rundir_;
  std::string layerdir_;
  drivers::Driver& driver_;
  // Records in catalogue order. Each lives on its own, so that the maps'
  // pointers stay valid while the list grows.
  std::vector<std::unique_ptr<StoredLayer>> layers_;
  // The indexes that Index() builds; valid once indexed_ is set.
  std::mutex index_mu_;
  std::atomic<bool> indexed_{false};
  std::unique_ptr<pkg::truncindex::TruncIndex> idindex_;
  // Keyed by a view of the mapped record's own ID, which never changes.
  std::unordered_map<std::string_view, Layer*> byid_;
  std::unordered_map<std::string, Layer*> byname_;
  std::unordered_map<std::string, Layer*> bymount_;
  std::unordered_map<std::string, std::vector<std::string>> bycompressedsum_;
  std::unordered_map<std::string, std::vector<std::string>> byuncompressedsum_;
  // Set by a load that found a file it could not decode; saving is refused
  // until a load succeeds.
  bool load_failed_ = false;
  // The length of the last "layers.json" read or written: the next save
  // writes about as much.
  size_t layers_json_size_ = 0;
  // The text of the last save, kept so that the next one writes into
  // memory that is already there (a large catalogue is megabytes).
  std::string save_buffer_;
  // "mountpoints.json" as this catalogue last read or wrote it, and the
  // file's identity then; a save that would write the same bytes over that
  // same file leaves it alone. Unset when the file is missing or unknown.
  std::optional<std::string> mounts_written_;
  FileStamp mounts_stamp_;
};

}  // namespace storage::internal
