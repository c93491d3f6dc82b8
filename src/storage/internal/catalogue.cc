#include "storage/internal/catalogue.h"

#include <algorithm>

#include "base/base64.h"

namespace storage::internal {

void WriteAnyJson(base::JsonWriter& w, const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::null:
    case base::Json::value_t::discarded:
      w.Null();
      break;
    case base::Json::value_t::boolean:
      w.Bool(v.get<bool>());
      break;
    case base::Json::value_t::number_integer:
      w.Int(v.get<int64_t>());
      break;
    case base::Json::value_t::number_unsigned:
      w.Uint(v.get<uint64_t>());
      break;
    case base::Json::value_t::number_float:
      w.Double(v.get<double>());
      break;
    case base::Json::value_t::string:
      w.String(v.get_ref<const std::string&>());
      break;
    case base::Json::value_t::binary:
      w.Fail(base::Error::New("Internal error: binary JSON value in a flag"));
      w.Null();
      break;
    case base::Json::value_t::array:
      w.BeginArray();
      for (const base::Json& e : v) WriteAnyJson(w, e);
      w.EndArray();
      break;
    case base::Json::value_t::object: {
      // Decoded objects are maps: their keys are written sorted.
      std::vector<std::pair<std::string_view, const base::Json*>> members;
      for (const auto& [k, e] : v.items()) members.emplace_back(k, &e);
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      w.BeginObject();
      for (const auto& [k, e] : members) {
        w.Key(k);
        WriteAnyJson(w, *e);
      }
      w.EndObject();
      break;
    }
  }
}

void WriteFlags(base::JsonWriter& w, const Flags& flags) {
  w.BeginObject();
  for (const auto& [k, v] : flags) {
    w.Key(k);
    WriteAnyJson(w, v);
  }
  w.EndObject();
}

base::Result<> ReadCreated(const base::Json& object, base::Time* out) {
  const base::Json* c = base::FindMember(object, "created");
  if (c == nullptr || c->is_null()) return base::Ok();
  return base::UnmarshalJson(*c, "created", out);
}

std::string BigDataBaseName(std::string_view key) {
  // "", "." and ".." would name the data directory or its parent, so they
  // take the encoded form too.
  bool plain = !key.empty() && key != "." && key != "..";
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.')) plain = false;
  }
  if (plain) return std::string(key);
  // The standard alphabet's "/" would make the name a path below a
  // directory "=" that is never made (and that the key "" names as a
  // file); "_" is outside that alphabet, so names stay distinct. Formatted:
  // GCC 12 warns of an overlapping copy in `"=" + text`, which cannot
  // overlap (GCC bug 105329).
  std::string encoded = base::EncodeBase64(key);
  std::replace(encoded.begin(), encoded.end(), '/', '_');
  return fmt::format("={}", encoded);
}

}  // namespace storage::internal
