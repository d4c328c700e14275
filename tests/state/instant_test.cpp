#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "internal/base/base.hpp"
#include "internal/state/state.hpp"

namespace tarnwell::state {
namespace {

struct ParseCase {
  const char* text;
  int64_t sec;
  int32_t nsec;
  int32_t offset;
  const char* written;  // what RFC3339() gives back
};

TEST(StateInstantTest, ParsesAndWritesBack) {
  const ParseCase cases[] = {
      {"2026-03-01T08:15:42.5Z", 1772352942, 500'000'000, 0, "2026-03-01T08:15:42.5Z"},
      {"2026-03-01T08:15:42.731204Z", 1772352942, 731'204'000, 0, "2026-03-01T08:15:42.731204Z"},
      // Whole seconds have no fraction; a fraction keeps only its significant digits.
      {"2026-03-01T08:15:42Z", 1772352942, 0, 0, "2026-03-01T08:15:42Z"},
      {"2026-03-01T08:15:42.000Z", 1772352942, 0, 0, "2026-03-01T08:15:42Z"},
      {"2026-03-01T08:15:42.120Z", 1772352942, 120'000'000, 0, "2026-03-01T08:15:42.12Z"},
      {"2026-03-01T08:15:42.000000001Z", 1772352942, 1, 0, "2026-03-01T08:15:42.000000001Z"},
      // Digits past the nanosecond are dropped, not rounded.
      {"2026-03-01T08:15:42.9999999999Z", 1772352942, 999'999'999, 0,
       "2026-03-01T08:15:42.999999999Z"},
      // The offset is kept; the moment is the same as its UTC reading.
      {"2025-03-01T10:00:00+02:00", 1740816000, 0, 7200, "2025-03-01T10:00:00+02:00"},
      {"2025-03-01T02:30:00-05:30", 1740816000, 0, -19800, "2025-03-01T02:30:00-05:30"},
      {"2025-03-01T08:00:00+00:00", 1740816000, 0, 0, "2025-03-01T08:00:00Z"},
      // RFC 3339 4.3: -00:00 is UTC with the local offset unknown; we hold it as UTC.
      {"2025-03-01T08:00:00-00:00", 1740816000, 0, 0, "2025-03-01T08:00:00Z"},
      {"2025-03-01T08:00:00+23:59", 1740816000 - 86340, 0, 86340, "2025-03-01T08:00:00+23:59"},
      // Lower-case separators are allowed by RFC 3339 5.6; we write upper case.
      {"2025-03-01t08:00:00z", 1740816000, 0, 0, "2025-03-01T08:00:00Z"},
      // The edges of the four-digit years, and the first instant of year 1, which clients
      // write for an unset time.
      {"0001-01-01T00:00:00Z", -62135596800, 0, 0, "0001-01-01T00:00:00Z"},
      {"0000-01-01T00:00:00Z", -62167219200, 0, 0, "0000-01-01T00:00:00Z"},
      {"0000-01-01T00:00:00+01:00", -62167222800, 0, 3600, "0000-01-01T00:00:00+01:00"},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999'999'999, 0,
       "9999-12-31T23:59:59.999999999Z"},
      {"9999-12-31T23:59:59-01:00", 253402304399, 0, -3600, "9999-12-31T23:59:59-01:00"},
      {"1970-01-01T00:00:00Z", 0, 0, 0, "1970-01-01T00:00:00Z"},
      {"1969-12-31T23:59:59.5Z", -1, 500'000'000, 0, "1969-12-31T23:59:59.5Z"},
      // Leap days by the Gregorian rules.
      {"2024-02-29T00:00:00Z", 1709164800, 0, 0, "2024-02-29T00:00:00Z"},
      {"2000-02-29T00:00:00Z", 951782400, 0, 0, "2000-02-29T00:00:00Z"},
      // A leap second reads as the second after it: epoch seconds have none of their own.
      {"2016-12-31T23:59:60Z", 1483228800, 0, 0, "2017-01-01T00:00:00Z"},
      {"2016-12-31T15:59:60-08:00", 1483228800, 0, -28800, "2016-12-31T16:00:00-08:00"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<Instant> t = Instant::Parse(c.text);
    ASSERT_TRUE(t.ok()) << t.error().Message();
    EXPECT_EQ(t->sec, c.sec);
    EXPECT_EQ(t->nsec, c.nsec);
    EXPECT_EQ(t->offset, c.offset);
    EXPECT_EQ(t->RFC3339(), c.written);
    base::Result<Instant> again = Instant::Parse(t->RFC3339());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->RFC3339(), c.written);
  }
}

TEST(StateInstantTest, RefusesTextsThatAreNotRFC3339) {
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {"", "not an RFC 3339 date-time"},
      {"2026-03-01", "not an RFC 3339 date-time"},
      {"2026-03-01T08:15:42", "not an RFC 3339 date-time"},  // no offset
      {"2026-03-01 08:15:42Z", "not an RFC 3339 date-time"},
      {"2026-3-01T08:15:42Z", "not an RFC 3339 date-time"},
      {"12026-03-01T08:15:42Z", "not an RFC 3339 date-time"},
      {"-001-03-01T08:15:42Z", "not an RFC 3339 date-time"},
      {"2026-03-01T8:15:42Z", "not an RFC 3339 date-time"},
      {"2026-03-01T08:15Z", "not an RFC 3339 date-time"},
      {"2026-03-01T08:15:42.Z", "not an RFC 3339 date-time"},
      {"2026-03-01T08:15:42,5Z", "not an RFC 3339 date-time"},
      {"2026-03-01T08:15:42+0200", "not an RFC 3339 date-time"},
      {"2026-03-01T08:15:42+02", "not an RFC 3339 date-time"},
      {"2026-03-01T08:15:42+02:00:00", "not an RFC 3339 date-time"},
      {"2026-03-01T08:15:42ZZ", "not an RFC 3339 date-time"},
      {"2026-03-01T08:15:42Z ", "not an RFC 3339 date-time"},
      {" 2026-03-01T08:15:42Z", "not an RFC 3339 date-time"},
      {"2026-03-01T08:15:42UTC", "not an RFC 3339 date-time"},
      {"\xef\xbc\x92\x30\x32\x36-03-01T08:15:42Z", "not an RFC 3339 date-time"},
      {"2026-00-01T08:15:42Z", "month out of range"},
      {"2026-13-01T08:15:42Z", "month out of range"},
      {"2026-03-00T08:15:42Z", "day out of range"},
      {"2026-03-32T08:15:42Z", "day out of range"},
      {"2026-04-31T08:15:42Z", "day out of range"},
      {"2023-02-29T08:15:42Z", "day out of range"},
      {"1900-02-29T08:15:42Z", "day out of range"},
      {"2026-03-01T24:00:00Z", "hour out of range"},
      {"2026-03-01T08:60:42Z", "minute out of range"},
      {"2026-03-01T08:15:61Z", "second out of range"},
      {"2026-03-01T08:15:60Z", "second out of range"},  // not at the end of a UTC day
      {"9999-12-31T23:59:60Z", "second out of range"},  // would carry into year 10000
      {"2026-03-01T08:15:42+24:00", "offset hour out of range"},
      {"2026-03-01T08:15:42-02:60", "offset minute out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<Instant> t = Instant::Parse(c.text);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().Message(),
              "parsing time " + base::Quote(c.text) + ": " + std::string(c.reason));
  }
}

