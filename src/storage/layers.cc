/*
 * Keeps a catalogue of layer records in memory and in two JSON files, one for the records and one
 * for their mounts, in step with a storage driver that holds the layers themselves. Load() decodes
 * the files, builds the ID, name and mount maps, and finishes creates and deletes that a killed
 * process left half done. Changing methods check that writing is allowed, edit the records and
 * write them through Save(). The digest and short-ID indexes wait until Index() is first called.
 * Load() and the operations run under the catalogue's lock, as Open() shows.
 */
#include "storage/layers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <unordered_set>

#include "base/json_writer.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/scope_guard.h"
#include "base/time_json.h"
#include "storage/errors.h"
#include "storage/internal/layer_store.h"
#include "storage/internal/path.h"
#include "storage/pkg/ioutils/fswriters.h"
#include "storage/pkg/stringid/stringid.h"
#include "storage/pkg/system/mkdir.h"

namespace storage {

using namespace std::string_view_literals;

// "layers.json" elements, keys in the record's order.
void WriteJson(base::JsonWriter& w, const Layer& l) {
  // The key order and the left-out empty fields have to match AppendLayerJson(), which writes the
  // same record by hand when it has no flags.
  w.BeginObject();
  w.Field("id", l.ID);
  w.OmitEmpty("names", l.Names);
  w.OmitEmpty("parent", l.Parent);
  w.OmitEmpty("metadata", l.Metadata);
  w.OmitEmpty("mountlabel", l.MountLabel);
  w.Field("created", l.Created);
  w.OmitEmpty("compressed-diff-digest", l.CompressedDigest);
  w.OmitEmpty("compressed-size", l.CompressedSize);
  w.OmitEmpty("diff-digest", l.UncompressedDigest);
  w.OmitEmpty("diff-size", l.UncompressedSize);
  w.OmitEmpty("compression", static_cast<int>(l.CompressionType));
  if (!l.Flags.empty()) {
    w.Key("flags");
    w.BeginObject();
    for (const auto& [k, v] : l.Flags) {
      w.Key(k);
      // Compact form; invalid UTF-8 inside a flag value is replaced, where the library's default
      // would throw.
      w.Raw(v.dump(-1, ' ', false, base::Json::error_handler_t::replace));
    }
    w.EndObject();
  }
  w.EndObject();
}

base::Result<> ReadJson(const base::Json& v, Layer* l) {
  TRY(base::ReadField(v, "id", &l->ID));
  TRY(base::ReadField(v, "names", &l->Names));
  TRY(base::ReadField(v, "parent", &l->Parent));
  TRY(base::ReadField(v, "metadata", &l->Metadata));
  TRY(base::ReadField(v, "mountlabel", &l->MountLabel));
  TRY(base::ReadField(v, "created", &l->Created));
  TRY(base::ReadField(v, "compressed-diff-digest", &l->CompressedDigest));
  TRY(base::ReadField(v, "compressed-size", &l->CompressedSize));
  TRY(base::ReadField(v, "diff-digest", &l->UncompressedDigest));
  TRY(base::ReadField(v, "diff-size", &l->UncompressedSize));
  int compression = static_cast<int>(l->CompressionType);
  TRY(base::ReadField(v, "compression", &compression));
  l->CompressionType = static_cast<pkg::archive::Compression>(compression);
  TRY(base::ReadField(v, "flags", &l->Flags));
  return base::Ok();
}

namespace {

// One element of "mountpoints.json".
struct MountPoint {
  std::string ID;
  std::string Path;
  int Count = 0;
};

void WriteJson(base::JsonWriter& w, const MountPoint& m) {
  w.BeginObject();
  w.Field("id", m.ID);
  w.Field("path", m.Path);
  w.Field("count", m.Count);
  w.EndObject();
}

base::Result<> ReadJson(const base::Json& v, MountPoint* m) {
  TRY(base::ReadField(v, "id", &m->ID));
  TRY(base::ReadField(v, "path", &m->Path));
  TRY(base::ReadField(v, "count", &m->Count));
  return base::Ok();
}

// Decodes "layers.json" as this catalogue writes it, without building a
// document first: a large catalogue loads several times faster. It accepts
// only plain forms (ASCII strings, integers, the record's own keys spelled
// exactly, shallow values) and gives up on anything else, which then goes
// through the general lenient reader, so both give the same records. Where
// it accepts, it follows that reader's rules: a key given twice takes its
// last value, and null leaves a field as a fresh record has it.
class FastLayersDecoder {
 public:
  explicit FastLayersDecoder(std::string_view s) : s_(s) {}

  // The records, each in its own allocation as the catalogue keeps them.
  std::optional<std::vector<std::unique_ptr<internal::StoredLayer>>> Decode() {
    std::vector<std::unique_ptr<internal::StoredLayer>> out;
    // A catalogue's record is a few hundred bytes.
    out.reserve(s_.size() / 256 + 1);
    // Empty text fails here too, which is why Load() checks for it before it turns to the general
    // reader.
    if (!Lit('[')) return std::nullopt;
    if (Lit(']')) return End() ? std::optional(std::move(out)) : std::nullopt;
    do {
      Layer& l = *out.emplace_back(std::make_unique<internal::StoredLayer>());
      if (!Record(l)) return std::nullopt;
    } while (Lit(','));
    if (!Lit(']') || !End()) return std::nullopt;
    return out;
  }

