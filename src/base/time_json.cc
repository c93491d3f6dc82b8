/*
 * Converts times to and from JSON strings through the RFC 3339 functions of Time.
 */
#include "base/time_json.h"

namespace base {

void WriteJson(JsonWriter& w, const Time& t) {
  // The year is read in the time's own zone, as that is the one printed.
  int64_t year = t.ToCivil().year;
  if (year < 0 || year > 9999) {
    w.Fail(Error::New("Time.MarshalJSON: year outside of range [0,9999]"));
    w.Null();
    return;
  }
  w.String(t.FormatRFC3339Nano());
}

Result<> UnmarshalJson(const Json& v, std::string_view field, Time* out) {
  if (!v.is_string()) return JsonTypeMismatch(field, v, "time");
  *out = TRY(Time::ParseRFC3339(v.get_ref<const std::string&>()));
  return Ok();
}

}  // namespace base
