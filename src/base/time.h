#pragma once

// Instants with nanoseconds and the zone offset they were read or made in,
// over the whole range of years the system's records use, the zero time
// 0001-01-01T00:00:00Z included (a 64-bit nanosecond clock cannot hold it).

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// A span of time in nanoseconds.
using Duration = int64_t;
inline constexpr Duration kNanosecond = 1;
inline constexpr Duration kMicrosecond = 1000 * kNanosecond;
inline constexpr Duration kMillisecond = 1000 * kMicrosecond;
inline constexpr Duration kSecond = 1000 * kMillisecond;
inline constexpr Duration kMinute = 60 * kSecond;
inline constexpr Duration kHour = 60 * kMinute;

// The system's form of a duration: "0s", "1.5µs", "150ms", "3.5s",
// "1m30s", "1h2m3.5s", "-2s"; fractions without trailing zeros.
std::string FormatDuration(Duration d);
// Parses the same forms: a sign, then one or more decimal numbers (with
// optional fraction) each followed by a unit, "ns", "us" (or "\u00b5s",
// "\u03bcs"), "ms", "s", "m" or "h", as in "300ms", "-1.5h" or "2h45m"; "0"
// alone needs no unit. Errors read `time: invalid duration "x"`,
// `time: missing unit in duration "1"` and
// `time: unknown unit "d" in duration "1d"`.
Result<Duration> ParseDuration(std::string_view s);

class Time {
 public:
  // The broken-down form of a time in its zone.
  struct Civil {
    int64_t year;
    int month;   // 1..12
    int day;     // 1..31
    int hour;    // 0..23
    int minute;  // 0..59
    int second;  // 0..59
    int nanosecond;
  };

  // The zero time, 0001-01-01T00:00:00Z.
  Time() = default;

  // The current time in the local zone.
  static Time Now();
  // The time `sec` seconds and `nsec` nanoseconds after 1970-01-01 UTC, in
  // UTC; `nsec` outside [0, 1e9) carries into the seconds.
  static Time Unix(int64_t sec, int64_t nsec = 0);
  // The time of a civil date and clock reading at `offset` seconds east of
  // UTC (UTC itself when 0). Values out of their range carry over, so that
  // month 13 is January of the next year.
  static Time Date(int64_t year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                   int64_t nanosecond = 0, int offset = 0);
  // Parses "2006-01-02T15:04:05Z", with an optional fraction of 1 to 9
  // digits and "Z" or a "+hh:mm"/"-hh:mm" offset. The time keeps the offset.
  static Result<Time> ParseRFC3339(std::string_view s);

  // Seconds since 1970-01-01 UTC (negative before) and the nanoseconds
  // within that second, in [0, 1e9).
  int64_t UnixSeconds() const { return sec_; }
  int Nanosecond() const { return nsec_; }
  // Nanoseconds since 1970-01-01 UTC, saturating outside years 1678..2262.
  int64_t UnixNano() const;

  // Seconds east of UTC of the time's zone.
  int offset() const { return offset_; }
  // Whether the zone is UTC itself ("Z" or made by UTC()/Unix()), as
  // opposed to a zone that happens to have offset 0.
  bool is_utc() const { return utc_; }

  // The same instant in UTC, in the local zone (TZ), or at a fixed offset.
  Time UTC() const;
  Time Local() const;
  Time In(int offset) const;

  // True for 0001-01-01T00:00:00 UTC in any zone.
  bool IsZero() const;
  Civil ToCivil() const;

  Time Add(Duration d) const;
  // this - u, saturating at the limits of Duration.
  Duration Sub(const Time& u) const;

  // "2006-01-02T15:04:05.999999999Z07:00": the fraction without trailing
  // zeros (none when zero) and "Z" for offset 0.
  std::string FormatRFC3339Nano() const;
  // As FormatRFC3339Nano, without the fraction.
  std::string FormatRFC3339() const;

  // Comparison is by instant; the zone does not take part.
  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

 private:
  // 0001-01-01T00:00:00Z in seconds since 1970-01-01 UTC.
  static constexpr int64_t kZeroUnix = -62135596800;

  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
  bool utc_ = true;
};

}  // namespace base