 private:
  void Ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) {
      ++i_;
    }
  }
  // Consumes c after any white space. On a mismatch only the white space is consumed, so callers
  // can try one literal after another.
  bool Lit(char c) {
    Ws();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool End() {
    Ws();
    return i_ == s_.size();
  }
  bool Null() {
    Ws();
    if (s_.substr(i_, 4) != "null") return false;
    i_ += 4;
    return true;
  }

  // Reads one quoted string into out. Unescaped runs are copied whole: start marks the beginning
  // of the run, and an escape flushes it, adds its one character and begins a new run. For a\nb
  // the pieces are a, the newline and b. On failure out may hold part of the text, which is
  // dropped because the whole decode is then given up.
  bool String(std::string& out) {
    if (!Lit('"')) return false;
    out.clear();
    size_t start = i_;
    for (;;) {
      // Skips eight bytes at a time while the whole word passes; a word that fails, or a tail
      // shorter than eight, is examined byte by byte below. memcpy avoids an unaligned read.
      while (i_ + 8 <= s_.size()) {
        uint64_t x;
        std::memcpy(&x, s_.data() + i_, 8);
        if (!base::AllSafeJsonAscii(x, /*escape_html=*/false)) break;
        i_ += 8;
      }
      if (i_ >= s_.size()) return false;
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') break;
      if (c < 0x20 || c >= 0x80) return false;
      if (c != '\\') {
        ++i_;
        continue;
      }
      out.append(s_.substr(start, i_ - start));
      if (++i_ >= s_.size()) return false;
      switch (s_[i_]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        default: return false;  // \u and anything stranger
      }
      start = ++i_;
    }
    out.append(s_.substr(start, i_ - start));
    ++i_;
    return true;
  }

  // Reads an integer that fits T. A fraction or exponent, a leading zero such as 01, a lone minus
  // and a value out of range are refused, so the general reader decides about them.
  template <typename T>
  bool Int(T& out) {
    Ws();
    size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    if (i_ == start || (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) ||
        !IsJsonNumber(s_.substr(start, i_ - start))) {
      return false;
    }
    auto [p, ec] = std::from_chars(s_.data() + start, s_.data() + i_, out);
    return ec == std::errc() && p == s_.data() + i_;
  }

  bool StringList(std::vector<std::string>& out) {
    if (Null()) {
      out.clear();
      return true;
    }
    if (!Lit('[')) return false;
    out.clear();
    if (Lit(']')) return true;
    do {
      if (!String(out.emplace_back())) return false;
    } while (Lit(','));
    return Lit(']');
  }

  // Skips one value of any kind; gives up on strings it cannot read, on
  // numbers the general reader refuses, and on values nested deeper than
  // kMaxSkipDepth, which the general reader (with its own limit) decides.
  bool Skip(int depth = 0) {
    Ws();
    if (i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '"') return String(scratch_);
    if (c == '{' || c == '[') {
      // The outermost value has depth 0, so 64 nested brackets pass and a 65th is refused.
      if (depth >= kMaxSkipDepth) return false;
      char close = c == '{' ? '}' : ']';
      ++i_;
      if (Lit(close)) return true;
      do {
        if (c == '{' && (!String(scratch_) || !Lit(':'))) return false;
        if (!Skip(depth + 1)) return false;
      } while (Lit(','));
      return Lit(close);
    }
    size_t start = i_;
    while (i_ < s_.size() && std::string_view("-+.eE0123456789truefalsn").find(s_[i_]) !=
                                 std::string_view::npos) {
      ++i_;
    }
    std::string_view tok = s_.substr(start, i_ - start);
    if (tok == "true" || tok == "false" || tok == "null") return true;
    return IsJsonNumber(tok) && IsFinite(tok);
  }

  // The general reader refuses a number whose value as a double is
  // infinite (an integer too long for 64 bits is read as a double).
  static bool IsFinite(std::string_view tok) {
    // strtod needs a terminating NUL, which a view into the middle of the text lacks. "1e999"
    // overflows to infinity and is refused.
    const std::string t(tok);
    return std::isfinite(std::strtod(t.c_str(), nullptr));
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  static bool IsJsonNumber(std::string_view t) {
    // Walks the grammar above from left to right and accepts only if that uses up the whole token.
    // "01" takes the zero and stops after 1 of 2 characters; "1e" fails for lack of digits.
    size_t i = 0;
    auto digits = [&] {
      size_t from = i;
      while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
      return i > from;
    };
    if (i < t.size() && t[i] == '-') ++i;
    if (i < t.size() && t[i] == '0') {
      ++i;
    } else if (!digits()) {
      return false;
    }
    if (i < t.size() && t[i] == '.') {
      ++i;
      if (!digits()) return false;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
      ++i;
      if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
      if (!digits()) return false;
    }
    return i == t.size();
  }

  bool Text(std::string& out) {
    if (Null()) {
      out.clear();
      return true;
    }
    return String(out);
  }

  template <typename T>
  bool NullOrInt(T& out) {
    if (Null()) {
      out = 0;
      return true;
    }
    return Int(out);
  }

  // Fills a fresh record from one object. The first value that cannot be read in plain form ends
  // the whole decode, since a half-read record cannot be handed on; {} is accepted and gives a
  // default record.
  bool Record(Layer& l) {
    if (!Lit('{')) return false;
    if (Lit('}')) return true;
    std::string key;
    do {
      if (!String(key) || !Lit(':')) return false;
      // Compared as views: each comparison then starts with the lengths.
      const std::string_view k = key;
      bool ok;
      if (k == "id"sv) {
        ok = Text(l.ID);
      } else if (k == "names"sv) {
        ok = StringList(l.Names);
      } else if (k == "parent"sv) {
        ok = Text(l.Parent);
      } else if (k == "metadata"sv) {
        ok = Text(l.Metadata);
      } else if (k == "mountlabel"sv) {
        ok = Text(l.MountLabel);
      } else if (k == "created"sv) {
        ok = Created(l.Created);
      } else if (k == "compressed-diff-digest"sv) {
        ok = Text(l.CompressedDigest);
      } else if (k == "compressed-size"sv) {
        ok = NullOrInt(l.CompressedSize);
      } else if (k == "diff-digest"sv) {
        ok = Text(l.UncompressedDigest);
      } else if (k == "diff-size"sv) {
        ok = NullOrInt(l.UncompressedSize);
      } else if (k == "compression"sv) {
        int c = 0;
        ok = NullOrInt(c);
        if (ok) l.CompressionType = static_cast<pkg::archive::Compression>(c);
      } else if (k == "flags"sv) {
        ok = Flags(l.Flags);
      } else if (KnownIgnoringCase(key)) {
        return false;  // the general reader's case rules decide
      } else {
        ok = Skip();
      }
      if (!ok) return false;
    } while (Lit(','));
    return Lit('}');
  }

  bool Created(base::Time& t) {
    if (Null()) {
      t = base::Time();
      return true;
    }
    if (!String(scratch_)) return false;
    auto parsed = base::Time::ParseRFC3339(scratch_);
    if (!parsed) return false;
    t = *parsed;
    return true;
  }

  // Flag values may be anything; the general reader reads the object.
  bool Flags(std::map<std::string, base::Json>& flags) {
    flags.clear();
    if (Null()) return true;
    Ws();
    // Skip() serves to find where the object ends; that slice alone is then parsed into a
    // document.
    size_t start = i_;
    if (i_ >= s_.size() || s_[i_] != '{' || !Skip()) return false;
    auto v = base::ParseJson(s_.substr(start, i_ - start));
    return v && base::ReadJsonValue(*v, &flags, "flags").ok();
  }

  // Tells whether key is one of the record's keys in another case. "ID" matches "id", so Record()
  // gives up on it; keys in exact case were taken by the branches before.
  static bool KnownIgnoringCase(std::string_view key) {
    static constexpr std::string_view kKeys[] = {
        "id",          "names",       "parent",     "metadata",        "mountlabel",
        "created",     "compressed-diff-digest",    "compressed-size", "diff-digest",
        "diff-size",   "compression", "flags"};
    for (auto k : kKeys) {
      if (k.size() == key.size() &&
          std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
            return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
          })) {
        return true;
      }
    }
    return false;
  }

