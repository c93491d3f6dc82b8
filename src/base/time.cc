/*
 * Does the calendar arithmetic, parsing and formatting for instants and durations. An instant is
 * held as whole seconds since 1970 plus nanoseconds in [0, 1e9), with a zone offset that matters
 * only when fields are read or printed. Unix sets up that form, and Date, ParseRFC3339, Now and
 * Add build on it, then set the zone where it is not UTC. Going out, ToCivil adds the offset and
 * splits the seconds into fields, which Format writes.
 */
#include "base/time.h"

#include <time.h>

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/quote.h"

namespace base {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Rounds towards minus infinity, where plain division rounds towards zero. FloorDiv(-1, 86400)
// first gets 0 with remainder -1, the signs differ, and the result is -1, so times before 1970
// fall on the right day.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // January and February count as the end of the previous year, which puts the leap day last and
  // lets the day formula below ignore it.
  y -= m <= 2;
  int64_t era = FloorDiv(y, 400);
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years and 719468 the days from 0000-03-01 to 1970-01-01.
  // For 1970-01-01 the year becomes 1969, era is 4, yoe 369, doy 306 and doe 135080; 584388 +
  // 135080 - 719468 gives 0.
  return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil, working in years that start in March. Day 0 gives era 4, doe 135080,
// yoe 369, doy 306 and mp 10, which is January 1, so the year goes up by one to 1970.
void CivilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  z += 719468;
  int64_t era = FloorDiv(z, 146097);
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Appends the fraction of `v` (of `prec` digits) without trailing zeros,
// and returns the integer part.
uint64_t AppendFrac(std::string& out, uint64_t v, int prec) {
  char digits[16];
  bool print = false;
  int n = 0;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    // Digits arrive lowest first, and nothing is kept until the first one that is not zero. 1500
    // with prec 3 skips two zeros, keeps 5, appends ".5" and returns 1.
    print = print || digit != 0;
    if (print) digits[n++] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) {
    out += '.';
    while (n > 0) out += digits[--n];
  }
  return v;
}

}  // namespace

std::string FormatDuration(Duration d) {
  if (d == 0) return "0s";
  bool neg = d < 0;
  // Unsigned, so that the most negative duration has a magnitude.
  uint64_t u = neg ? -static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
  std::string out = neg ? "-" : "";
  // Under a second a single unit is used, the largest that leaves a whole part of at least 1: 1500
  // nanoseconds print as 1.5 microseconds.
  if (u < static_cast<uint64_t>(kSecond)) {
    const char* unit;
    int prec;
    if (u < static_cast<uint64_t>(kMicrosecond)) {
      unit = "ns", prec = 0;
    } else if (u < static_cast<uint64_t>(kMillisecond)) {
      unit = "\xc2\xb5s", prec = 3;
    } else {
      unit = "ms", prec = 6;
    }
    std::string frac;
    uint64_t whole = AppendFrac(frac, u, prec);
    out += fmt::format_int(whole).c_str();
    out += frac;
    out += unit;
    return out;
  }
  std::string frac;
  uint64_t secs = AppendFrac(frac, u, 9);
  uint64_t mins = secs / 60, hours = mins / 60;
  if (hours > 0) out += fmt::format("{}h", hours);
  // mins is the total, not yet reduced, so an exact hour still prints its zero minutes: 1h0m0s.
  if (mins > 0) out += fmt::format("{}m", mins % 60);
  out += fmt::format("{}{}s", secs % 60, frac);
  return out;
}

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return Error::Format("time: invalid duration {}", Quote(orig)); };
  // One more than the largest Duration, and so the magnitude of the most negative one. Only a
  // negative result may reach it, which is checked at the end.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return 0;
  if (s.empty()) return invalid();
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return invalid();
    // The whole number, refused on overflow.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction; digits beyond what 63 bits hold are dropped.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && is_digit(s[i]); ++i) {
        // Further digits are still stepped over but change neither f nor scale, so the fraction is
        // cut short and the two stay consistent.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[i] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    if (!pre && !post) return invalid();
    // The unit is everything up to the next digit or point, so in "1 s" the space belongs to it
    // and the unit is unknown.
    for (i = 0; i < s.size() && !(s[i] == '.' || is_digit(s[i])); ++i) {
    }
    if (i == 0) return Error::Format("time: missing unit in duration {}", Quote(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit;
    if (u == "ns") {
      unit = kNanosecond;
    } else if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") {
      unit = kMicrosecond;
    } else if (u == "ms") {
      unit = kMillisecond;
    } else if (u == "s") {
      unit = kSecond;
    } else if (u == "m") {
      unit = kMinute;
    } else if (u == "h") {
      unit = kHour;
    } else {
      return Error::Format("time: unknown unit {} in duration {}", Quote(u), Quote(orig));
    }
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For 1.5h, f is 5 and scale 10, so 5 * (3.6e12 / 10) adds 1.8e12 nanoseconds, 30 minutes.
      // The cast drops any part of a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  // Negated while unsigned: a magnitude of 2^63 becomes the most negative Duration without signed
  // overflow.
  if (neg) return static_cast<Duration>(-d);
  if (d > kLimit - 1) return invalid();
  return static_cast<Duration>(d);
}

