#pragma once

// The container catalogue: the container records of one graph driver in
// "containers.json", with one directory per container holding its named
// data items (and the "userdata" directory of the store), and lookups by ID,
// name, the ID of the container's layer, or unique ID prefix. It works as
// the image catalogue does (images.h), except that it is always read-write.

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

struct Container {
  // Unique in the catalogue; one plain path element.
  std::string ID;
  // Each name belongs to at most one container of the catalogue.
  std::vector<std::string> Names;
  // The image the container was made from; empty when none.
  std::string ImageID;
  // The container's own read-write layer.
  std::string LayerID;
  std::string Metadata;
  // Data-item keys in the order first stored, each once.
  std::vector<std::string> BigDataNames;
  std::map<std::string, int64_t> BigDataSizes;
  base::Time Created;
  std::map<std::string, base::Json> Flags;
};

// One element of "containers.json": "id", "names" (omitted when empty),
// "image", "layer", "metadata", "big-data-names", "big-data-sizes" (each
// omitted when empty), "created", "flags" (omitted when empty).
void WriteJson(base::JsonWriter& w, const Container& container);
base::Result<> ReadJson(const base::Json& v, Container* container);

// Every call but the constructor expects the caller to hold the catalogue's
// lock. An ID argument may be a full ID, a name, the ID of a container's
// layer or a unique ID prefix, tried in that order. Lookups that find
// nothing fail with ErrContainerNotKnown (Exists gives false). A failed save
// leaves the change made in memory.
class ContainerStore {
 public:
  ContainerStore() = default;
  ContainerStore(const ContainerStore&) = delete;
  ContainerStore& operator=(const ContainerStore&) = delete;
  virtual ~ContainerStore() = default;

  // The bytes of a data item; file-system errors unchanged.
  virtual base::Result<std::string> BigData(const std::string& id, const std::string& key) = 0;
  virtual base::Result<std::vector<std::string>> BigDataNames(const std::string& id) = 0;
  // The recorded size; ErrSizeNotKnown when the key has none.
  virtual base::Result<int64_t> BigDataSize(const std::string& id, const std::string& key) = 0;
  virtual base::Result<> ClearFlag(const std::string& id, const std::string& flag) = 0;
  // Copies of all records in catalogue order.
  virtual base::Result<std::vector<Container>> Containers() = 0;
  // Records a new container created now (UTC) and saves. An empty `id`
  // draws a random unused one; an ID that is not one plain path element
  // fails with ErrInvalidID, a held ID with ErrIDInUse, a name another
  // container holds with ErrNameInUse. When only the save fails, the
  // container stays recorded and the error is returned.
  virtual base::Result<Container> Create(const std::string& id,
                                         const std::vector<std::string>& names,
                                         const std::string& image, const std::string& layer,
                                         const std::string& metadata) = 0;
  // Forgets the container, saves, then removes its directory with
  // everything in it.
  virtual base::Result<> Delete(const std::string& id) = 0;
  virtual bool Exists(const std::string& id) = 0;
  virtual base::Result<Container> Get(const std::string& id) = 0;
  virtual bool IsReadWrite() const = 0;
  // Rereads "containers.json" as the image catalogue's Load does; a name on
  // two records stays with the later one and the catalogue is saved at
  // once.
  virtual base::Result<> Load() = 0;
  // ErrCatalogueNotLoaded when the last load failed; every write is then
  // refused. A store operation that writes to several catalogues asks each
  // first.
  virtual base::Result<> CheckLoaded() const = 0;
  virtual void Lock() = 0;
  virtual base::Result<std::string> Lookup(const std::string& id) = 0;
  virtual base::Result<std::string> Metadata(const std::string& id) = 0;
  virtual base::Result<bool> Modified() = 0;
  virtual base::Result<> Save() = 0;
  // Writes the item's file atomically, then records its size and key;
  // saves only when either changed.
  virtual base::Result<> SetBigData(const std::string& id, const std::string& key,
                                    std::string_view data) = 0;
  virtual base::Result<> SetFlag(const std::string& id, const std::string& flag,
                                 const base::Json& value) = 0;
  virtual base::Result<> SetMetadata(const std::string& id, const std::string& metadata) = 0;
  // Gives the container exactly `names`, taking each from any container
  // that held it.
  virtual base::Result<> SetNames(const std::string& id, const std::vector<std::string>& names) = 0;
  virtual base::Result<> Touch() = 0;
  virtual bool TouchedSince(const base::Time& when) const = 0;
  virtual void Unlock() = 0;
  // Deletes every container; stops at the first failure.
  virtual base::Result<> Wipe() = 0;
};

// Opens the catalogue in `dir` (created with its parents, mode 0700), with
// its lock file "containers.lock", and loads it under the lock.
base::Result<std::unique_ptr<ContainerStore>> NewContainerStore(const std::string& dir);

}  // namespace storage