  // Far below the general reader's nesting limit, so that a value skipped
  // here is one that reader accepts, and the recursion stays shallow.
  static constexpr int kMaxSkipDepth = 64;

  std::string_view s_;
  size_t i_ = 0;
  std::string scratch_;
};

// A file's content; a missing file reads as empty.
base::Result<std::string> ReadOptionalFile(const std::string& path) {
  auto r = base::ReadFile(path);
  if (!r && r.error().IsNotExist()) return std::string();
  return r;
}

// "/a/b.json" gives "/a", "/b.json" gives "/" and "b.json" gives ".", so Save() has a directory to
// create.
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A missing flag, a false one and a value of another type, such as the string "true", all count as
// not set.
bool IsTrue(const std::map<std::string, base::Json>& flags, const char* flag) {
  auto it = flags.find(flag);
  return it != flags.end() && it->second.is_boolean() && it->second.get<bool>();
}

void DropFromList(std::unordered_map<std::string, std::vector<std::string>>& m,
                  const std::string& digest, const std::string& id) {
  if (digest.empty()) return;
  auto it = m.find(digest);
  if (it == m.end()) return;
  auto& ids = it->second;
  ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
  if (ids.empty()) m.erase(it);
}

}  // namespace

namespace internal {

// Identifies a file's present version by device, inode, size and two times. A failed stat gives
// the default stamp; Save() tests for size >= 0 before it relies on a comparison.
FileStamp FileStamp::Of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return {.dev = st.st_dev,
          .ino = st.st_ino,
          .size = st.st_size,
          .mtime = st.st_mtim,
          .ctime = st.st_ctim};
}

bool FileStamp::operator==(const FileStamp& o) const {
  auto same = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  return dev == o.dev && ino == o.ino && size == o.size && same(mtime, o.mtime) &&
         same(ctime, o.ctime);
}

std::optional<std::vector<Layer>> DecodeLayersFast(std::string_view text) {
  auto owned = FastLayersDecoder(text).Decode();
  if (!owned) return std::nullopt;
  std::vector<Layer> out;
  out.reserve(owned->size());
  for (auto& l : *owned) out.push_back(std::move(*l));
  return out;
}

// Both errors, from the writer and for the year, come before the first append, so a failed call
// leaves out as it was. Without flags the record is written directly, with the key order and
// omissions of WriteJson().
base::Result<> AppendLayerJson(std::string& out, const Layer& l) {
  if (!l.Flags.empty()) {
    // Rare, and flag values are any JSON: the general writer takes them.
    base::JsonWriter w;
    w.Value(l);
    out += TRY(w.Release());
    return base::Ok();
  }
  const int64_t year = l.Created.ToCivil().year;
  if (year < 0 || year > 9999) {
    return base::Error::New("Time.MarshalJSON: year outside of range [0,9999]");
  }
  // Each key string brings its own leading comma; that works because "id" is always written first.
  auto text = [&](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    out += key;
    base::AppendJsonString(out, v);
  };
  // Zero is left out like an empty text. The longest int64_t takes 20 characters, minus sign
  // included, so buf always suffices.
  auto number = [&](std::string_view key, int64_t v) {
    if (v == 0) return;
    out += key;
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
  };
  out += R"({"id":)";
  base::AppendJsonString(out, l.ID);
  if (!l.Names.empty()) {
    out += R"(,"names":[)";
    for (size_t i = 0; i < l.Names.size(); ++i) {
      if (i > 0) out += ',';
      base::AppendJsonString(out, l.Names[i]);
    }
    out += ']';
  }
  text(R"(,"parent":)", l.Parent);
  text(R"(,"metadata":)", l.Metadata);
  text(R"(,"mountlabel":)", l.MountLabel);
  out += R"(,"created":)";
  base::AppendJsonString(out, l.Created.FormatRFC3339Nano());
  text(R"(,"compressed-diff-digest":)", l.CompressedDigest);
  number(R"(,"compressed-size":)", l.CompressedSize);
  text(R"(,"diff-digest":)", l.UncompressedDigest);
  number(R"(,"diff-size":)", l.UncompressedSize);
  number(R"(,"compression":)", static_cast<int>(l.CompressionType));
  out += '}';
  return base::Ok();
}

base::Result<std::vector<Layer>> DecodeLayersGeneral(std::string_view text) {
  std::vector<Layer> records;
  TRY(base::FromJson(text, &records));
  return records;
}

// Starts as an empty catalogue with indexes that match it; records come with Load(), which Open()
// runs under the lock.
layerStore::layerStore(std::unique_ptr<Locker> lockfile, std::string rundir, std::string layerdir,
                       drivers::Driver& driver)
    : lockfile_(std::move(lockfile)),
      rundir_(std::move(rundir)),
      layerdir_(std::move(layerdir)),
      driver_(driver),
      idindex_(pkg::truncindex::NewTruncIndex({})) {
  indexed_.store(true, std::memory_order_relaxed);  // of no records yet
}