Time Time::Now() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return Unix(ts.tv_sec, ts.tv_nsec).Local();
}

Time Time::Unix(int64_t sec, int64_t nsec) {
  Time t;
  // A nsec of -1 carries -1 into the seconds and leaves 999999999, keeping nsec_ in [0, 1e9), as
  // comparison relies on.
  t.sec_ = sec + FloorDiv(nsec, kSecond);
  t.nsec_ = static_cast<int32_t>(nsec - FloorDiv(nsec, kSecond) * kSecond);
  t.offset_ = 0;
  t.utc_ = true;
  return t;
}

Time Time::Date(int64_t year, int month, int day, int hour, int minute, int second,
                int64_t nanosecond, int offset) {
  // Carry the month into the year first; the rest is linear in seconds.
  int64_t m0 = static_cast<int64_t>(month) - 1;
  year += FloorDiv(m0, 12);
  month = static_cast<int>(m0 - FloorDiv(m0, 12) * 12) + 1;
  int64_t days = DaysFromCivil(year, month, 1) + day - 1;
  int64_t local = days * kSecondsPerDay + int64_t{hour} * 3600 + int64_t{minute} * 60 + second;
  Time t = Unix(local - offset, nanosecond);
  return offset == 0 ? t : t.In(offset);
}

Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return Error::Format("parsing time {}: {}", Quote(s), why);
  };
  size_t pos = 0;
  // Reads exactly `n` digits.
  auto num = [&](size_t n, int* out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos += n;
    *out = v;
    return true;
  };
  auto lit = [&](char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!num(4, &year) || !lit('-') || !num(2, &month) || !lit('-') || !num(2, &day) || !lit('T') ||
      !num(2, &hour) || !lit(':') || !num(2, &minute) || !lit(':') || !num(2, &second)) {
    return fail("not of the form 2006-01-02T15:04:05Z07:00");
  }
  if (month < 1 || month > 12) return fail("month out of range");
  if (day < 1 || day > DaysIn(year, month)) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");
  int64_t nsec = 0;
  if (lit('.')) {
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (++digits > 9) return fail("fractional second has more than 9 digits");
      nsec = nsec * 10 + (s[pos++] - '0');
    }
    if (digits == 0) return fail("fractional second has no digits");
    for (int i = digits; i < 9; ++i) nsec *= 10;
  }
  int offset = 0;
  bool utc = false;
  if (lit('Z')) {
    utc = true;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos++] == '-' ? -1 : 1;
    int oh, om;
    if (!num(2, &oh) || !lit(':') || !num(2, &om)) return fail("bad zone offset");
    if (oh > 23 || om > 59) return fail("zone offset out of range");
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return fail("missing zone");
  }
  if (pos != s.size()) return fail(fmt::format("extra text {}", Quote(s.substr(pos))));
  Time t = Date(year, month, day, hour, minute, second, nsec, offset);
  // Date marks offset 0 as UTC, but text with +00:00 names a zone that only happens to have that
  // offset.
  t.utc_ = utc;
  return t;
}

