/*
 * Implements the image catalogue as a thin layer over internal::Catalogue<Image>: it supplies the
 * JSON form of an image, the file names, the error values and the refusal text of each write, and
 * passes lookup, storage and saving on. One class serves read-write and read-only stores; the lock
 * it is given decides which it is. Opening takes the lock, loads and unlocks again; from then on
 * the caller brackets its calls with Lock and Unlock.
 */
#include "storage/images.h"

#include "base/time_json.h"
#include "storage/internal/catalogue.h"
#include "storage/internal/path.h"
#include "storage/lockfile.h"
#include "storage/pkg/system/mkdir.h"

namespace storage {

// The order of the calls is the order of the keys in the file. "layer" and "created" are written
// even when empty or zero, so a bare image still has "layer":"" and a "created" of
// 0001-01-01T00:00:00Z.
void WriteJson(base::JsonWriter& w, const Image& image) {
  w.BeginObject();
  w.Field("id", image.ID);
  w.OmitEmpty("names", image.Names);
  w.Field("layer", image.TopLayer);
  w.OmitEmpty("metadata", image.Metadata);
  w.OmitEmpty("big-data-names", image.BigDataNames);
  w.OmitEmpty("big-data-sizes", image.BigDataSizes);
  w.Field("created", image.Created);
  // Key() has to be followed by a value, so the empty map is ruled out before the key is written.
  if (!image.Flags.empty()) {
    w.Key("flags");
    internal::WriteFlags(w, image.Flags);
  }
  w.EndObject();
}

// Stops at the first field that does not decode, so `image` may be half filled after an error. An
// absent field is no error: in a fresh Image it stays empty or zero.
base::Result<> ReadJson(const base::Json& v, Image* image) {
  TRY(base::ReadField(v, "id", &image->ID));
  TRY(base::ReadField(v, "names", &image->Names));
  TRY(base::ReadField(v, "layer", &image->TopLayer));
  TRY(base::ReadField(v, "metadata", &image->Metadata));
  TRY(base::ReadField(v, "big-data-names", &image->BigDataNames));
  TRY(base::ReadField(v, "big-data-sizes", &image->BigDataSizes));
  TRY(internal::ReadCreated(v, &image->Created));
  TRY(base::ReadField(v, "flags", &image->Flags));
  return base::Ok();
}

std::string MakeBigDataBaseName(std::string_view key) { return internal::BigDataBaseName(key); }

std::vector<std::string> StringSliceWithoutValue(const std::vector<std::string>& list,
                                                 std::string_view value) {
  std::vector<std::string> out;
  for (const std::string& s : list) {
    if (s != value) out.push_back(s);
  }
  return out;
}

namespace {

class ImageStoreImpl final : public ImageStore {
 public:
  // The {} in this text and in those of the writes below becomes the quoted path of "images.json".
  ImageStoreImpl(std::string dir, std::unique_ptr<Locker> lock)
      : c_(std::move(dir), "images.json", std::move(lock), ErrImageNotKnown,
           &ErrDuplicateImageNames, "not allowed to modify the image store at {}") {}

  base::Result<std::string> BigData(const std::string& id, const std::string& key) override {
    return c_.BigData(id, key);
  }
  base::Result<std::vector<std::string>> BigDataNames(const std::string& id) override {
    // Must() gives a pointer to the record or fails with ErrImageNotKnown. The pointer stays
    // inside this class; callers get a copy, which later changes to the catalogue do not reach.
    Image* im = TRY(c_.Must(id));
    return im->BigDataNames;
  }
  base::Result<int64_t> BigDataSize(const std::string& id, const std::string& key) override {
    return c_.BigDataSize(id, key);
  }
  bool Exists(const std::string& id) override { return c_.Find(id) != nullptr; }
  base::Result<Image> Get(const std::string& id) override {
    Image* im = TRY(c_.Must(id));
    return *im;
  }
  base::Result<std::vector<Image>> Images() override { return c_.Records(); }
  bool IsReadWrite() const override { return c_.lock().IsReadWrite(); }
  base::Result<> Load() override { return c_.Load(); }
  base::Result<> CheckLoaded() const override { return c_.CheckLoaded(); }
  void Lock() override { c_.lock().Lock(); }
  // Whatever form the argument has, the ID comes from the record found, so a prefix such as "1111"
  // comes back as the full ID.
  base::Result<std::string> Lookup(const std::string& id) override {
    Image* im = TRY(c_.Must(id));
    return im->ID;
  }
  base::Result<std::string> Metadata(const std::string& id) override {
    Image* im = TRY(c_.Must(id));
    return im->Metadata;
  }
  // Asks the lock file only. A true answer does not reload anything; the caller has to call Load()
  // itself.
  base::Result<bool> Modified() override { return c_.lock().Modified(); }
  base::Result<> Touch() override { return c_.lock().Touch(); }
  bool TouchedSince(const base::Time& when) const override {
    return c_.lock().TouchedSince(when);
  }
  void Unlock() override { c_.lock().Unlock(); }