std::string layerStore::LayersPath() const { return JoinPath(layerdir_, "layers.json"); }
std::string layerStore::MountsPath() const { return JoinPath(rundir_, "mountpoints.json"); }
std::string layerStore::TarSplitPath(const std::string& id) const {
  return JoinPath(layerdir_, id + kTarSplitSuffix);
}
std::string layerStore::CreatingPath(const std::string& id) const {
  return JoinPath(layerdir_, id + kCreatingSuffix);
}

// Leaves a file that names the layer about to be made, so that a later Load() can remove what a
// killed create left in the driver. Returns false when no marker can be made, and Put() then saves
// a flagged record first. Call it only for an ID without a record: an existing marker makes it
// remove the driver's layer of that ID.
bool layerStore::MarkCreating(const std::string& id) {
  const std::string path = CreatingPath(id);
  // A second name of the lock file: no inode to allocate, which on a file
  // system that has just freed some costs more than the name.
  if (::link(lockfile_->File().c_str(), path.c_str()) == 0) return true;
  if (errno != EEXIST) return false;
  // Every create holds the lock, and no record has this ID: the marker is
  // a killed create's, and so is whatever the driver has of the layer.
  if (auto r = RemoveFromDriver(id); !r) {
    base::log::Debugf("removing layer {} of a killed create: {}", base::Quote(id),
                      r.error().Message());
  }
  ::unlink(TarSplitPath(id).c_str());
  return true;
}

// Has the directory cleared of stale temporary files and, in the same pass, collects the IDs from
// marker names. Markers are not removed here, since FinishKilledCreates() still has to compare
// them with the loaded records.
std::vector<std::string> layerStore::SweepLayerDir() {
  std::vector<std::string> marked;
  auto r = pkg::ioutils::RemoveStaleTempFiles(
      layerdir_,
      [](std::string_view t) { return t == "layers.json" || t.ends_with(kTarSplitSuffix); },
      [&](std::string_view name) {
        if (!name.ends_with(kCreatingSuffix)) return;
        // Only names a create could have made: the ID goes to the driver.
        std::string_view id = name.substr(0, name.size() - strlen(kCreatingSuffix));
        if (IsPathElement(id)) marked.emplace_back(id);
      });
  if (!r) {
    base::log::Warnf("removing temporary files in {}: {}", base::Quote(layerdir_),
                     r.error().Message());
  }
  return marked;
}

// Runs after Load() has put the new byid_ in place. A marker whose ID has a record means the
// create was saved and only the marker's removal was cut off, so the layer stays and just the
// marker goes. Otherwise the driver's layer and the tar-split file go first and the marker last,
// so another kill in between is picked up by the next load.
void layerStore::FinishKilledCreates(const std::vector<std::string>& marked) {
  for (const std::string& id : marked) {
    if (!byid_.contains(id)) {
      base::log::Infof("removing layer {} of a killed create", base::Quote(id));
      if (auto r = RemoveFromDriver(id); !r) {
        // The marker stays for the next load to try again.
        base::log::Warnf("removing layer {} of a killed create: {}", base::Quote(id),
                         r.error().Message());
        continue;
      }
      ::unlink(TarSplitPath(id).c_str());
    }
    ::unlink(CreatingPath(id).c_str());
  }
}

// Called first by the methods that change the catalogue. context is a format string with one {}
// for the path. A catalogue whose records could not be decoded is refused too, or a save would
// replace a file that was never taken in.
base::Result<> layerStore::CheckWritable(std::string_view context,
                                         const std::string& path) const {
  if (!IsReadWrite()) {
    return base::Error::From(ErrReadOnlyStore)
        .Wrap(fmt::format(fmt::runtime(context), base::Quote(path)));
  }
  return CheckLoaded();
}

base::Result<> layerStore::CheckLoaded() const {
  if (load_failed_) {
    return base::Error::From(ErrCatalogueNotLoaded)
        .Wrapf("{} could not be loaded", base::Quote(LayersPath()));
  }
  return base::Ok();
}

// Tries the full ID, then a name, then a shortened ID, so an exact match wins over a prefix. The
// pointer refers to the catalogue's own record and is good until that record is forgotten or
// Load() replaces the list; null means no match.
Layer* layerStore::Find(const std::string& id) {
  if (auto it = byid_.find(id); it != byid_.end()) return it->second;
  if (auto it = byname_.find(id); it != byname_.end()) return it->second;
  if (id.empty()) return nullptr;
  Index();
  auto full = idindex_->Get(id);
  if (!full) return nullptr;
  auto it = byid_.find(*full);
  return it == byid_.end() ? nullptr : it->second;
}

base::Result<Layer*> layerStore::FindOrFail(const std::string& id) {
  Layer* l = Find(id);
  if (l == nullptr) return base::Error::From(ErrLayerNotKnown);
  return l;
}

base::Result<Layer> layerStore::Get(const std::string& id) { return *TRY(FindOrFail(id)); }

base::Result<std::string> layerStore::Lookup(const std::string& name) {
  return TRY(FindOrFail(name))->ID;
}

base::Result<std::string> layerStore::Metadata(const std::string& id) {
  return TRY(FindOrFail(id))->Metadata;
}

// -1 stands for an unknown size: without a digest of the uncompressed content, the stored size is
// not reported.
base::Result<int64_t> layerStore::Size(const std::string& id) {
  Layer* l = TRY(FindOrFail(id));
  if (l->UncompressedDigest.empty()) return int64_t{-1};
  return l->UncompressedSize;
}

// Builds the short-ID and digest indexes once per load. Readers may arrive here together: the
// first check is lock-free, index_mu_ lets one thread build, and the second check sends the others
// away. The acquire load pairs with the release store at the end, so a thread that sees true also
// sees the finished indexes.
void layerStore::Index() {
  if (indexed_.load(std::memory_order_acquire)) return;
  std::lock_guard hold(index_mu_);
  if (indexed_.load(std::memory_order_relaxed)) return;
  auto idindex = pkg::truncindex::NewTruncIndex({});
  std::unordered_map<std::string, std::vector<std::string>> bycompressed, byuncompressed;
  bycompressed.reserve(layers_.size());
  byuncompressed.reserve(layers_.size());
  for (const auto& l : layers_) {
    (void)idindex->Add(l->ID);  // repeated or unusable IDs are left out
    if (!l->CompressedDigest.empty()) bycompressed[l->CompressedDigest].push_back(l->ID);
    if (!l->UncompressedDigest.empty()) byuncompressed[l->UncompressedDigest].push_back(l->ID);
  }
  idindex_ = std::move(idindex);
  bycompressedsum_ = std::move(bycompressed);
  byuncompressedsum_ = std::move(byuncompressed);
  indexed_.store(true, std::memory_order_release);
}

