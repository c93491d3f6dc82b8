#pragma once

// Times in JSON records: an RFC 3339 string with nanoseconds, trailing zeros
// dropped ("2026-12-26T07:11:40.5Z"). The zero time is written like any
// other ("0001-01-01T00:00:00Z"); OmitEmpty never drops a time.

#include <string_view>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/time.h"

namespace base {

// Writes `t` as a string. A year outside 0..9999 has no RFC 3339 form: the
// writer records a fault and writes null.
void WriteJson(JsonWriter& w, const Time& t);

// Reads a time written by WriteJson (any RFC 3339 time); other kinds of
// value fail as a type mismatch naming `field`.
Result<> UnmarshalJson(const Json& v, std::string_view field, Time* out);

}  // namespace base
