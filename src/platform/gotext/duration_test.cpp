#include "platform/gotext/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace platform::gotext {
namespace {

TEST(FormatDurationTest, MatchesGo) {
  struct Case {
    int64_t d;
    const char* want;
  };
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\xc2\xb5s"},
      {2200 * kMicrosecond, "2.2ms"},
      {3300 * kMillisecond, "3.3s"},
      {-1500 * kMicrosecond, "-1.5ms"},
      {kMinute, "1m0s"},
      {4 * kMinute + 5 * kSecond, "4m5s"},
      {4 * kMinute + 5001 * kMillisecond, "4m5.001s"},
      {5 * kHour + 6 * kMinute + 7001 * kMillisecond, "5h6m7.001s"},
      {kHour + 2 * kMinute + 3500 * kMillisecond, "1h2m3.5s"},
      {8 * kMinute + 1, "8m0.000000001s"},
      {72 * kHour, "72h0m0s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(ParseDurationTest, AcceptsGoForms) {
  struct Case {
    const char* in;
    int64_t want;
  };
  const Case cases[] = {
      {"0", 0},
      {"5s", 5 * kSecond},
      {"+5s", 5 * kSecond},
      {"-5s", -5 * kSecond},
      {"1.5h", 90 * kMinute},
      {"2h45m", 2 * kHour + 45 * kMinute},
      {".5s", 500 * kMillisecond},
      {"1.s", kSecond},
      {"10ns", 10},
      {"11us", 11 * kMicrosecond},
      {"12\xc2\xb5s", 12 * kMicrosecond},
      {"13\xce\xbcs", 13 * kMicrosecond},
      {"1h1m1s1ms1us1ns", kHour + kMinute + kSecond + kMillisecond + kMicrosecond + 1},
      {"0.3333333333333333333h", 20 * kMinute},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
      {"2562047h47m16.854775807s", std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(ParseDurationTest, RefusesWithGoErrors) {
  struct Case {
    const char* in;
    const char* err;
  };
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"x", R"(time: invalid duration "x")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1h2", R"(time: missing unit in duration "1h2")"},
      {"1y", R"(time: unknown unit "y" in duration "1y")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"1\xc2\xb5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"1\"q", R"(time: unknown unit "\"q" in duration "1\"q")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

TEST(DurationRoundTripTest, FormatThenParse) {
  const int64_t values[] = {1, 999, 1001, 123456789, kHour * 25 + 1, -kMinute - 7,
                            std::numeric_limits<int64_t>::min()};
  for (int64_t v : values) {
    auto r = ParseDuration(FormatDuration(v));
    ASSERT_TRUE(r.has_value()) << FormatDuration(v);
    EXPECT_EQ(*r, v);
  }
}

}  // namespace
}  // namespace platform::gotext
