#include "platform/gotext/time.h"

#include <gtest/gtest.h>

namespace platform::gotext {
namespace {

// 2009-11-10 23:00:00.012345678 UTC, the instant Go's documentation likes.
const Time kT = Time::Unix(1257894000, 12345678);

TEST(TimeFormatTest, LayoutsMatchGo) {
  struct Case {
    Time t;
    std::string_view layout;
    const char* want;
  };
  const Time cst = kT.In(Zone::CST());
  const Time west = kT.In(Zone::Fixed("", -(3 * 3600 + 30 * 60)));
  const Case cases[] = {
      {kT, kRFC3339, "2009-11-10T23:00:00Z"},
      {kT, kRFC3339Nano, "2009-11-10T23:00:00.012345678Z"},
      {Time::Unix(1257894000, 500000000), kRFC3339Nano, "2009-11-10T23:00:00.5Z"},
      {Time::Unix(1257894000, 0), kRFC3339Nano, "2009-11-10T23:00:00Z"},
      {kT, kDefaultLayout, "2009-11-10 23:00:00.012345678 +0000 UTC"},
      {cst, kDefaultLayout, "2009-11-11 07:00:00.012345678 +0800 CST"},
      {cst, kRFC3339, "2009-11-11T07:00:00+08:00"},
      {cst, kDateTime, "2009-11-11 07:00:00"},
      {cst, kDateOnly, "2009-11-11"},
      {west, kRFC3339, "2009-11-10T19:30:00-03:30"},
      {west, "MST", "-0330"},
      {west, "-0700 -07 Z0700 -07:00:00", "-0330 -03 -0330 -03:30:00"},
      {kT, "Z0700 Z07 Z07:00:00", "Z Z Z"},
      {kT, "2006-01-02T15:04:05.000000000Z", "2009-11-10T23:00:00.012345678Z"},
      {kT, "15:04:05.000", "23:00:00.012"},
      {kT, "15:04:05,999", "23:00:00,012"},
      {kT, "Mon Jan _2 3:4:5 PM 06", "Tue Nov 10 11:0:0 PM 09"},
      {Time::Date(2020, 3, 5, 0, 7, 9, 0), "Monday January 2 _2 03:04 pm",
       "Thursday March 5  5 12:07 am"},
      {kT, "200601021504", "200911102300"},
      {Time(), kRFC3339, "0001-01-01T00:00:00Z"},
      {Time::Date(12345, 1, 1, 0, 0, 0, 0), kDateOnly, "12345-01-01"},
      {Time::Date(-1, 1, 1, 0, 0, 0, 0), kDateOnly, "-0001-01-01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.t.Format(c.layout), c.want);
  }
  EXPECT_EQ(cst.String(), "2009-11-11 07:00:00.012345678 +0800 CST");
}

TEST(TimeTest, CalendarArithmetic) {
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(Time().UnixSeconds(), -62135596800);
  const Time t = Time::Date(2016, 2, 29, 12, 0, 0, 0, Zone::CST());
  EXPECT_EQ(t.UnixSeconds(), 1456718400);
  const auto c = t.Clock();
  EXPECT_EQ(c.weekday, 1);  // Monday
  EXPECT_EQ(c.yday, 60);
  // Go's Date normalises out-of-range fields.
  EXPECT_EQ(Time::Date(2021, 10, 32, 0, 0, 0, 0).Format(kDateOnly), "2021-11-01");
  EXPECT_EQ(Time::Date(2021, 13, 1, 0, 0, 0, 0).Format(kDateOnly), "2022-01-01");
  EXPECT_EQ(Time::Date(2021, 1, 1, 0, 0, -1, 0).Format(kDateTime), "2020-12-31 23:59:59");
  EXPECT_EQ(Time::Unix(0, -1).Format(kRFC3339Nano), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(kT.Add(-12345679).Format(kRFC3339Nano), "2009-11-10T22:59:59.999999999Z");
  EXPECT_EQ(kT.Sub(Time::Unix(1257894000, 0)), 12345678);
  EXPECT_EQ(Time::UnixNano(-1).UnixNanos(), -1);
  EXPECT_TRUE(kT.In(Zone::CST()) == kT);
  EXPECT_LT(Time::Unix(1, 0), Time::Unix(1, 1));
  EXPECT_EQ(DaysIn(2, 1900), 28);
  EXPECT_EQ(DaysIn(2, 2000), 29);
}

TEST(TimeParseTest, ReadsGoForms) {
  struct Case {
    std::string_view layout;
    const char* value;
    int64_t sec;
    int32_t nsec;
    Zone zone;
  };
  const Case cases[] = {
      {kRFC3339, "2009-11-10T23:00:00Z", 1257894000, 0, Zone::UTC()},
      {kRFC3339, "2009-11-10T23:00:00.5Z", 1257894000, 500000000, Zone::UTC()},
      {kRFC3339, "2009-11-11T07:00:00+08:00", 1257894000, 0, Zone::CST()},
      {kRFC3339, "2009-11-10T19:30:00-03:30", 1257894000, 0, Zone{"", -12600}},
      {kRFC3339Nano, "2009-11-10T23:00:00.012345678Z", 1257894000, 12345678, Zone::UTC()},
      {kRFC3339Nano, "2009-11-10T23:00:00.0123456789Z", 1257894000, 12345678, Zone::UTC()},
      {kRFC3339Nano, "2009-11-10T23:00:00Z", 1257894000, 0, Zone::UTC()},
      {"2006-01-02T15:04:05.9999999Z", "2009-11-10T23:00:00.1234567Z", 1257894000, 123456700,
       Zone::UTC()},
      {kDateTime, "2009-11-10 23:00:00", 1257894000, 0, Zone::UTC()},
      {kDateOnly, "2009-11-10", 1257811200, 0, Zone::UTC()},
      {kDefaultLayout, "2009-11-11 07:00:00.012345678 +0800 CST", 1257894000, 12345678,
       Zone::CST()},
      {"2006-01-02 15:04:05 MST", "2009-11-10 23:00:00 PDT", 1257894000, 0, Zone{"PDT", 0}},
      {"2006-01-02 15:04:05 MST", "2009-11-11 07:00:00 CST", 1257894000, 0, Zone::CST()},
      {"2006-01-02 3:04PM", "2009-11-10 11:00PM", 1257894000, 0, Zone::UTC()},
      {"Jan _2 2006", "nov 10 2009", 1257811200, 0, Zone::UTC()},
      {"2006-01-02  15:04", "2009-11-10 23:00", 1257894000, 0, Zone::UTC()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = Time::Parse(c.layout, c.value, Zone::CST());
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->UnixSeconds(), c.sec);
    EXPECT_EQ(r->Nanosecond(), c.nsec);
    EXPECT_EQ(r->Location(), c.zone);
  }
}

TEST(TimeParseTest, GoErrors) {
  struct Case {
    std::string_view layout;
    const char* value;
    const char* err;
  };
  const Case cases[] = {
      {kRFC3339, "x",
       R"(parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006")"},
      {kRFC3339, "2009-11-10",
       R"(parsing time "2009-11-10" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T")"},
      {kRFC3339, "2009-11-10T23:00:00",
       R"(parsing time "2009-11-10T23:00:00" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {kRFC3339, "2009-11-10T23:00:00+0800",
       R"(parsing time "2009-11-10T23:00:00+0800" as "2006-01-02T15:04:05Z07:00": cannot parse "+0800" as "Z07:00")"},
      {kRFC3339, "2009-13-10T23:00:00Z", R"(parsing time "2009-13-10T23:00:00Z": month out of range)"},
      {kRFC3339, "2009-02-30T23:00:00Z", R"(parsing time "2009-02-30T23:00:00Z": day out of range)"},
      {kRFC3339, "2009-11-10T24:00:00Z", R"(parsing time "2009-11-10T24:00:00Z": hour out of range)"},
      {kRFC3339, "2009-11-10T23:60:00Z", R"(parsing time "2009-11-10T23:60:00Z": minute out of range)"},
      {kRFC3339, "2009-11-10T23:00:00Zjunk",
       R"(parsing time "2009-11-10T23:00:00Zjunk": extra text: "junk")"},
      {kDateOnly, "2009-1-10",
       R"(parsing time "2009-1-10" as "2006-01-02": cannot parse "1-10" as "01")"},
      {kDateOnly, "2009/11/10",
       R"(parsing time "2009/11/10" as "2006-01-02": cannot parse "/11/10" as "-")"},
      {kDateOnly, "\xe4\xb8\xad",
       R"(parsing time "\xe4\xb8\xad" as "2006-01-02": cannot parse "\xe4\xb8\xad" as "2006")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = Time::Parse(c.layout, c.value);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

TEST(TimeParseTest, FormatRoundTrip) {
  const Time times[] = {kT, kT.In(Zone::CST()), Time(), Time::Unix(-1, 999999999),
                        Time::Date(9999, 12, 31, 23, 59, 59, 999999999)};
  for (const auto& t : times) {
    const std::string text = t.Format(kRFC3339Nano);
    auto back = Time::Parse(kRFC3339Nano, text, Zone::CST());
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_TRUE(back->Equal(t)) << text;
    EXPECT_EQ(back->Format(kRFC3339Nano), text);
  }
}

}  // namespace
}  // namespace platform::gotext
