#pragma once

// The machinery shared by the image and container catalogues: a list of
// records in one JSON file, indexes by ID, name, unique ID prefix and (for
// records with a LayerID) layer, and per-record data directories holding
// named data items. Callers hold the catalogue's lock for every call.

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/fd.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/temp.h"
#include "base/time.h"
#include "base/time_json.h"
#include "storage/errors.h"
#include "storage/internal/path.h"
#include "storage/lockfile.h"
#include "storage/pkg/ioutils/fswriters.h"
#include "storage/pkg/stringid/stringid.h"
#include "storage/pkg/system/mkdir.h"
#include "storage/pkg/truncindex/truncindex.h"

namespace storage::internal {

using Flags = std::map<std::string, base::Json>;

// Writes any JSON value the way the system writes a decoded one: object
// keys sorted, strings escaped like every other string.
void WriteAnyJson(base::JsonWriter& w, const base::Json& v);
// Writes the flag map; the caller leaves it out when empty.
void WriteFlags(base::JsonWriter& w, const Flags& flags);
// Reads an RFC 3339 "created" member; absent or null keeps the zero time.
base::Result<> ReadCreated(const base::Json& object, base::Time* out);

// The file name of a data item; see MakeBigDataBaseName in images.h.
std::string BigDataBaseName(std::string_view key);

template <typename R>
concept HasLayerID = requires(const R& r) { r.LayerID; };

template <typename R>
class Catalogue {
 public:
  // `file_name` is the catalogue file in `dir`; `not_known` the error of a
  // failed lookup; `duplicate_names`, when set, the error of a read-only
  // load that finds one name on two records; `save_context` the context of a
  // refused Save (see CheckWritable).
  Catalogue(std::string dir, std::string_view file_name, std::unique_ptr<Locker> lock,
            const base::Sentinel& not_known, const base::Sentinel* duplicate_names,
            std::string save_context)
      : dir_(std::move(dir)),
        path_(JoinPath(dir_, file_name)),
        lock_(std::move(lock)),
        not_known_(not_known),
        duplicate_names_(duplicate_names),
        save_context_(std::move(save_context)),
        idindex_(pkg::truncindex::NewTruncIndex({})) {}

  Locker& lock() { return *lock_; }
  const Locker& lock() const { return *lock_; }
  const std::string& path() const { return path_; }
  bool read_only() const { return !lock_->IsReadWrite(); }

  // Refuses a write: ErrReadOnlyStore under `context` (a format with one
  // "{}" for the quoted catalogue path) on a read-only catalogue, and
  // ErrCatalogueNotLoaded after a failed load.
  base::Result<> CheckWritable(std::string_view context) const {
    if (read_only()) {
      return base::Error::From(ErrReadOnlyStore)
          .Wrap(fmt::format(fmt::runtime(context), base::Quote(path_)));
    }
    return CheckLoaded();
  }

  // ErrCatalogueNotLoaded after a failed load.
  base::Result<> CheckLoaded() const {
    if (load_error_) {
      return base::Error::From(ErrCatalogueNotLoaded)
          .Wrapf("{} could not be loaded ({})", base::Quote(path_), load_error_->Message());
    }
    return base::Ok();
  }

  // Rereads the catalogue file, replacing the records and every index. A
  // missing file is an empty catalogue. A file that cannot be read or
  // decoded fails the load and leaves the records as they were; writes are
  // refused until a later load succeeds, so that the file's records are not
  // lost. When a name had to be taken from an earlier record, a read-write
  // catalogue saves at once and a read-only one fails with
  // `duplicate_names` (if set), unchanged.
  base::Result<> Load() {
    std::string content;
    if (auto r = base::ReadFile(path_); r.ok()) {
      content = std::move(*r);
    } else if (!r.error().IsNotExist()) {
      load_error_ = r.error();
      return r.error();
    }
    std::vector<std::unique_ptr<R>> records;
    if (auto r = Decode(content, &records); !r.ok()) {
      load_error_ = r.error();
      return r.error();
    }
    Index index;
    std::vector<std::string> ids;
    ids.reserve(records.size());
    bool taken = false;
    for (auto& rec : records) {
      R* p = rec.get();
      index.byid[p->ID] = p;
      ids.push_back(p->ID);
      for (const std::string& name : p->Names) {  // RemoveName edits only earlier records
        auto it = index.byname.find(name);
        if (it != index.byname.end() && it->second != p) {
          RemoveName(it->second, name);
          taken = true;
        }
        index.byname[name] = p;
      }
      if constexpr (HasLayerID<R>) {
        if (!p->LayerID.empty()) index.bylayer[p->LayerID] = p;
      }
    }
    if (taken && read_only() && duplicate_names_ != nullptr) {
      return base::Error::From(*duplicate_names_);
    }
    records_ = std::move(records);
    index_ = std::move(index);
    idindex_ = pkg::truncindex::NewTruncIndex(ids);
    load_error_.reset();
    if (!read_only()) {
      // A writer killed before its rename leaves its temporary file; every
      // writer of the file holds the lock that this load runs under.
      const std::string file = path_.substr(dir_.size() + 1);
      if (auto r = pkg::ioutils::RemoveStaleTempFiles(
              dir_, [&file](std::string_view target) { return target == file; });
          !r) {
        base::log::Warnf("removing temporary files in {}: {}", base::Quote(dir_),
                         r.error().Message());
      }
    }
    if (taken) return Save();
    return base::Ok();
  }