base::Result<std::vector<Layer>> layerStore::Layers() {
  std::vector<Layer> out;
  out.reserve(layers_.size());
  for (const auto& l : layers_) out.push_back(*l);
  return out;
}

namespace {
// Copies out the layers listed for one digest, in the order of that list. An unknown digest gives
// an empty result; an ID without a record gives an error, as index and catalogue no longer agree.
base::Result<std::vector<Layer>> ByDigest(
    const std::unordered_map<std::string, std::vector<std::string>>& m,
    const std::unordered_map<std::string_view, Layer*>& byid, const std::string& d) {
  std::vector<Layer> out;
  auto it = m.find(d);
  if (it == m.end()) return out;
  for (const auto& id : it->second) {
    auto l = byid.find(id);
    if (l == byid.end()) return base::Error::From(ErrLayerNotKnown);
    out.push_back(*l->second);
  }
  return out;
}
}  // namespace

base::Result<std::vector<Layer>> layerStore::LayersByCompressedDigest(const std::string& d) {
  Index();
  return ByDigest(bycompressedsum_, byid_, d);
}

base::Result<std::vector<Layer>> layerStore::LayersByUncompressedDigest(const std::string& d) {
  Index();
  return ByDigest(byuncompressedsum_, byid_, d);
}

// Reads both files into local containers first and replaces the members only when both are
// decoded, so a decode failure leaves the earlier records in place. It also sets load_failed_,
// which blocks writing until a later load succeeds. A writable catalogue then goes on to clean up
// after killed processes and may save.
base::Result<> layerStore::Load() {
  mounts_written_.reset();
  std::string text = TRY(ReadOptionalFile(LayersPath()));
  layers_json_size_ = text.size();
  std::vector<std::unique_ptr<StoredLayer>> layers;
  if (auto fast = FastLayersDecoder(text).Decode(); fast) {
    layers = std::move(*fast);
  } else if (!text.empty()) {
    auto r = DecodeLayersGeneral(text);
    if (!r) {
      load_failed_ = true;
      return r.error().Wrapf("error decoding {}", base::Quote(LayersPath()));
    }
    layers.reserve(r->size());
    for (auto& l : *r) layers.push_back(std::make_unique<StoredLayer>(std::move(l)));
  }
  const size_t count = layers.size();
  std::unordered_map<std::string_view, Layer*> byid;
  std::unordered_map<std::string, Layer*> byname, bymount;
  byid.reserve(count);
  byname.reserve(count);
  bool names_fixed = false;
  // A name belongs to one layer. If two records claim "x", the later one in the file keeps it and
  // the earlier loses it from Names; the repaired list is saved further down.
  for (auto& layer : layers) {
    Layer* l = layer.get();
    // The key views the ID of the record it maps to; a repeated ID takes
    // the entry over, key included.
    byid.erase(l->ID);
    byid.emplace(l->ID, l);
    for (const auto& name : l->Names) {
      auto [it, fresh] = byname.try_emplace(name, l);
      if (!fresh && it->second != l) {
        auto& theirs = it->second->Names;
        theirs.erase(std::remove(theirs.begin(), theirs.end(), name), theirs.end());
        Changed(it->second);
        names_fixed = true;
        it->second = l;
      }
    }
  }
  // A read-only catalogue cannot write the repair back, so the conflict is an error there.
  if (names_fixed && !IsReadWrite()) {
    load_failed_ = true;
    return base::Error::From(ErrDuplicateLayerNames);
  }

  std::string mounts_text = TRY(ReadOptionalFile(MountsPath()));
  const FileStamp mounts_stamp = FileStamp::Of(MountsPath());
  if (!mounts_text.empty()) {
    std::vector<MountPoint> mounts;
    auto r = base::FromJson(mounts_text, &mounts);
    if (!r) {
      load_failed_ = true;
      return r.error().Wrapf("error decoding {}", base::Quote(MountsPath()));
    }
    for (const auto& m : mounts) {
      if (m.Path.empty()) continue;
      auto it = byid.find(m.ID);
      if (it == byid.end()) continue;
      it->second->MountPoint = m.Path;
      it->second->MountCount = m.Count;
      bymount[m.Path] = it->second;
    }
  }

  // The records sit in their own allocations, so the pointers in the maps and the ID views used as
  // keys stay valid while the containers are moved.
  layers_ = std::move(layers);
  byid_ = std::move(byid);
  byname_ = std::move(byname);
  bymount_ = std::move(bymount);
  // Dropped, not rebuilt: idindex_ stays null until Index() runs, so code that uses it calls
  // Index() first or checks indexed_, as the record step in Put() does.
  idindex_.reset();
  bycompressedsum_.clear();
  byuncompressedsum_.clear();
  indexed_.store(false, std::memory_order_release);
  load_failed_ = false;
  // The text is remembered only if the file's size equals what was read; otherwise Save() writes
  // the file anew.
  if (mounts_stamp.size == static_cast<off_t>(mounts_text.size())) {
    mounts_written_ = std::move(mounts_text);
    mounts_stamp_ = mounts_stamp;
  }

  if (!IsReadWrite()) return base::Ok();
  // Writers killed before their rename leave temporary files, creates
  // killed before their save their markers; every writer of these files
  // holds the lock that this load runs under.
  FinishKilledCreates(SweepLayerDir());
  if (auto r = pkg::ioutils::RemoveStaleTempFiles(
          rundir_, [](std::string_view t) { return t == "mountpoints.json"; });
      !r) {
    base::log::Warnf("removing temporary files in {}: {}", base::Quote(rundir_),
                     r.error().Message());
  }
  std::vector<std::string> incomplete;
  for (const auto& l : layers_) {
    if (IsTrue(l->Flags, kIncompleteFlag)) incomplete.push_back(l->ID);
  }
  std::optional<base::Error> delete_err;
  for (const auto& id : incomplete) {
    base::log::Infof("removing incomplete layer {}", base::Quote(id));
    if (auto r = Delete(id); !r) {
      delete_err = r.error();
      break;
    }
  }
  if (names_fixed || !incomplete.empty()) {
    // Delete saved after each layer already; this save covers the names.
    TRY(Save());
  }
  if (delete_err) return *delete_err;
  return base::Ok();
}