  base::Result<> ClearFlag(const std::string& id, const std::string& flag) override {
    return c_.ClearFlag(id, flag, "not allowed to clear flags on images at {}");
  }
  base::Result<Image> Create(const std::string& id, const std::vector<std::string>& names,
                             const std::string& layer, const std::string& metadata,
                             const base::Time& created) override {
    Image im;
    im.ID = id;
    im.Names = names;
    im.TopLayer = layer;
    im.Metadata = metadata;
    // Only a zero time is replaced. A given one is stored unconverted and keeps its own offset,
    // such as +05:30.
    im.Created = created.IsZero() ? base::Time::Now().UTC() : created;
    // Nothing is checked here: Add() refuses read-only stores, bad or held IDs and held names, and
    // returns the image as recorded, with the drawn ID when `id` was empty.
    return c_.Add(std::move(im), "not allowed to create new images at {}");
  }
  base::Result<> Delete(const std::string& id) override {
    return c_.Delete(id, "not allowed to delete images at {}");
  }
  base::Result<> Save() override { return c_.Save(); }
  base::Result<> SetBigData(const std::string& id, const std::string& key,
                            std::string_view data) override {
    return c_.SetBigData(id, key, data,
                         "not allowed to save data items associated with images at {}");
  }
  base::Result<> SetFlag(const std::string& id, const std::string& flag,
                         const base::Json& value) override {
    return c_.SetFlag(id, flag, value, "not allowed to set flags on images at {}");
  }
  base::Result<> SetMetadata(const std::string& id, const std::string& metadata) override {
    return c_.SetMetadata(id, metadata, "not allowed to modify image metadata at {}");
  }
  base::Result<> SetNames(const std::string& id, const std::vector<std::string>& names) override {
    return c_.SetNames(id, names, "not allowed to change image name assignments at {}");
  }
  base::Result<> Wipe() override { return c_.Wipe("not allowed to delete images at {}"); }

 private:
  internal::Catalogue<Image> c_;
};

base::Result<std::unique_ptr<ImageStoreImpl>> Open(const std::string& dir, bool read_write) {
  // The directory must be there before its lock file can be made. A read-only open creates
  // nothing, so a missing directory ends it with ENOENT at the lock file.
  if (read_write) TRY(pkg::system::MkdirAll(dir, 0700));
  std::string lock_path = internal::JoinPath(dir, "images.lock");
  // The lock alone carries the mode: the store is not told `read_write`, and IsReadWrite() answers
  // from the lock.
  std::unique_ptr<Locker> lock =
      TRY(read_write ? GetLockfile(lock_path) : GetROLockfile(lock_path));
  auto store = std::make_unique<ImageStoreImpl>(dir, std::move(lock));
  store->Lock();
  // Take in the current token, so that the first operation after opening
  // does not read the file a second time.
  (void)store->Modified();
  // The result is held back until after Unlock(); a TRY on this line would return with the store
  // still locked.
  base::Result<> loaded = store->Load();
  store->Unlock();
  // A failed load destroys the store, so every store handed out has loaded successfully at least
  // once.
  TRY(std::move(loaded));
  return store;
}

}  // namespace

base::Result<std::unique_ptr<ImageStore>> NewImageStore(const std::string& dir) {
  return TRY(Open(dir, true));
}

// Only the pointer type is narrower. The object still implements ImageStore, and a write reached
// through a cast is refused at run time.
base::Result<std::unique_ptr<ROImageStore>> NewROImageStore(const std::string& dir) {
  return TRY(Open(dir, false));
}

}  // namespace storage