  // Writes the whole catalogue and renews the change token once the write
  // was attempted.
  base::Result<> Save() {
    TRY(CheckWritable(save_context_));
    TRY(pkg::system::MkdirAll(DirName(path_), 0700));
    base::JsonWriter w;
    w.BeginArray();
    for (const auto& rec : records_) w.Value(*rec);
    w.EndArray();
    std::string text = TRY(w.Finish());
    base::Result<> r = pkg::ioutils::AtomicWriteFile(path_, text, 0600);
    (void)lock_->Touch();  // other processes must reload, whatever the outcome
    return r;
  }

  // Finds a record by ID, name, layer ID (when records have one), then
  // unique ID prefix; null when nothing matches.
  R* Find(std::string_view id) const {
    std::string key(id);
    if (auto it = index_.byid.find(key); it != index_.byid.end()) return it->second;
    if (auto it = index_.byname.find(key); it != index_.byname.end()) return it->second;
    if constexpr (HasLayerID<R>) {
      if (auto it = index_.bylayer.find(key); it != index_.bylayer.end()) return it->second;
    }
    if (auto full = idindex_->Get(key); full.ok()) {
      if (auto it = index_.byid.find(*full); it != index_.byid.end()) return it->second;
    }
    return nullptr;
  }

  base::Result<R*> Must(std::string_view id) const {
    R* r = Find(id);
    if (r == nullptr) return base::Error::From(not_known_);
    return r;
  }

  std::vector<R> Records() const {
    std::vector<R> out;
    out.reserve(records_.size());
    for (const auto& r : records_) out.push_back(*r);
    return out;
  }

  // Adds a new record, drawing an ID when it has none, and saves. The record
  // stays when the save fails.
  base::Result<R> Add(R rec, std::string_view context) {
    TRY(CheckWritable(context));
    if (rec.ID.empty()) {
      do {
        rec.ID = pkg::stringid::GenerateRandomID();
      } while (index_.byid.contains(rec.ID));
    }
    if (!IsPathElement(rec.ID)) {
      return base::Error::From(ErrInvalidID).Wrapf("invalid ID {}", base::Quote(rec.ID));
    }
    if (index_.byid.contains(rec.ID)) return base::Error::From(ErrIDInUse);
    for (const std::string& name : rec.Names) {
      if (index_.byname.contains(name)) return base::Error::From(ErrNameInUse);
    }
    records_.push_back(std::make_unique<R>(std::move(rec)));
    R* p = records_.back().get();
    (void)idindex_->Add(p->ID);  // a refused ID only loses prefix lookups
    index_.byid[p->ID] = p;
    if constexpr (HasLayerID<R>) {
      if (!p->LayerID.empty()) index_.bylayer[p->LayerID] = p;
    }
    for (const std::string& name : p->Names) index_.byname[name] = p;
    R copy = *p;
    TRY(Save());
    return copy;
  }

  base::Result<> Delete(std::string_view id, std::string_view context) {
    TRY(CheckWritable(context));
    R* p = TRY(Must(id));
    std::string full = p->ID;
    Unindex(p);
    records_.erase(std::find_if(records_.begin(), records_.end(),
                                [p](const auto& r) { return r.get() == p; }));
    TRY(Save());
    // A record read from a hostile file may carry an ID like ".." whose
    // "data directory" is not the record's; nothing of ours lives there.
    if (!IsPathElement(full)) return base::Ok();
    return base::RemoveAll(DataDir(full));
  }

  base::Result<> Wipe(std::string_view context) {
    TRY(CheckWritable(context));
    std::vector<std::string> ids;
    for (const auto& r : records_) ids.push_back(r->ID);
    for (const std::string& id : ids) TRY(Delete(id, context));
    return base::Ok();
  }

  base::Result<> SetNames(std::string_view id, const std::vector<std::string>& names,
                          std::string_view context) {
    TRY(CheckWritable(context));
    R* p = TRY(Must(id));
    for (const std::string& name : p->Names) {
      if (auto it = index_.byname.find(name); it != index_.byname.end() && it->second == p) {
        index_.byname.erase(it);
      }
    }
    for (const std::string& name : names) {
      if (auto it = index_.byname.find(name); it != index_.byname.end() && it->second != p) {
        RemoveName(it->second, name);
      }
      index_.byname[name] = p;
    }
    p->Names = names;
    return Save();
  }

  base::Result<> SetMetadata(std::string_view id, std::string metadata, std::string_view context) {
    TRY(CheckWritable(context));
    R* p = TRY(Must(id));
    p->Metadata = std::move(metadata);
    return Save();
  }