// Writes the records file, then the mounts file, each through AtomicWriteFile(). A record's JSON
// text is kept in l.json and reused while it is not empty, so a change to a field stored in
// layers.json must be followed by Changed(), or the old text would be written. Mount fields are
// not part of that text.
base::Result<> layerStore::Save() {
  TRY(CheckWritable("not allowed to modify the layer store at {}", LayersPath()));
  const std::string layers_path = LayersPath();
  const std::string mounts_path = MountsPath();
  TRY(pkg::system::MkdirAll(DirOf(layers_path), 0700));
  std::string& layers_json = save_buffer_;
  layers_json.clear();
  // Room for the last size plus an eighth plus 4096 bytes: after 80,000 bytes that is 94,096, so
  // adding a few layers needs no regrowth.
  layers_json.reserve(layers_json_size_ + layers_json_size_ / 8 + 4096);
  layers_json += '[';
  for (size_t i = 0; i < layers_.size(); ++i) {
    StoredLayer& l = *layers_[i];
    if (l.json.empty()) {
      // Kept only once whole: a failed record must not be taken as written.
      std::string json;
      TRY(AppendLayerJson(json, l));
      l.json = std::move(json);
    }
    if (i > 0) layers_json += ',';
    layers_json += l.json;
  }
  layers_json += ']';
  layers_json_size_ = layers_json.size();

  TRY(pkg::system::MkdirAll(DirOf(mounts_path), 0700));
  base::JsonWriter mw;
  mw.BeginArray();
  for (const auto& l : layers_) {
    if (!l->MountPoint.empty() && l->MountCount > 0) {
      mw.Value(MountPoint{.ID = l->ID, .Path = l->MountPoint, .Count = l->MountCount});
    }
  }
  mw.EndArray();
  std::string mounts_json = TRY(mw.Release());

  TRY(pkg::ioutils::AtomicWriteFile(layers_path, layers_json, 0600));
  // Placed after the first write and run on every way out from here: layers.json has changed by
  // now, so other processes need to see a new token even if the mounts file fails. If the first
  // write fails, the token is not touched.
  base::ScopeGuard touch([this] {
    if (auto r = lockfile_->Touch(); !r) {
      base::log::Debugf("renewing the change token of {}: {}", base::Quote(lockfile_->File()),
                        r.error().Message());
    }
  });
  // Most saves change no mount. Rewriting the same bytes over the file this
  // catalogue wrote last would only cost another flush; any other writer's
  // rename shows as a new stamp.
  if (mounts_written_ && *mounts_written_ == mounts_json) {
    const FileStamp now = FileStamp::Of(mounts_path);
    if (now.size >= 0 && now == mounts_stamp_) return base::Ok();
  }
  // Cleared before the write, so a failure half-way leaves no claim about what the file holds.
  mounts_written_.reset();
  TRY(pkg::ioutils::AtomicWriteFile(mounts_path, mounts_json, 0600));
  mounts_stamp_ = FileStamp::Of(mounts_path);
  if (mounts_stamp_.size == static_cast<off_t>(mounts_json.size())) {
    mounts_written_ = std::move(mounts_json);
  }
  return base::Ok();
}

base::Result<Layer> layerStore::Create(const std::string& id, const std::string& parent,
                                       const std::vector<std::string>& names,
                                       const std::string& mount_label,
                                       const drivers::StorageOptions& options, bool writeable) {
  return CreateWithFlags(id, parent, names, mount_label, options, writeable, {});
}

base::Result<Layer> layerStore::CreateWithFlags(const std::string& id, const std::string& parent,
                                                const std::vector<std::string>& names,
                                                const std::string& mount_label,
                                                const drivers::StorageOptions& options,
                                                bool writeable,
                                                const std::map<std::string, base::Json>& flags) {
  PutResult r = TRY(Put(id, parent, names, mount_label, options, writeable, flags, nullptr));
  return std::move(r.layer);
}

// Removes the record from the maps and indexes, then destroys it by erasing it from layers_. The
// order matters: byid_ keys are views into the record's ID, and layer dangles after the erase,
// which is why id is copied first. Entries for names, mount path and ID are dropped only when they
// point to this record, since another may have taken them over. It does not save.
void layerStore::Forget(const Layer* layer, bool remove_from_driver) {
  const std::string id = layer->ID;
  for (const auto& name : layer->Names) {
    auto it = byname_.find(name);
    if (it != byname_.end() && it->second == layer) byname_.erase(it);
  }
  if (!layer->MountPoint.empty()) {
    auto it = bymount_.find(layer->MountPoint);
    if (it != bymount_.end() && it->second == layer) bymount_.erase(it);
  }
  // Built first: where IDs repeat, a build once this record is gone would
  // not hold what upkeep from the start holds.
  Index();
  DropFromList(bycompressedsum_, layer->CompressedDigest, id);
  DropFromList(byuncompressedsum_, layer->UncompressedDigest, id);
  if (auto it = byid_.find(id); it != byid_.end() && it->second == layer) byid_.erase(it);
  (void)idindex_->Delete(id);
  layers_.erase(std::remove_if(layers_.begin(), layers_.end(),
                               [layer](const auto& p) { return p.get() == layer; }),
                layers_.end());
  if (remove_from_driver) {
    (void)RemoveFromDriver(id);
    // An apply may have written the header record already; left behind, it
    // would be taken for the record of a later layer with the same ID.
    ::unlink(TarSplitPath(id).c_str());
  }
}

