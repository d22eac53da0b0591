#include "client/util/time/time.h"

#include <gtest/gtest.h>

namespace client::util::time {
namespace {

TEST(ParseStr2TimeStamp, ReadsChinaStandardTime) {
  struct Case {
    const char* in;
    int64_t want;
  } cases[] = {
      {"1970-01-01 08:00:00", 0},
      {"2020-02-29 23:59:59", 1582991999},
      {"2021-06-01 00:00:00", 1622476800},
      {"1970-01-01 00:00:00", -28800},
  };
  for (const auto& c : cases) {
    auto r = ParseStr2TimeStamp(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

TEST(ParseStr2TimeStamp, RefusesOtherForms) {
  for (const char* in : {"", "2021-06-01", "2021-6-01 00:00:00", "2021-06-01T00:00:00",
                         "2021-06-01 00:00:00 ", "2021-13-01 00:00:00", "2021-02-29 00:00:00",
                         "2021-06-31 10:00:00", "2021-06-01 24:00:00", "2021-06-01 00:60:00",
                         "2021-06-01 00:00:60", "２021-06-01 00:00:00", "+021-06-01 00:00:00"}) {
    auto r = ParseStr2TimeStamp(in);
    EXPECT_FALSE(r.has_value()) << in;
    if (!r) {
      EXPECT_NE(r.error().Text().find("parsing time"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace client::util::time
