/*
 * Checks ParseDuration, which turns texts such as "1h30m" into a signed 64-bit count of
 * nanoseconds or fails with a short reason. One table pairs accepted texts with exact counts, the
 * other pairs refused texts with the reason expected.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/config/config.hpp"

namespace tarnwell::config {
namespace {

constexpr int64_t kNs = 1;
constexpr int64_t kUs = 1000 * kNs;
constexpr int64_t kMs = 1000 * kUs;
constexpr int64_t kS = 1000 * kMs;
// From here on the factor is 60, not 1000.
constexpr int64_t kM = 60 * kS;
constexpr int64_t kH = 60 * kM;
constexpr int64_t kMaxNs = INT64_MAX;
constexpr int64_t kMinNs = INT64_MIN;

// Parts may come in any order and may repeat, and their values add up: 1m1h is 61 minutes. A
// leading sign covers the whole text. The negative end reaches one nanosecond further than the
// positive one, as in any signed 64-bit integer.
TEST(ConfigDuration, AcceptsTheSyntax) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"300ms", 300 * kMs},
      {"1h30m", 90 * kM},
      {"1m1h", 61 * kM},
      {"1s1s", 2 * kS},
      {"1.5h", 90 * kM},
      {"-1.5h", -90 * kM},
      {"+5s", 5 * kS},
      {"-5s", -5 * kS},
      {"5.s", 5 * kS},
      {".5s", 500 * kMs},
      {"5.25s", 5250 * kMs},
      {"1.5ns", 1},
      {"-1.5ns", -1},
      {"0.1s", 100 * kMs},
      {"7ns", 7},
      {"7us", 7 * kUs},
      {"7\u00b5s", 7 * kUs},
      {"7\u03bcs", 7 * kUs},
      {"7ms", 7 * kMs},
      {"7m", 7 * kM},
      {"7h", 7 * kH},
      {"1h2m3s4ms5us6ns", kH + 2 * kM + 3 * kS + 4 * kMs + 5 * kUs + 6},
      {"0.000000001s", 1},
      // Fraction digits past what 63 bits hold add nothing.
      {"1.000000000000000000000000000009s", kS},
      // Truncated toward zero over the digits kept, never rounded up.
      {"1.9999999999999999999h", 7'199'999'999'999},
      {"0.9999999999999999999ns", 0},
      {"-0.9999999999999999999ns", 0},
      {"0.3333333333333333333h", 1'199'999'999'999},
      {"1.000000000000080000000001000009s", kS},  // leading zeros take the digits past 19
      {"9223372036854775807ns", kMaxNs},
      {"-9223372036854775808ns", kMinNs},
      {"2562047h47m16.854775807s", kMaxNs},
      {"-2562047h47m16.854775808s", kMinNs},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.text);
    // Stops the test on a failure, because the next line reads the value.
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// Only a single 0, with or without a sign, may go without a unit; 00 and 0.0 may not. The range
// holds for the sum as well: 9223372036854775807ns is accepted alone, but adding 1ns is out of
// range.
TEST(ConfigDuration, SaysWhichOfTheReasonsApplies) {
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {"30", "missing unit"},
      {"00", "missing unit"},
      {"0.0", "missing unit"},
      {"1h30", "missing unit"},
      {"-30", "missing unit"},
      {"5d", "unknown unit \"d\""},
      {"5S", "unknown unit \"S\""},
      {"5sec", "unknown unit \"sec\""},
      {"5 s", "unknown unit \" s\""},
      {"1h-5m", "unknown unit \"h-\""},  // an inner sign belongs to the unit's run
      {"5\xffs", "unknown unit \"\\xffs\""},
      {"", "invalid syntax"},
      {"+", "invalid syntax"},
      {"-", "invalid syntax"},
      {".", "invalid syntax"},
      {".s", "invalid syntax"},
      {"h", "invalid syntax"},
      {"--5s", "invalid syntax"},
      {"+-5s", "invalid syntax"},
      {" 5s", "invalid syntax"},
      {"9223372036854775808ns", "out of range"},
      {"-9223372036854775809ns", "out of range"},
      {"2562047h47m16.854775808s", "out of range"},
      {"2562048h", "out of range"},
      {"99999999999999999999ns", "out of range"},
      {"9223372036854775807ns1ns", "out of range"},
      {"-9223372036854775808ns1ns", "out of range"},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.ok()) << c.text << " gave " << *got;
    EXPECT_EQ(got.error().Message(), c.reason) << c.text;
  }
}

}  // namespace
}  // namespace tarnwell::config
