/*
 * Keeps the container records of one directory: a private class hands nearly every call to a
 * catalogue template, and a pair of JSON functions defines how a record looks on disk. The class
 * adds the refusal message for each kind of write and fills in new records; lookup, storage and
 * saving happen in the catalogue. The methods take no lock themselves, so callers bracket them
 * with Lock and Unlock. Opening a store creates the directory, obtains its lock file and loads the
 * records while holding the lock.
 */
#include "storage/containers.h"

#include "base/time_json.h"
#include "storage/internal/catalogue.h"
#include "storage/internal/path.h"
#include "storage/lockfile.h"
#include "storage/pkg/system/mkdir.h"

namespace storage {

// The order of the calls is the order of the keys in the saved file. Image, layer and created are
// written even when empty, so a container made from no image gets "image":"".
void WriteJson(base::JsonWriter& w, const Container& c) {
  w.BeginObject();
  w.Field("id", c.ID);
  w.OmitEmpty("names", c.Names);
  w.Field("image", c.ImageID);
  w.Field("layer", c.LayerID);
  w.OmitEmpty("metadata", c.Metadata);
  w.OmitEmpty("big-data-names", c.BigDataNames);
  w.OmitEmpty("big-data-sizes", c.BigDataSizes);
  w.Field("created", c.Created);
  // The key and its value are written by separate calls, so both sit behind the test; a key left
  // without a value would not be valid JSON.
  if (!c.Flags.empty()) {
    w.Key("flags");
    internal::WriteFlags(w, c.Flags);
  }
  w.EndObject();
}

// Stops at the first field that fails to read, which leaves the record partly filled; a caller has
// to discard it then. A key not named here is not taken over and so disappears from the file at
// the next save.
base::Result<> ReadJson(const base::Json& v, Container* c) {
  TRY(base::ReadField(v, "id", &c->ID));
  TRY(base::ReadField(v, "names", &c->Names));
  TRY(base::ReadField(v, "image", &c->ImageID));
  TRY(base::ReadField(v, "layer", &c->LayerID));
  TRY(base::ReadField(v, "metadata", &c->Metadata));
  TRY(base::ReadField(v, "big-data-names", &c->BigDataNames));
  TRY(base::ReadField(v, "big-data-sizes", &c->BigDataSizes));
  TRY(internal::ReadCreated(v, &c->Created));
  TRY(base::ReadField(v, "flags", &c->Flags));
  return base::Ok();
}

namespace {

// The container catalogue is always read-write, so the contexts below name
// only what a refusal after a failed load would say.
class ContainerStoreImpl final : public ContainerStore {
 public:
  ContainerStoreImpl(std::string dir, std::unique_ptr<Locker> lock)
      : c_(std::move(dir), "containers.json", std::move(lock), ErrContainerNotKnown, nullptr,
           "not allowed to modify the container store at {}") {}

  base::Result<std::string> BigData(const std::string& id, const std::string& key) override {
    return c_.BigData(id, key);
  }
  base::Result<std::vector<std::string>> BigDataNames(const std::string& id) override {
    // Must yields a pointer to the catalogue's own record, or returns early with the lookup error
    // through TRY. What goes back to the caller is a copy, which stays usable after Unlock.
    Container* c = TRY(c_.Must(id));
    return c->BigDataNames;
  }
  base::Result<int64_t> BigDataSize(const std::string& id, const std::string& key) override {
    return c_.BigDataSize(id, key);
  }
  base::Result<> ClearFlag(const std::string& id, const std::string& flag) override {
    return c_.ClearFlag(id, flag, "not allowed to clear flags on containers at {}");
  }
  base::Result<std::vector<Container>> Containers() override { return c_.Records(); }
  base::Result<Container> Create(const std::string& id, const std::vector<std::string>& names,
                                 const std::string& image, const std::string& layer,
                                 const std::string& metadata) override {
    // Data items and flags start empty. Choosing an ID for an empty one and refusing a held ID or
    // name are left to Add, which takes over the finished record.
    Container c;
    c.ID = id;
    c.Names = names;
    c.ImageID = image;
    c.LayerID = layer;
    c.Metadata = metadata;
    // Taken in UTC so that the saved time ends in "Z" whatever the time zone of the host.
    c.Created = base::Time::Now().UTC();
    return c_.Add(std::move(c), "not allowed to create new containers at {}");
  }
  base::Result<> Delete(const std::string& id) override {
    return c_.Delete(id, "not allowed to delete containers at {}");
  }
  // Uses Find, whose null result simply means no match, where the other lookups need an error to
  // hand on.
  bool Exists(const std::string& id) override { return c_.Find(id) != nullptr; }
  base::Result<Container> Get(const std::string& id) override {
    Container* c = TRY(c_.Must(id));
    return *c;
  }
  bool IsReadWrite() const override { return c_.lock().IsReadWrite(); }
  base::Result<> Load() override { return c_.Load(); }
  base::Result<> CheckLoaded() const override { return c_.CheckLoaded(); }
  // Takes the lock without rereading the file. To see what another process wrote, a caller asks
  // Modified after locking and calls Load when it gives true.
  void Lock() override { c_.lock().Lock(); }
  // Turns any accepted form of an ID, such as a name or a layer ID, into the full container ID.
  base::Result<std::string> Lookup(const std::string& id) override {
    Container* c = TRY(c_.Must(id));
    return c->ID;
  }
  base::Result<std::string> Metadata(const std::string& id) override {
    Container* c = TRY(c_.Must(id));
    return c->Metadata;
  }
  base::Result<bool> Modified() override { return c_.lock().Modified(); }
  base::Result<> Save() override { return c_.Save(); }
  base::Result<> SetBigData(const std::string& id, const std::string& key,
                            std::string_view data) override {
    return c_.SetBigData(id, key, data,
                         "not allowed to save data items associated with containers at {}");
  }
  base::Result<> SetFlag(const std::string& id, const std::string& flag,
                         const base::Json& value) override {
    return c_.SetFlag(id, flag, value, "not allowed to set flags on containers at {}");
  }
  base::Result<> SetMetadata(const std::string& id, const std::string& metadata) override {
    return c_.SetMetadata(id, metadata, "not allowed to modify container metadata at {}");
  }
  base::Result<> SetNames(const std::string& id, const std::vector<std::string>& names) override {
    return c_.SetNames(id, names, "not allowed to change container name assignments at {}");
  }
  base::Result<> Touch() override { return c_.lock().Touch(); }
  bool TouchedSince(const base::Time& when) const override {
    return c_.lock().TouchedSince(when);
  }
  void Unlock() override { c_.lock().Unlock(); }
  base::Result<> Wipe() override { return c_.Wipe("not allowed to delete containers at {}"); }

 private:
  internal::Catalogue<Container> c_;
};

}  // namespace

base::Result<std::unique_ptr<ContainerStore>> NewContainerStore(const std::string& dir) {
  // Has to come before the lock file, which lives inside this directory.
  TRY(pkg::system::MkdirAll(dir, 0700));
  std::unique_ptr<Locker> lock = TRY(GetLockfile(internal::JoinPath(dir, "containers.lock")));
  auto store = std::make_unique<ContainerStoreImpl>(dir, std::move(lock));
  store->Lock();
  // Take in the current token, so that the first operation after opening
  // does not read the file a second time.
  (void)store->Modified();
  // The result is kept and not checked with TRY at once, since an early return here would skip
  // Unlock and leave the catalogue locked after a failed load.
  base::Result<> loaded = store->Load();
  store->Unlock();
  TRY(std::move(loaded));
  return std::unique_ptr<ContainerStore>(std::move(store));
}

}  // namespace storage
