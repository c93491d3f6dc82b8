/*
 * Turns header record entries into JSON objects and back. A JSON string has to be UTF-8, so
 * SetName sorts a member name into one of two fields, and the one for other bytes is written as
 * base64. DecodeEntry first tries a hand-written decoder for the form AppendEntryJson produces
 * and, when that gives up, parses the same text again from the start with the general reader,
 * which is the source of the error messages. A change to the form or its checks therefore has to
 * keep both decoders in agreement.
 */
#include "storage/pkg/tarsplit/entry.h"

#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json_writer.h"

namespace storage::pkg::tarsplit {

// The lead byte gives the sequence length and the top bits of the code point; each continuation
// byte adds six more. For C3 A9 that is 0x03, then 0x03 << 6 | 0x29 = 0xE9. Empty input is valid.
bool IsValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // C0 and C1 are left out because they could only spell values below 0x80 in two bytes, so the
    // check after the loop needs no case for length 2.
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3f);
    }
    // Refuses values spelled longer than needed, surrogates and values past the Unicode range: E0
    // 80 80 gives 0, ED A0 80 gives 0xD800 and F4 90 80 80 gives 0x110000.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += len;
  }
  return true;
}

// The field not chosen is cleared, so an entry that is named again does not keep its old name
// beside the new one.
void Entry::SetName(std::string_view n) {
  if (IsValidUtf8(n)) {
    name.assign(n);
    name_raw.clear();
  } else {
    name.clear();
    name_raw.assign(n);
  }
}

// Appends one object without a line break. Empty names, a zero size and an empty region list are
// left out, and the decoders then keep the defaults of Entry; type, payload and position are
// written in any case.
void AppendEntryJson(std::string& out, const Entry& e) {
  out += R"({"type":)";
  out += fmt::format_int(static_cast<int>(e.type)).c_str();
  if (!e.name.empty()) {
    out += R"(,"name":)";
    base::AppendJsonString(out, e.name);
  }
  if (!e.name_raw.empty()) {
    out += R"(,"name_raw":")";
    base::AppendBase64(out, e.name_raw);
    out += '"';
  }
  if (e.size != 0) {
    out += R"(,"size":)";
    out += fmt::format_int(e.size).c_str();
  }
  // Regions are offset and length pairs, such as [[69632,4096],[1998848,4096]]. The fast decoder
  // does not know this key, so such entries take the general path.
  if (!e.sparse.empty()) {
    out += R"(,"sparse":[)";
    for (size_t i = 0; i < e.sparse.size(); ++i) {
      if (i > 0) out += ',';
      out += '[';
      out += fmt::format_int(e.sparse[i].offset).c_str();
      out += ',';
      out += fmt::format_int(e.sparse[i].length).c_str();
      out += ']';
    }
    out += ']';
  }
  out += R"(,"payload":)";
  // An absent payload becomes null and an empty one becomes "", which keeps an empty final segment
  // apart from a file entry without content.
  if (e.payload) {
    out += '"';
    base::AppendBase64(out, *e.payload);
    out += '"';
  } else {
    out += "null";
  }
  out += R"(,"position":)";
  out += fmt::format_int(e.position).c_str();
  out += '}';
}

namespace {

// Decodes an entry in the form AppendEntryJson writes, without building a
// document: a rebuild decodes one entry per member and segment. It gives
// up (nullopt) on anything else (white space, other key orders are fine,
// but unknown or repeated keys, nulls other than the payload's, numbers
// that are not plain non-negative integers, \u escapes of surrogates,
// sparse regions), leaving the general reader to decide, so that both give
// the same entry or the general reader's error.
class FastEntryDecoder {
 public:
  explicit FastEntryDecoder(std::string_view s) : s_(s) {}