int64_t Time::UnixNano() const {
  // The zero time is about -6.2e19 nanoseconds, beyond 64 bits, so the product is formed in 128
  // bits and then clamped.
  __int128 n = static_cast<__int128>(sec_) * kSecond + nsec_;
  if (n > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (n < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(n);
}

Time Time::UTC() const {
  Time t = *this;
  t.offset_ = 0;
  t.utc_ = true;
  return t;
}

Time Time::Local() const {
  Time t = *this;
  struct tm tm;
  time_t when = static_cast<time_t>(sec_);
  // The offset is the one in force at this instant, so summer and winter times can differ; if the
  // conversion fails it is 0.
  t.offset_ = ::localtime_r(&when, &tm) ? static_cast<int32_t>(tm.tm_gmtoff) : 0;
  t.utc_ = false;
  return t;
}

Time Time::In(int offset) const {
  Time t = *this;
  t.offset_ = offset;
  t.utc_ = false;
  return t;
}

bool Time::IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

Time::Civil Time::ToCivil() const {
  int64_t local = sec_ + offset_;
  // Flooring keeps rem in [0, 86400): one second before 1970 is day -1 with rem 86399, or
  // 23:59:59.
  int64_t days = FloorDiv(local, kSecondsPerDay);
  int64_t rem = local - days * kSecondsPerDay;
  Civil c;
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nsec_;
  return c;
}

Time Time::Add(Duration d) const {
  // d is split so that both nanosecond parts are below 1e9 and Unix has at most one second to
  // carry. Unix returns a UTC time, hence the zone copied back below.
  Time t = Unix(sec_ + FloorDiv(d, kSecond), nsec_ + (d - FloorDiv(d, kSecond) * kSecond));
  t.offset_ = offset_;
  t.utc_ = utc_;
  return t;
}

Duration Time::Sub(const Time& u) const {
  __int128 d = static_cast<__int128>(sec_ - u.sec_) * kSecond + (nsec_ - u.nsec_);
  if (d > std::numeric_limits<Duration>::max()) return std::numeric_limits<Duration>::max();
  if (d < std::numeric_limits<Duration>::min()) return std::numeric_limits<Duration>::min();
  return static_cast<Duration>(d);
}

namespace {

// Appends `v` with at least `width` digits, zero-padded.
void AppendPadded(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  // Runs at least once, so that 0 yields a digit. v must not be negative, which is why Format
  // writes the year's sign itself.
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n < width) buf[n++] = '0';
  while (n > 0) out += buf[--n];
}

// Every catalogue record's time passes here on each save: digits by hand.
std::string Format(const Time& t, bool nano) {
  Time::Civil c = t.ToCivil();
  std::string out;
  out.reserve(36);
  if (c.year < 0) out += '-';
  AppendPadded(out, c.year < 0 ? -static_cast<int64_t>(c.year) : c.year, 4);
  for (auto [sep, v] : {std::pair{'-', c.month}, {'-', c.day}, {'T', c.hour}, {':', c.minute},
                        {':', c.second}}) {
    out += sep;
    AppendPadded(out, v, 2);
  }
  if (nano) AppendFrac(out, static_cast<uint64_t>(c.nanosecond), 9);
  // Any zero offset prints Z, so +00:00 is not kept and reads back as UTC.
  if (t.offset() == 0) return out + "Z";
  int off = t.offset() / 60;  // the format has no seconds of offset
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 60, off % 60);
}

}  // namespace

std::string Time::FormatRFC3339() const { return Format(*this, false); }
std::string Time::FormatRFC3339Nano() const { return Format(*this, true); }

}  // namespace base