// Makes a layer in the driver and the catalogue, and applies diff when one is given. ID and names
// are checked before the driver is touched. Without diff the usual order is marker, driver,
// record, save, marker removed; with it, flagged record saved, driver, content, flag cleared,
// saved again. An empty id gets a random one; a taken ID or name is refused.
base::Result<PutResult> layerStore::Put(const std::string& id, const std::string& parent,
                                        const std::vector<std::string>& names,
                                        const std::string& mount_label,
                                        const drivers::StorageOptions& options, bool writeable,
                                        const std::map<std::string, base::Json>& flags,
                                        base::io::Reader* diff) {
  TRY(CheckWritable("not allowed to create new layers at {}", LayersPath()));
  TRY(pkg::system::MkdirAll(rundir_, 0700));
  TRY(pkg::system::MkdirAll(layerdir_, 0700));
  // parent may be a name or a short ID; the full ID is what gets stored, and a parent unknown here
  // is passed on as given.
  std::string parent_id = parent;
  if (!parent.empty()) {
    if (Layer* p = Find(parent); p != nullptr) parent_id = p->ID;
  }
  std::string new_id = id;
  if (new_id.empty()) {
    do {
      new_id = pkg::stringid::GenerateRandomID();
    } while (byid_.contains(new_id));
  }
  if (byid_.contains(new_id)) return base::Error::From(ErrIDInUse);
  for (const auto& name : names) {
    if (byname_.contains(name)) return base::Error::From(ErrNameInUse);
  }
  // The ID becomes a file name in the layer directory and in the driver's.
  if (!IsPathElement(new_id)) return base::Error::From(ErrInvalidID);

  // A process killed at any point must leave either nothing or something
  // the next load deletes with whatever the driver has made of the layer.
  // Without content, a marker stands for the record until its one save.
  // With content (or where no marker can be made), the record is saved
  // first, flagged incomplete, and loses the flag once the layer is whole.
  const bool marked = diff == nullptr && MarkCreating(new_id);
  // Runs on every return from here, and so after the final Save() and any Forget(). If the marker
  // went before the save, a kill in between would leave a driver layer that nothing points to.
  base::ScopeGuard unmark([&] {
    if (marked) ::unlink(CreatingPath(new_id).c_str());
  });
  Layer* layer = nullptr;
  // Adds the record to the list and maps in memory; nothing is written yet. Unless flagged is set,
  // a caller's own true incomplete flag is kept and any other value of it is dropped.
  auto record = [&](bool flagged) {
    auto owned = std::make_unique<StoredLayer>();
    layer = owned.get();
    layer->ID = new_id;
    layer->Parent = parent_id;
    layer->Names = names;
    layer->MountLabel = mount_label;
    layer->Created = base::Time::Now().UTC();
    layer->Flags = flags;
    if (flagged) {
      layer->Flags[kIncompleteFlag] = true;
    } else if (!IsTrue(flags, kIncompleteFlag)) {
      layer->Flags.erase(kIncompleteFlag);
    }
    layers_.push_back(std::move(owned));
    // Unbuilt indexes take the new record from the list when they are built.
    if (indexed_.load(std::memory_order_acquire)) (void)idindex_->Add(new_id);
    // Keyed by the record's own ID, not by new_id: the key is a view, and new_id ends with this
    // call.
    byid_.emplace(layer->ID, layer);
    for (const auto& name : names) byname_[name] = layer;
  };
  if (!marked) {
    record(true);
    if (auto r = Save(); !r) {
      Forget(layer, false);
      return r.error();
    }
  }

  auto created = writeable ? driver_.CreateReadWrite(new_id, parent_id, mount_label, options)
                           : driver_.Create(new_id, parent_id, mount_label, options);
  if (!created) {
    if (!marked) {
      Forget(layer, false);
      // Left in the file, the flagged record goes at the next load.
      (void)Save();
    }
    return created.error();
  }
  // Only now, with the driver's layer made, does the record appear; until here the marker spoke
  // for it.
  if (marked) record(false);

  int64_t size = -1;
  if (diff != nullptr) {
    auto applied = ApplyDiff(new_id, *diff);
    if (!applied) {
      if (auto r = Delete(new_id); !r) {
        base::log::Debugf("cleaning up layer {} after a failed apply: {}", base::Quote(new_id),
                          r.error().Message());
      }
      return applied.error();
    }
    size = *applied;
  }
  // A caller may create a layer that it finishes itself later.
  if (!marked && !IsTrue(flags, kIncompleteFlag)) {
    layer->Flags.erase(kIncompleteFlag);
    Changed(layer);
  }
  if (auto r = Save(); !r) {
    Forget(layer, true);
    return r.error();
  }
  return PutResult{.layer = *layer, .size = size};
}

// Counts mounts per layer: the driver is asked only when the count is 0, and later calls raise the
// count and return the stored path. Changed() is not needed, as the mount fields go to
// mountpoints.json only.
base::Result<std::string> layerStore::Mount(const std::string& id,
                                            const std::string& mount_label) {
  TRY(CheckWritable("not allowed to update mount locations for layers at {}", MountsPath()));
  Layer* l = TRY(FindOrFail(id));
  if (l->MountCount > 0) {
    l->MountCount++;
    TRY(Save());
    return l->MountPoint;
  }
  const std::string& label = mount_label.empty() ? l->MountLabel : mount_label;
  std::string path = TRY(driver_.Get(l->ID, label));
  if (path.empty()) return path;
  // A path can be left with count 0, because Load() takes both values as the file gives them.
  if (!l->MountPoint.empty()) bymount_.erase(l->MountPoint);
  // Stored cleaned, because Unmount() cleans its argument before it looks up a path: "/m/x/" finds
  // "/m/x".
  l->MountPoint = CleanPath(path);
  l->MountCount++;
  bymount_[l->MountPoint] = l;
  TRY(Save());
  return path;
}

// Accepts an ID, name or short ID and, failing these, a mount path. Two mounts need two calls: the
// first takes the count from 2 to 1, the second has the driver release the layer and clears the
// path.
base::Result<> layerStore::Unmount(const std::string& id) {
  TRY(CheckWritable("not allowed to update mount locations for layers at {}", MountsPath()));
  Layer* l = Find(id);
  if (l == nullptr) {
    auto it = bymount_.find(CleanPath(id));
    if (it == bymount_.end()) return base::Error::From(ErrLayerNotKnown);
    l = it->second;
  }
  if (l->MountCount > 1) {
    l->MountCount--;
  } else {
    // A mount that the driver says does not exist counts as released; any other error leaves count
    // and path as they were.
    if (auto r = driver_.Put(l->ID); !r && !r.error().IsNotExist()) return r.error();
    if (!l->MountPoint.empty()) bymount_.erase(l->MountPoint);
    l->MountCount = 0;
    l->MountPoint.clear();
  }
  return Save();
}

