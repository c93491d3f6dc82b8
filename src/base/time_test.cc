/*
 * Checks times, durations and their JSON form, largely through tables of inputs with the result
 * expected. Times are parsed or built, then checked by printed text, by seconds and nanoseconds,
 * and by offset, since == looks at the instant alone. The edges covered include years 1 and 9999,
 * dates before 1970, the limits of Duration and fields out of range. The Stamped record near the
 * end carries times through whole JSON objects.
 */
#include "base/time.h"

#include <stdlib.h>
#include <time.h>

#include <limits>

#include <gtest/gtest.h>

#include "base/time_json.h"
#include "testing/matchers.h"

namespace base {
namespace {

using ::testing::HasSubstr;
using testing_support::ErrorMessage;
using testing_support::IsOkAndHolds;

TEST(TimeTest, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  Time parsed = ASSERT_OK_AND_GET(Time::ParseRFC3339("0001-01-01T00:00:00Z"));
  EXPECT_TRUE(parsed.IsZero());
  EXPECT_EQ(parsed, zero);
  // Zero in another zone is still the zero instant; a nanosecond later is not.
  EXPECT_TRUE(ASSERT_OK_AND_GET(Time::ParseRFC3339("0001-01-01T01:00:00+01:00")).IsZero());
  EXPECT_FALSE(zero.Add(1).IsZero());
  // A default Time is year 1, not the Unix epoch, so second 0 is an ordinary time.
  EXPECT_FALSE(Time::Unix(0).IsZero());
}

// The printed text differs from the input where trailing zeros go or +00:00 becomes Z.
// 15:04:05-07:00 is 22:04:05 UTC, so its seconds are 25200 above those of 15:04:05Z. Half a second
// before 1970 is second -1 plus 500000000 nanoseconds.
TEST(TimeTest, ParseAndFormatRoundTrip) {
  struct Case {
    std::string in;
    std::string out;  // FormatRFC3339Nano of the parsed time
    int64_t unix_sec;
    int nsec;
    int offset;
  } cases[] = {
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", 0, 0, 0},
      {"2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z", 1136214245, 0, 0},
      {"2006-01-02T15:04:05.999999999-07:00", "2006-01-02T15:04:05.999999999-07:00", 1136239445,
       999999999, -25200},
      {"2006-01-02T15:04:05.5+05:30", "2006-01-02T15:04:05.5+05:30", 1136194445, 500000000, 19800},
      {"2006-01-02T15:04:05.120000000Z", "2006-01-02T15:04:05.12Z", 1136214245, 120000000, 0},
      {"2006-01-02T15:04:05.000000001Z", "2006-01-02T15:04:05.000000001Z", 1136214245, 1, 0},
      {"2006-01-02T15:04:05.000Z", "2006-01-02T15:04:05Z", 1136214245, 0, 0},
      {"2006-01-02T15:04:05+00:00", "2006-01-02T15:04:05Z", 1136214245, 0, 0},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z", -1, 500000000, 0},
      {"2000-02-29T23:59:59Z", "2000-02-29T23:59:59Z", 951868799, 0, 0},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z", 253402300799, 999999999,
       0},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z", -62167219200, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Time t = ASSERT_OK_AND_GET(Time::ParseRFC3339(c.in));
    EXPECT_EQ(t.FormatRFC3339Nano(), c.out);
    EXPECT_EQ(t.UnixSeconds(), c.unix_sec);
    EXPECT_EQ(t.Nanosecond(), c.nsec);
    EXPECT_EQ(t.offset(), c.offset);
    EXPECT_EQ(ASSERT_OK_AND_GET(Time::ParseRFC3339(c.out)), t);
  }
}

// The inputs cover wrong shape (lower-case t or z, a one-digit month, an offset without its
// colon), fields out of range (February 29 in 2006, hour 24, second 60), a fraction of no digits
// or of ten, and text left over after the zone.
TEST(TimeTest, ParseErrors) {
  for (std::string in : {"", "2006-01-02", "2006-01-02T15:04:05", "2006-01-02 15:04:05Z",
                         "2006-01-02t15:04:05Z", "2006-1-02T15:04:05Z", "2006-13-02T15:04:05Z",
                         "2006-00-02T15:04:05Z", "2006-02-29T15:04:05Z", "2006-04-31T15:04:05Z",
                         "2006-01-00T15:04:05Z", "2006-01-02T24:00:00Z", "2006-01-02T15:60:05Z",
                         "2006-01-02T15:04:60Z", "2006-01-02T15:04:05.Z",
                         "2006-01-02T15:04:05.1234567890Z", "2006-01-02T15:04:05+0700",
                         "2006-01-02T15:04:05+24:00", "2006-01-02T15:04:05+07:60",
                         "2006-01-02T15:04:05Zjunk", "2006-01-02T15:04:05z", "+2006-01-02T15:04:05Z"}) {
    SCOPED_TRACE(in);
    EXPECT_THAT(Time::ParseRFC3339(in), ErrorMessage(HasSubstr("parsing time")));
  }
}

TEST(TimeTest, UnixNormalisesAndConverts) {
  Time t = Time::Unix(10, -1);
  EXPECT_EQ(t.UnixSeconds(), 9);
  EXPECT_EQ(t.Nanosecond(), 999999999);
  EXPECT_EQ(Time::Unix(0, 2500000000).UnixSeconds(), 2);
  EXPECT_EQ(Time::Unix(1, 5).UnixNano(), 1000000005);
  EXPECT_EQ(Time::Unix(-1, 0).UnixNano(), -1000000000);
  // Year 1 and year 3000 lie outside the roughly 292 years either side of 1970 that 64 bits of
  // nanoseconds span, so the results saturate at each end.
  EXPECT_EQ(Time().UnixNano(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(Time::Date(3000, 1, 1).UnixNano(), std::numeric_limits<int64_t>::max());
  EXPECT_TRUE(Time::Unix(5).is_utc());
}

// Month 0 is December of the year before, and days count on from the first of the month, so
// February 29 of 2021 is March 1. 24:00:61 adds a day and 61 seconds. The last case is a reading
// at -9000 seconds, so it prints 12:00 again, with -02:30.
TEST(TimeTest, DateCarriesOutOfRangeValues) {
  struct Case {
    Time t;
    std::string want;
  } cases[] = {
      {Time::Date(2020, 13, 1), "2021-01-01T00:00:00Z"},
      {Time::Date(2020, 0, 1), "2019-12-01T00:00:00Z"},
      {Time::Date(2021, 2, 29), "2021-03-01T00:00:00Z"},
      {Time::Date(2020, 1, 1, 24, 0, 61), "2020-01-02T00:01:01Z"},
      {Time::Date(2020, 1, 1, 0, 0, 0, -1), "2019-12-31T23:59:59.999999999Z"},
      {Time::Date(2020, 6, 1, 12, 0, 0, 0, -9000), "2020-06-01T12:00:00-02:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.t.FormatRFC3339Nano(), c.want);
  }
}

TEST(TimeTest, ZonesKeepTheInstant) {
  Time t = ASSERT_OK_AND_GET(Time::ParseRFC3339("2020-06-01T12:00:00.25+02:00"));
  EXPECT_FALSE(t.is_utc());
  Time u = t.UTC();
  EXPECT_EQ(u, t);
  EXPECT_TRUE(u.is_utc());
  EXPECT_EQ(u.FormatRFC3339Nano(), "2020-06-01T10:00:00.25Z");
  EXPECT_EQ(t.In(-3600).FormatRFC3339(), "2020-06-01T09:00:00-01:00");
  EXPECT_EQ(t.ToCivil().hour, 12);
  EXPECT_EQ(u.ToCivil().hour, 10);
  EXPECT_TRUE(ASSERT_OK_AND_GET(Time::ParseRFC3339("2020-06-01T12:00:00Z")).is_utc());
}

TEST(TimeTest, LocalUsesTheZoneOfTheInstant) {
  const char* old = ::getenv("TZ");
  // Copied, because the setenv below may invalidate the string getenv returned.
  std::string saved = old ? old : "";
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
  // Under this TZ rule the clock is one hour ahead of UTC in winter and two in summer. Each Time
  // stores its offset when Local is called, so the checks can follow after TZ is restored.
  Time winter = Time::Date(2020, 1, 15, 12).Local();
  Time summer = Time::Date(2020, 7, 15, 12).Local();
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  EXPECT_EQ(winter.FormatRFC3339(), "2020-01-15T13:00:00+01:00");
  EXPECT_EQ(summer.FormatRFC3339(), "2020-07-15T14:00:00+02:00");
  EXPECT_FALSE(summer.is_utc());
}

TEST(TimeTest, CompareAddSub) {
  Time a = Time::Unix(100, 5);
  Time b = Time::Unix(100, 7).In(3600);
  EXPECT_LT(a, b);
  EXPECT_EQ(b.Sub(a), 2);
  EXPECT_EQ(a.Sub(b), -2);
  EXPECT_EQ(a.Add(2), Time::Unix(100, 7));
  // -1000000008 floors to -2 seconds and 999999992 nanoseconds; added to 100 seconds and 7
  // nanoseconds, that makes 98 and 999999999.
  EXPECT_EQ(b.Add(-kSecond - 8), Time::Unix(98, 999999999));
  EXPECT_EQ(b.Add(kHour).offset(), 3600);
  EXPECT_EQ(Time::Unix(100).In(7200), Time::Unix(100));
  EXPECT_EQ(Time::Date(2262, 1, 1).Sub(Time()), std::numeric_limits<Duration>::max());
  EXPECT_EQ(Time().Sub(Time::Date(2262, 1, 1)), std::numeric_limits<Duration>::min());
  Time now = Time::Now();
  EXPECT_GT(now, Time::Date(2020, 1, 1));
  EXPECT_GE(Time::Now().Sub(now), 0);
}

// From a second up, zero parts are kept after the first one printed, as in 1h0m0s. The most
// negative Duration has no positive counterpart, so its case checks that the magnitude is taken
// without overflow.
TEST(DurationTest, Format) {
  struct Case {
    Duration d;
    std::string want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1500, "1.5\xc2\xb5s"},
      {150 * kMillisecond, "150ms"},
      {kMillisecond + 1, "1.000001ms"},
      {kSecond, "1s"},
      {3 * kSecond + 500 * kMillisecond, "3.5s"},
      {90 * kSecond, "1m30s"},
      {kHour, "1h0m0s"},
      {kHour + 2 * kMinute + 3500 * kMillisecond, "1h2m3.5s"},
      {-2 * kSecond, "-2s"},
      {-1, "-1ns"},
      {std::numeric_limits<Duration>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<Duration>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

// A point needs digits on one side only. The 19 threes fit in the fraction, and in floating point
// they come to the full 20 minutes. The most negative Duration is accepted only with its minus
// sign.
TEST(DurationTest, Parse) {
  struct Case {
    std::string s;
    Duration want;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"10s", 10 * kSecond},
      {"1m30s", 90 * kSecond},
      {"+2s", 2 * kSecond},
      {"-1.5h", -90 * kMinute},
      {"2h45m0.5s", 2 * kHour + 45 * kMinute + 500 * kMillisecond},
      {"300ms", 300 * kMillisecond},
      {"1us", kMicrosecond},
      {"1\xc2\xb5s", kMicrosecond},
      {"1\xce\xbcs", kMicrosecond},
      {".5s", 500 * kMillisecond},
      {"1.s", kSecond},
      {"1.000000001s", kSecond + 1},
      {"0.3333333333333333333h", 20 * kMinute},
      {"9223372036854775807ns", std::numeric_limits<Duration>::max()},
      {"-9223372036854775808ns", std::numeric_limits<Duration>::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_THAT(ParseDuration(c.s), IsOkAndHolds(c.want));
  }
  // Every formatted duration parses back.
  for (Duration d : {Duration{1}, 1500 * kNanosecond, kHour + 3 * kMillisecond, -2 * kSecond}) {
    EXPECT_THAT(ParseDuration(FormatDuration(d)), IsOkAndHolds(d));
  }
  // "1s2" fails at its second number, which has no unit. 9223372036854775808ns is one too many
  // without a minus sign, and 3000000h is refused before the multiplication, as at most 2562047
  // whole hours fit.
  struct Bad {
    std::string s;
    std::string error;
  } bad[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1s2", "time: missing unit in duration \"1s2\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1 s", "time: unknown unit \" s\" in duration \"1 s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.s);
    EXPECT_THAT(ParseDuration(b.s), testing_support::ErrorMessage(b.error));
  }
}

// Pairs a plain Time with an optional one to show that OmitEmpty drops the absent optional but not
// the zero time.
struct Stamped {
  Time created;
  std::optional<Time> removed;
};
void WriteJson(JsonWriter& w, const Stamped& s) {
  w.BeginObject();
  w.OmitEmpty("created", s.created);
  w.OmitEmpty("removed", s.removed);
  w.EndObject();
}
Result<> ReadJson(const Json& v, Stamped* s) {
  TRY(ReadField(v, "created", &s->created));
  TRY(ReadField(v, "removed", &s->removed));
  return Ok();
}

TEST(TimeJsonTest, RoundTrip) {
  Stamped s;
  EXPECT_THAT(ToJson(s), IsOkAndHolds(R"({"created":"0001-01-01T00:00:00Z"})"));
  s.created = ASSERT_OK_AND_GET(Time::ParseRFC3339("2026-12-26T07:11:40.123400-05:00"));
  s.removed = Time::Unix(1, 500);
  std::string text = ASSERT_OK_AND_GET(ToJson(s));
  EXPECT_EQ(text,
            R"({"created":"2026-12-26T07:11:40.1234-05:00","removed":"1970-01-01T00:00:01.0000005Z"})");
  Stamped back;
  ASSERT_OK(FromJson(text, &back));
  EXPECT_EQ(back.created, s.created);
  // The comparison above ignores the zone, so the offset needs its own check.
  EXPECT_EQ(back.created.offset(), -18000);
  EXPECT_EQ(back.removed, s.removed);
}

TEST(TimeJsonTest, Faults) {
  Stamped s;
  EXPECT_THAT(FromJson(R"({"created":5})", &s),
              ErrorMessage(R"(cannot unmarshal number into field "created" of type time)"));
  EXPECT_THAT(FromJson(R"({"created":"yesterday"})", &s), ErrorMessage(HasSubstr("parsing time")));
  // Null is accepted, and created still holds the zero time after it and after the two failed
  // reads above.
  EXPECT_OK(FromJson(R"({"created":null})", &s));
  EXPECT_TRUE(s.created.IsZero());
  // The writer emits null for such a year but also records a fault, and ToJson returns that fault
  // instead of text.
  EXPECT_THAT(ToJson(Time::Date(10000, 1, 1)), ErrorMessage(HasSubstr("year outside of range")));
  EXPECT_THAT(ToJson(Time::Date(-1, 1, 1)), ErrorMessage(HasSubstr("year outside of range")));
}

}  // namespace
}  // namespace base