TEST(StateInstantTest, ErrorNamesOnlyTheStartOfALongText) {
  base::Result<Instant> t = Instant::Parse(std::string(1 << 20, '9'));
  ASSERT_FALSE(t.ok());
  EXPECT_LT(t.error().Message().size(), 200u);
}

TEST(StateInstantTest, WritesNothingForInstantsOutsideTheFormat) {
  constexpr int64_t kYear10000 = 253402300800;  // 10000-01-01T00:00:00Z
  struct Case {
    Instant t;
    const char* written;
  };
  const Case cases[] = {
      {{kYear10000 - 1, 0, 0}, "9999-12-31T23:59:59Z"},
      {{kYear10000, 0, 0}, ""},
      {{kYear10000 - 3600, 0, 3600}, ""},  // UTC in 9999, local in 10000
      {{-62167219200, 0, 0}, "0000-01-01T00:00:00Z"},
      {{-62167219201, 0, 0}, ""},
      {{std::numeric_limits<int64_t>::max(), 0, 0}, ""},
      {{std::numeric_limits<int64_t>::min(), 0, 0}, ""},
      // The offset carries the extremes further out, never back into the range.
      {{std::numeric_limits<int64_t>::max(), 0, 86340}, ""},
      {{std::numeric_limits<int64_t>::min(), 0, -86340}, ""},
      {{0, -1, 0}, ""},
      {{0, 1'000'000'000, 0}, ""},
      {{0, 0, 30}, ""},     // offsets are whole minutes
      {{0, 0, 86400}, ""},  // and under a day
      {{0, 0, -86340}, "1969-12-31T00:01:00-23:59"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(c.t.RFC3339(), c.written);
  }
}

// A fraction keeps its digits up to the last one that is not zero, wherever that one stands.
TEST(StateInstantTest, FractionEndsAtItsLastSignificantDigit) {
  struct Case {
    int32_t nsec;
    const char* fraction;
  };
  const Case cases[] = {
      {100'000'000, ".1"},
      {120'000'000, ".12"},
      {123'000'000, ".123"},
      {123'400'000, ".1234"},
      {123'450'000, ".12345"},
      {123'456'000, ".123456"},
      {123'456'700, ".1234567"},
      {123'456'780, ".12345678"},
      {123'456'789, ".123456789"},
      {1, ".000000001"},
      {10'000, ".00001"},
      {100'000'001, ".100000001"},
      {0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nsec);
    EXPECT_EQ((Instant{1772352942, c.nsec, 0}.RFC3339()),
              std::string("2026-03-01T08:15:42") + c.fraction + "Z");
  }
}

// The writer's calendar and the reader's are computed differently; every day of the range must
// read back as the day written, at times and fractions that exercise each digit.
TEST(StateInstantTest, EveryDayOfTheRangeReadsBackAsWritten) {
  constexpr int64_t kYear0 = -62167219200;      // 0000-01-01T00:00:00Z
  constexpr int64_t kYear10000 = 253402300800;  // 10000-01-01T00:00:00Z
  const int32_t fractions[] = {0, 1, 500'000'000, 731'204'000, 999'999'999, 120'000'000, 10};
  int64_t checked = 0;
  for (int64_t day = kYear0; day < kYear10000; day += 86400, ++checked) {
    const int64_t secondOfDay = (checked * 7919) % 86400;
    const Instant t{day + secondOfDay, fractions[checked % std::size(fractions)], 0};
    const std::string text = t.RFC3339();
    auto back = Instant::Parse(text);
    ASSERT_TRUE(back.ok()) << text << " from " << t.sec << "." << t.nsec;
    ASSERT_EQ(*back, t) << text;
  }
  EXPECT_EQ(checked, 3652425);  // days in 10,000 Gregorian years
}

TEST(StateInstantTest, NowIsTheClockInUTC) {
  base::WallTime before = base::Now();
  Instant now = Instant::Now();
  base::WallTime after = base::Now();
  EXPECT_EQ(now.offset, 0);
  EXPECT_GE(now.sec, before.sec);
  EXPECT_LE(now.sec, after.sec);
  EXPECT_GE(now.nsec, 0);
  EXPECT_LT(now.nsec, 1'000'000'000);
  EXPECT_EQ(now.RFC3339().back(), 'Z');
}

}  // namespace
}  // namespace tarnwell::state