// Replaces the whole list. Put() refuses a name in use, but here it moves from the other layer to
// this one, so several records may change in one call, and each needs Changed().
base::Result<> layerStore::SetNames(const std::string& id, const std::vector<std::string>& names) {
  TRY(CheckWritable("not allowed to change layer name assignments at {}", LayersPath()));
  Layer* l = TRY(FindOrFail(id));
  for (const auto& name : l->Names) {
    auto it = byname_.find(name);
    if (it != byname_.end() && it->second == l) byname_.erase(it);
  }
  for (const auto& name : names) {
    auto it = byname_.find(name);
    if (it != byname_.end() && it->second != l) {
      auto& theirs = it->second->Names;
      theirs.erase(std::remove(theirs.begin(), theirs.end(), name), theirs.end());
      Changed(it->second);
    }
    byname_[name] = l;
  }
  l->Names = names;
  Changed(l);
  return Save();
}

base::Result<> layerStore::SetMetadata(const std::string& id, const std::string& metadata) {
  TRY(CheckWritable("not allowed to modify layer metadata at {}", LayersPath()));
  Layer* l = TRY(FindOrFail(id));
  l->Metadata = metadata;
  Changed(l);
  return Save();
}

base::Result<> layerStore::SetFlag(const std::string& id, const std::string& flag,
                                   const base::Json& value) {
  TRY(CheckWritable("not allowed to set flags on layers at {}", LayersPath()));
  Layer* l = TRY(FindOrFail(id));
  l->Flags[flag] = value;
  Changed(l);
  return Save();
}

base::Result<> layerStore::ClearFlag(const std::string& id, const std::string& flag) {
  TRY(CheckWritable("not allowed to clear flags on layers at {}", LayersPath()));
  Layer* l = TRY(FindOrFail(id));
  l->Flags.erase(flag);
  Changed(l);
  return Save();
}

// Treats a failed removal as done when the driver does not have the layer, so repeating a delete
// that was cut off succeeds.
base::Result<> layerStore::RemoveFromDriver(const std::string& id) {
  auto removed = driver_.Remove(id);
  // A layer whose record was saved before the driver made it may have
  // nothing to remove.
  if (!removed && !driver_.Exists(id)) return base::Ok();
  return removed;
}

// Unmounts, flags and saves, removes from the driver, then forgets and saves again. A layer
// mounted three times goes through Unmount() three times, each with its own save. If the flagging
// save or the driver's removal fails, a flag set here is put back as it was and the record stays.
base::Result<> layerStore::Delete(const std::string& id) {
  TRY(CheckWritable("not allowed to delete layers at {}", LayersPath()));
  Layer* l = TRY(FindOrFail(id));
  // Copied because id may be a name or a prefix, while the driver and the file names need the full
  // ID.
  const std::string full = l->ID;
  while (l->MountCount > 0) TRY(Unmount(full));
  // Flagged incomplete and saved before the driver removes anything, the
  // record outlives a kill half-way and the next load finishes the delete.
  const bool flagged = IsTrue(l->Flags, kIncompleteFlag);
  // Remembers a flag value that was present but not true, so that RestoreFlag() can tell it from
  // an absent one.
  std::optional<base::Json> old_flag;
  if (!flagged) {
    if (auto it = l->Flags.find(kIncompleteFlag); it != l->Flags.end()) old_flag = it->second;
    l->Flags[kIncompleteFlag] = true;
    Changed(l);
    if (auto r = Save(); !r) {
      RestoreFlag(l, old_flag);
      return r.error();
    }
  }
  if (auto r = RemoveFromDriver(full); !r) {
    if (!flagged) {
      RestoreFlag(l, old_flag);
      (void)Save();
    }
    return r.error();
  }
  ::unlink(TarSplitPath(full).c_str());
  Forget(l, false);
  return Save();
}

void layerStore::RestoreFlag(Layer* l, const std::optional<base::Json>& old) {
  if (old) {
    l->Flags[kIncompleteFlag] = *old;
  } else {
    l->Flags.erase(kIncompleteFlag);
  }
  Changed(l);
}

// Works from a copied list of IDs, as Delete() shrinks layers_. It stops at the first failure;
// layers deleted before that stay deleted.
base::Result<> layerStore::Wipe() {
  TRY(CheckWritable("not allowed to delete layers at {}", LayersPath()));
  std::vector<std::string> ids;
  for (const auto& l : layers_) ids.push_back(l->ID);
  for (const auto& id : ids) TRY(Delete(id));
  return base::Ok();
}

}  // namespace internal

namespace {

// Opens a catalogue as either interface. Directories are created only for a writable one. The lock
// is held across the load and released before the result is looked at, so a failure does not leave
// it taken; the store is then destroyed and just the error returned.
template <typename Store>
base::Result<std::unique_ptr<Store>> Open(const std::string& rundir, const std::string& layerdir,
                                          drivers::Driver& driver, bool rw) {
  if (rw) {
    TRY(pkg::system::MkdirAll(rundir, 0700));
    TRY(pkg::system::MkdirAll(layerdir, 0700));
  }
  const std::string lock_path = internal::JoinPath(layerdir, "layers.lock");
  std::unique_ptr<Locker> lock =
      rw ? TRY(GetLockfile(lock_path)) : TRY(GetROLockfile(lock_path));
  auto store = std::make_unique<internal::layerStore>(std::move(lock), rundir, layerdir, driver);
  store->Lock();
  // Take in the current token, so that the first operation after opening
  // does not read the catalogue a second time.
  (void)store->Modified();
  auto loaded = store->Load();
  store->Unlock();
  if (!loaded) return loaded.error();
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace

base::Result<std::unique_ptr<LayerStore>> NewLayerStore(const std::string& rundir,
                                                        const std::string& layerdir,
                                                        drivers::Driver& driver) {
  return Open<LayerStore>(rundir, layerdir, driver, true);
}

base::Result<std::unique_ptr<ROLayerStore>> NewROLayerStore(const std::string& rundir,
                                                            const std::string& layerdir,
                                                            drivers::Driver& driver) {
  return Open<ROLayerStore>(rundir, layerdir, driver, false);
}

}  // namespace storage