  base::Result<> SetFlag(std::string_view id, const std::string& flag, base::Json value,
                         std::string_view context) {
    TRY(CheckWritable(context));
    R* p = TRY(Must(id));
    p->Flags[flag] = std::move(value);
    return Save();
  }

  base::Result<> ClearFlag(std::string_view id, const std::string& flag,
                           std::string_view context) {
    TRY(CheckWritable(context));
    R* p = TRY(Must(id));
    p->Flags.erase(flag);
    return Save();
  }

  // Stores a data item; saves the catalogue only when the key is new or its
  // size changed.
  base::Result<> SetBigData(std::string_view id, std::string_view key, std::string_view data,
                            std::string_view context) {
    TRY(CheckWritable(context));
    R* p = TRY(Must(id));
    TRY(CheckDataDir(p->ID));
    TRY(pkg::system::MkdirAll(DataDir(p->ID), 0700));
    TRY(pkg::ioutils::AtomicWriteFile(DataPath(p->ID, key), data, 0600));
    bool save = false;
    std::string k(key);
    auto size = static_cast<int64_t>(data.size());
    if (auto it = p->BigDataSizes.find(k); it == p->BigDataSizes.end() || it->second != size) {
      p->BigDataSizes[k] = size;
      save = true;
    }
    if (std::find(p->BigDataNames.begin(), p->BigDataNames.end(), k) == p->BigDataNames.end()) {
      p->BigDataNames.push_back(k);
      save = true;
    }
    if (save) return Save();
    return base::Ok();
  }

  base::Result<std::string> BigData(std::string_view id, std::string_view key) const {
    R* p = TRY(Must(id));
    TRY(CheckDataDir(p->ID));
    return base::ReadFile(DataPath(p->ID, key));
  }

  base::Result<int64_t> BigDataSize(std::string_view id, std::string_view key) const {
    R* p = TRY(Must(id));
    auto it = p->BigDataSizes.find(std::string(key));
    if (it == p->BigDataSizes.end()) return base::Error::From(ErrSizeNotKnown);
    return it->second;
  }

  std::string DataDir(std::string_view id) const { return JoinPath(dir_, id); }
  std::string DataPath(std::string_view id, std::string_view key) const {
    return JoinPath(DataDir(id), BigDataBaseName(key));
  }

 private:
  struct Index {
    std::unordered_map<std::string, R*> byid;
    std::unordered_map<std::string, R*> byname;
    std::unordered_map<std::string, R*> bylayer;  // records with a LayerID only
  };

  static std::string DirName(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
  }

  static void RemoveName(R* r, const std::string& name) {
    std::erase(r->Names, name);
  }

  static base::Result<> CheckDataDir(const std::string& id) {
    if (IsPathElement(id)) return base::Ok();
    return base::Error::From(ErrInvalidID).Wrapf("invalid ID {}", base::Quote(id));
  }

  base::Result<> Decode(std::string_view content, std::vector<std::unique_ptr<R>>* out) const {
    if (content.empty()) return base::Ok();
    auto parsed = base::ParseJson(content);
    if (!parsed.ok()) return parsed.error().Wrapf("error decoding {}", base::Quote(path_));
    const base::Json& v = *parsed;
    if (v.is_null()) return base::Ok();
    if (!v.is_array()) {
      return base::Error::Format("error decoding {}: not a list of records", base::Quote(path_));
    }
    for (const base::Json& e : v) {
      if (!e.is_object()) {
        return base::Error::Format("error decoding {}: a record is not an object",
                                   base::Quote(path_));
      }
      auto rec = std::make_unique<R>();
      if (auto r = base::ReadJsonValue(e, rec.get()); !r.ok()) {
        return r.error().Wrapf("error decoding {}", base::Quote(path_));
      }
      out->push_back(std::move(rec));
    }
    return base::Ok();
  }

  void Unindex(R* p) {
    if (auto it = index_.byid.find(p->ID); it != index_.byid.end() && it->second == p) {
      index_.byid.erase(it);
    }
    (void)idindex_->Delete(p->ID);
    for (const std::string& name : p->Names) {
      if (auto it = index_.byname.find(name); it != index_.byname.end() && it->second == p) {
        index_.byname.erase(it);
      }
    }
    if constexpr (HasLayerID<R>) {
      if (auto it = index_.bylayer.find(p->LayerID); it != index_.bylayer.end() && it->second == p) {
        index_.bylayer.erase(it);
      }
    }
  }

  std::string dir_;
  std::string path_;
  std::unique_ptr<Locker> lock_;
  const base::Sentinel& not_known_;
  const base::Sentinel* duplicate_names_;
  std::string save_context_;
  std::vector<std::unique_ptr<R>> records_;
  Index index_;
  std::unique_ptr<pkg::truncindex::TruncIndex> idindex_;
  std::optional<base::Error> load_error_;
};

}  // namespace storage::internal