  std::optional<Entry> Decode() {
    Entry e;
    if (!Lit('{')) return std::nullopt;
    // One bit per key seen: after "type" and "size" it is 1 | 8 = 9, and a second "size" finds bit
    // 8 set and gives up.
    unsigned seen = 0;
    int64_t type = 0;
    std::string scratch;
    do {
      std::string_view key;
      if (!Key(key) || !Lit(':')) return std::nullopt;
      unsigned bit;
      bool ok;
      if (key == "type") {
        bit = 1;
        ok = Int(type);
      } else if (key == "name") {
        bit = 2;
        ok = String(e.name);
      } else if (key == "name_raw") {
        bit = 4;
        ok = Base64(e.name_raw, scratch);
      } else if (key == "size") {
        bit = 8;
        ok = Int(e.size);
      } else if (key == "payload") {
        bit = 16;
        if (s_.substr(i_, 4) == "null") {
          i_ += 4;
          e.payload.reset();
          ok = true;
        } else {
          ok = Base64(e.payload.emplace(), scratch);
        }
      } else if (key == "position") {
        bit = 32;
        ok = Int(e.position);
      } else {
        return std::nullopt;
      }
      if (!ok || (seen & bit) != 0) return std::nullopt;
      seen |= bit;
    } while (Lit(','));
    // Text after the closing brace, even a line break, sends the entry to the general reader.
    if (!Lit('}') || i_ != s_.size()) return std::nullopt;
    if ((seen & 1) == 0 ||
        (type != static_cast<int>(EntryType::kFile) && type != static_cast<int>(EntryType::kSegment))) {
      return std::nullopt;
    }
    e.type = static_cast<EntryType>(type);
    return e;
  }

 private:
  bool Lit(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  // A key: plain ASCII letters and underscores only.
  bool Key(std::string_view& out) {
    if (!Lit('"')) return false;
    size_t start = i_;
    while (i_ < s_.size() && (s_[i_] == '_' || (s_[i_] >= 'a' && s_[i_] <= 'z'))) ++i_;
    out = s_.substr(start, i_ - start);
    return Lit('"');
  }

  // A non-negative integer without leading zeros that fits in 63 bits.
  bool Int(int64_t& out) {
    size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    // At most 18 digits pass, and 999999999999999999 is below 2^63, so the sum below cannot
    // overflow. A minus sign leaves n at 0, which also gives up.
    size_t n = i_ - start;
    if (n == 0 || n > 18 || (n > 1 && s_[start] == '0')) return false;
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
    int64_t v = 0;
    for (size_t k = start; k < i_; ++k) v = v * 10 + (s_[k] - '0');
    out = v;
    return true;
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool String(std::string& out) {
    if (!Lit('"')) return false;
    out.clear();
    // Start of the current run of plain characters. Runs are copied whole when an escape or the
    // closing quote ends them: for a\nb that is "a", the line break, then "b".
    size_t start = i_;
    for (;;) {
      if (i_ >= s_.size()) return false;
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') break;
      if (c < 0x20) return false;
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
        case 'u': {
          if (i_ + 4 >= s_.size()) return false;
          uint32_t cp = 0;
          for (int k = 1; k <= 4; ++k) {
            int h = Hex(s_[i_ + k]);
            if (h < 0) return false;
            cp = cp << 4 | static_cast<uint32_t>(h);
          }
          if (cp >= 0xd800 && cp <= 0xdfff) return false;  // pairs: the general reader
          if (cp < 0x80) {
            out += static_cast<char>(cp);
          } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3f));
          } else {
            out += static_cast<char>(0xe0 | cp >> 12);
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
          }
          // Stops on the last digit; the increment after the switch steps past it, as it does for
          // the one-letter escapes.
          i_ += 4;
          break;
        }
        default:
          return false;
      }
      start = ++i_;
    }
    out.append(s_.substr(start, i_ - start));
    ++i_;
    // The general reader refuses text that is not UTF-8.
    return IsValidUtf8(out);
  }

  bool Base64(std::string& out, std::string& scratch) {
    if (!Lit('"')) return false;
    const size_t start = i_;
    // Segments are long: find the closing quote with memchr. An escape
    // before it is the general reader's to judge.
    const void* quote = std::memchr(s_.data() + start, '"', s_.size() - start);
    if (quote == nullptr) return false;
    const size_t end = static_cast<size_t>(static_cast<const char*>(quote) - s_.data());
    if (std::memchr(s_.data() + start, '\\', end - start) != nullptr) return false;
    i_ = end + 1;
    auto decoded = base::DecodeBase64(s_.substr(start, end - start));
    if (!decoded.ok()) return false;
    scratch = std::move(*decoded);
    out.swap(scratch);
    return true;
  }

  std::string_view s_;
  // Next unread character. A helper that fails may leave it partway through a value, so Decode
  // gives up at once instead of trying another reading.
  size_t i_ = 0;
};

}  // namespace

