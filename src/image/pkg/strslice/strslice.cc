#include "image/pkg/strslice/strslice.h"

namespace image::pkg::strslice {

const std::vector<std::string>& StrSlice::values() const {
  static const std::vector<std::string>* const kNone = new std::vector<std::string>();
  return list ? *list : *kNone;
}

void WriteJson(base::JsonWriter& w, const StrSlice& v) { w.Value(v.list); }

base::Result<> UnmarshalJson(const base::Json& v, std::string_view field, StrSlice* out) {
  if (v.is_array()) {
    std::vector<std::string> list;
    list.reserve(v.size());
    bool all_strings = true;
    for (const base::Json& e : v) {
      if (e.is_null()) {  // as for any string, null leaves it empty
        list.emplace_back();
      } else if (e.is_string()) {
        list.push_back(e.get_ref<const std::string&>());
      } else {
        all_strings = false;
        break;
      }
    }
    if (all_strings) {
      out->list = std::move(list);
      return base::Ok();
    }
  }
  // Not a list of strings: the value must then be one string, and when it is
  // not, that attempt's error is the one reported.
  if (!v.is_string()) return base::JsonTypeMismatch(field, v, "string");
  out->list = std::vector<std::string>{v.get_ref<const std::string&>()};
  return base::Ok();
}

}  // namespace image::pkg::strslice
