#pragma once

// The image catalogue: the image records of one graph driver in
// "images.json", with one data directory per image holding its named data
// items (manifest, signatures, configuration), and lookups by ID, name or
// unique ID prefix.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/time.h"

namespace storage {

struct Image {
  // Unique in the catalogue; one plain path element.
  std::string ID;
  // Each name belongs to at most one image of the catalogue.
  std::vector<std::string> Names;
  // ID of the image's top layer.
  std::string TopLayer;
  std::string Metadata;
  // Data-item keys in the order first stored, each once.
  std::vector<std::string> BigDataNames;
  std::map<std::string, int64_t> BigDataSizes;
  base::Time Created;
  std::map<std::string, base::Json> Flags;
};

// One element of "images.json": "id", "names" (omitted when empty),
// "layer", "metadata", "big-data-names", "big-data-sizes" (each omitted when
// empty), "created" (RFC 3339 with nanoseconds and the time's own offset),
// "flags" (omitted when empty); map keys sorted.
void WriteJson(base::JsonWriter& w, const Image& image);
// Keys match without regard to case; unknown keys are ignored.
base::Result<> ReadJson(const base::Json& v, Image* image);

// The read operations of an image catalogue. Every call but the constructor
// expects the caller to hold the catalogue's lock (Lock ... Unlock). An ID
// argument may be a full ID, a name or a unique ID prefix; an ID wins over
// an equal name of another image. Lookups that find nothing fail with
// ErrImageNotKnown (Exists gives false).
class ROImageStore {
 public:
  ROImageStore() = default;
  ROImageStore(const ROImageStore&) = delete;
  ROImageStore& operator=(const ROImageStore&) = delete;
  virtual ~ROImageStore() = default;

  // The bytes of a data item; a missing or unreadable file gives the file
  // system's error unchanged.
  virtual base::Result<std::string> BigData(const std::string& id, const std::string& key) = 0;
  virtual base::Result<std::vector<std::string>> BigDataNames(const std::string& id) = 0;
  // The recorded size; ErrSizeNotKnown when the key has none.
  virtual base::Result<int64_t> BigDataSize(const std::string& id, const std::string& key) = 0;
  virtual bool Exists(const std::string& id) = 0;
  // A copy of the record.
  virtual base::Result<Image> Get(const std::string& id) = 0;
  // Copies of all records in catalogue order.
  virtual base::Result<std::vector<Image>> Images() = 0;
  virtual bool IsReadWrite() const = 0;
  // Rereads "images.json" (missing: empty). A file that cannot be read or
  // decoded fails the load, the records stay as they were, and writes are
  // refused with ErrCatalogueNotLoaded until a load succeeds. A name listed
  // by two records stays with the later one; a read-write catalogue then
  // saves at once, a read-only one fails with ErrDuplicateImageNames and
  // keeps what it held.
  virtual base::Result<> Load() = 0;
  virtual void Lock() = 0;
  // The full ID.
  virtual base::Result<std::string> Lookup(const std::string& id) = 0;
  virtual base::Result<std::string> Metadata(const std::string& id) = 0;
  // Forwarded to the lock file "images.lock".
  virtual base::Result<bool> Modified() = 0;
  virtual base::Result<> Touch() = 0;
  virtual bool TouchedSince(const base::Time& when) const = 0;
  virtual void Unlock() = 0;
};

// The write operations. On a read-only catalogue every one fails, before
// the image is looked up, with ErrReadOnlyStore in a context naming the
// operation and the quoted path of "images.json", such as "not allowed to
// delete images at %q". A failed save leaves the change made in memory.
class ImageStore : public ROImageStore {
 public:
  // ErrCatalogueNotLoaded when the last load failed; every write is then
  // refused. A store operation that writes to several catalogues asks each
  // first.
  virtual base::Result<> CheckLoaded() const = 0;
  // Removes a flag (an absent one is no error) and saves.
  virtual base::Result<> ClearFlag(const std::string& id, const std::string& flag) = 0;
  // Records a new image and saves. An empty `id` draws a random unused one;
  // an ID that is not one plain path element fails with ErrInvalidID; a held
  // ID fails with ErrIDInUse, a name that another image holds with
  // ErrNameInUse. A zero `created` becomes the current time in UTC. When only
  // the save fails, the image stays recorded and the error is returned.
  virtual base::Result<Image> Create(const std::string& id, const std::vector<std::string>& names,
                                     const std::string& layer, const std::string& metadata,
                                     const base::Time& created) = 0;
  // Forgets the image, saves, then removes its data directory.
  virtual base::Result<> Delete(const std::string& id) = 0;
  virtual base::Result<> Save() = 0;
  // Writes the item's file atomically (mode 0600, its directory 0700), then
  // records its size and key; saves only when either changed.
  virtual base::Result<> SetBigData(const std::string& id, const std::string& key,
                                    std::string_view data) = 0;
  virtual base::Result<> SetFlag(const std::string& id, const std::string& flag,
                                 const base::Json& value) = 0;
  virtual base::Result<> SetMetadata(const std::string& id, const std::string& metadata) = 0;
  // Gives the image exactly `names`, taking each from any image that held
  // it.
  virtual base::Result<> SetNames(const std::string& id, const std::vector<std::string>& names) = 0;
  // Deletes every image; stops at the first failure.
  virtual base::Result<> Wipe() = 0;
};

// Opens the read-write catalogue in `dir` (created with its parents, mode
// 0700), with its lock file "images.lock", and loads it under the lock.
base::Result<std::unique_ptr<ImageStore>> NewImageStore(const std::string& dir);
// Opens a read-only catalogue in an existing `dir` under a shared lock; the
// lock file must exist.
base::Result<std::unique_ptr<ROImageStore>> NewROImageStore(const std::string& dir);

// The file name of a data item: the key itself when it consists of "a"-"z",
// "0"-"9" and "." only, else "=" and the padded standard base64 form of its
// bytes with "_" in place of "/", so that every key names one file in the
// data directory. The keys "", "." and ".." take the encoded form too, so
// that no key names the data directory or its parent.
std::string MakeBigDataBaseName(std::string_view key);

// A new list of the elements of `list` that differ from `value`, in order.
std::vector<std::string> StringSliceWithoutValue(const std::vector<std::string>& list,
                                                 std::string_view value);

}  // namespace storage