base::Result<Entry> DecodeEntry(std::string_view json) {
  if (auto e = FastEntryDecoder(json).Decode()) return std::move(*e);
  return DecodeEntryGeneral(json);
}

base::Result<Entry> DecodeEntryGeneral(std::string_view json) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& ex) {
    return base::Error::Format("error decoding header record entry: {}", ex.what());
  }
  if (!j.is_object()) return base::Error::New("header record entry is not a JSON object");

  auto bad = [](const char* key) {
    return base::Error::Format("header record entry: field {:?} has the wrong type", key);
  };
  // A missing or null field leaves the default in place. A number written as 1.0 is not an integer
  // here and is refused.
  auto integer = [&](const char* key, int64_t& out) -> base::Result<> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return base::Ok();
    if (!it->is_number_integer()) return bad(key);
    out = it->get<int64_t>();
    return base::Ok();
  };
  // The optional stays empty for a missing or null field, while "" fills it with an empty string.
  auto bytes = [&](const char* key, bool b64, std::optional<std::string>& out) -> base::Result<> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return base::Ok();
    if (!it->is_string()) return bad(key);
    const auto& s = it->get_ref<const std::string&>();
    if (b64) {
      out = TRY(base::DecodeBase64(s));
    } else {
      out = s;
    }
    return base::Ok();
  };

  Entry e;
  int64_t type = 0;
  TRY(integer("type", type));
  if (type != static_cast<int>(EntryType::kFile) && type != static_cast<int>(EntryType::kSegment)) {
    return base::Error::Format("header record entry: unknown type {}", type);
  }
  e.type = static_cast<EntryType>(type);
  std::optional<std::string> name, name_raw;
  TRY(bytes("name", false, name));
  TRY(bytes("name_raw", true, name_raw));
  e.name = name.value_or("");
  e.name_raw = name_raw.value_or("");
  TRY(integer("size", e.size));
  if (e.size < 0) return base::Error::Format("header record entry: negative size {}", e.size);
  TRY(bytes("payload", true, e.payload));
  TRY(integer("position", e.position));
  // Comes after "size", because the total of the regions is compared with it.
  if (auto it = j.find("sparse"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return bad("sparse");
    int64_t end = 0, data = 0;
    for (const auto& r : *it) {
      if (!r.is_array() || r.size() != 2 || !r[0].is_number_integer() ||
          !r[1].is_number_integer()) {
        return bad("sparse");
      }
      tar::SparseEntry region{r[0].get<int64_t>(), r[1].get<int64_t>()};
      // Regions must be in order and must not overlap, though they may touch: [0,512] followed by
      // [256,512] fails as 256 < 512. The offset is known to be non-negative by the time it is
      // subtracted, so the test for overflow cannot overflow itself.
      if (region.offset < end || region.length < 0 ||
          region.length > std::numeric_limits<int64_t>::max() - region.offset) {
        return base::Error::New("header record entry: invalid sparse regions");
      }
      end = region.offset + region.length;
      data += region.length;  // <= end, so no overflow
      e.sparse.push_back(region);
    }
    // The size of a sparse entry is its stored data: two regions of 4096 bytes need a size of
    // 8192, and an empty list needs 0.
    if (data != e.size) {
      return base::Error::Format("header record entry: sparse regions hold {} bytes, not {}", data,
                                 e.size);
    }
  }
  return e;
}

}  // namespace storage::pkg::tarsplit
