#include "storage/pkg/tarsplit/entry.h"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json_writer.h"

namespace storage::pkg::tarsplit {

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
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += len;
  }
  return true;
}

void Entry::SetName(std::string_view n) {
  if (IsValidUtf8(n)) {
    name.assign(n);
    name_raw.clear();
  } else {
    name.clear();
    name_raw.assign(n);
  }
}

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

base::Result<Entry> DecodeEntry(std::string_view json) {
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
  auto integer = [&](const char* key, int64_t& out) -> base::Result<> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return base::Ok();
    if (!it->is_number_integer()) return bad(key);
    out = it->get<int64_t>();
    return base::Ok();
  };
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
  if (auto it = j.find("sparse"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return bad("sparse");
    int64_t end = 0, data = 0;
    for (const auto& r : *it) {
      if (!r.is_array() || r.size() != 2 || !r[0].is_number_integer() ||
          !r[1].is_number_integer()) {
        return bad("sparse");
      }
      tar::SparseEntry region{r[0].get<int64_t>(), r[1].get<int64_t>()};
      if (region.offset < end || region.length < 0 ||
          region.length > std::numeric_limits<int64_t>::max() - region.offset) {
        return base::Error::New("header record entry: invalid sparse regions");
      }
      end = region.offset + region.length;
      data += region.length;  // <= end, so no overflow
      e.sparse.push_back(region);
    }
    if (data != e.size) {
      return base::Error::Format("header record entry: sparse regions hold {} bytes, not {}", data,
                                 e.size);
    }
  }
  return e;
}

}  // namespace storage::pkg::tarsplit
