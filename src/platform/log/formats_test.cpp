#include "platform/log/formats.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <vector>

namespace platform::log {
namespace {

using namespace std::chrono_literals;

// 2024-05-01T02:03:04.567Z
const TimePoint kTime = TimePoint(1714528984567ms);

struct Case {
  const char* name;
  std::vector<Field> bound;
  std::vector<Field> fields;
  std::string logger;
  std::string message;
  std::string text;
  std::string keyvalue;
  std::string json;
};

std::string FormatCase(const Formatter& f, const Case& c) {
  Record r;
  r.level = Level::kWarn;
  r.time = kTime;
  r.logger = c.logger;
  r.message = c.message;
  r.bound = c.bound;
  r.fields = c.fields;
  std::string out = "prefix|";  // formatters append, never replace
  EXPECT_TRUE(f.Format(r, out).has_value()) << c.name;
  EXPECT_EQ(out.substr(0, 7), "prefix|") << c.name;
  return out.substr(7);
}

TEST(Formats, BuiltInLineShapes) {
  const std::vector<Case> cases = {
      {"plain", {}, {{"height", 118}, {"ok", true}}, "", "Executed block",
       "2024-05-01T10:03:04.567+0800 WARN  Executed block  height=118 ok=true\n",
       "time=2024-05-01T10:03:04.567+0800 level=warn msg=\"Executed block\" height=118 ok=true\n",
       R"({"level":"warn","time":"2024-05-01T10:03:04.567+0800","msg":"Executed block","height":118,"ok":true})"
       "\n"},
      {"bound fields come first, logger named", {{"module", "state"}}, {{"n", -3}}, "core.bs", "m",
       "2024-05-01T10:03:04.567+0800 WARN  [core.bs] m  module=state n=-3\n",
       "time=2024-05-01T10:03:04.567+0800 level=warn logger=core.bs msg=m module=state n=-3\n",
       R"({"level":"warn","time":"2024-05-01T10:03:04.567+0800","logger":"core.bs","msg":"m","module":"state","n":-3})"
       "\n"},
      {"quoting and escapes", {}, {{"a b", "x\"y\n"}, {"empty", ""}, {"null", nullptr}}, "", "",
       "2024-05-01T10:03:04.567+0800 WARN    \"a b\"=\"x\\\"y\\n\" empty=\"\" null=null\n",
       "time=2024-05-01T10:03:04.567+0800 level=warn msg=\"\" \"a b\"=\"x\\\"y\\n\" empty=\"\" "
       "null=null\n",
       R"({"level":"warn","time":"2024-05-01T10:03:04.567+0800","msg":"","a b":"x\"y\n","empty":"","null":null})"
       "\n"},
      {"invalid utf-8 and control bytes", {}, {{"v", std::string("a\xff\x01z")}}, "", "中文",
       "2024-05-01T10:03:04.567+0800 WARN  中文  v=\"a\\ufffd\\u0001z\"\n",
       "time=2024-05-01T10:03:04.567+0800 level=warn msg=\"中文\" v=\"a\\ufffd\\u0001z\"\n",
       "{\"level\":\"warn\",\"time\":\"2024-05-01T10:03:04.567+0800\",\"msg\":\"中文\",\"v\":"
       "\"a\xef\xbf\xbd\\u0001z\"}\n"},
      {"numbers, durations, errors", {},
       {{"d", 1500ms}, {"f", 0.25}, {"u", uint64_t{18446744073709551615u}},
        {"err", Error("disk full")}},
       "", "x",
       "2024-05-01T10:03:04.567+0800 WARN  x  d=1.5s f=0.25 u=18446744073709551615 "
       "err=\"disk full\"\n",
       "time=2024-05-01T10:03:04.567+0800 level=warn msg=x d=1.5s f=0.25 "
       "u=18446744073709551615 err=\"disk full\"\n",
       R"({"level":"warn","time":"2024-05-01T10:03:04.567+0800","msg":"x","d":1.5,"f":0.25,"u":18446744073709551615,"err":"disk full"})"
       "\n"},
  };
  Zone cst = Zone::Fixed(8h);
  TextFormatter text({.time = IsoMillisTime(cst)});
  KeyValueFormatter kv({.time = IsoMillisTime(cst)});
  JsonFormatter json({.time = IsoMillisTime(cst)});
  for (const Case& c : cases) {
    EXPECT_EQ(FormatCase(text, c), c.text) << c.name;
    EXPECT_EQ(FormatCase(kv, c), c.keyvalue) << c.name;
    EXPECT_EQ(FormatCase(json, c), c.json) << c.name;
  }
}

TEST(Formats, JsonCallerNonFiniteAndUtcTime) {
  JsonFormatter json({.time = IsoMillisTime(Zone::Utc())});
  std::vector<Field> fields = {{"nan", std::nan("")}, {"inf", -INFINITY}};
  Record r;
  r.level = Level::kError;
  r.time = kTime;
  r.message = "m";
  r.fields = fields;
  r.file = "/src/a.cpp";
  r.line = 42;
  std::string out;
  ASSERT_TRUE(json.Format(r, out).has_value());
  EXPECT_EQ(out,
            R"({"level":"error","time":"2024-05-01T02:03:04.567Z","line":"/src/a.cpp:42","msg":"m","nan":"NaN","inf":"-Inf"})"
            "\n");
}

TEST(Formats, KeyValueSortsFieldsWhenAsked) {
  KeyValueFormatter kv({.time = nullptr, .sort_fields = true});
  std::vector<Field> bound = {{"z", 1}};
  std::vector<Field> fields = {{"b", 2}, {"a", 3}};
  Record r;
  r.message = "m";
  r.bound = bound;
  r.fields = fields;
  std::string out;
  ASSERT_TRUE(kv.Format(r, out).has_value());
  EXPECT_EQ(out, "level=info msg=m a=3 b=2 z=1\n");
}

TEST(Clock, StrftimeAndIsoInZones) {
  EXPECT_EQ(FormatStrftime("f.%Y%m%d%H%M", kTime, Zone::Fixed(8h)), "f.202405011003");
  EXPECT_EQ(FormatStrftime("f.%Y%m%d%H%M", kTime, Zone::Utc()), "f.202405010203");
  EXPECT_EQ(FormatStrftime("", kTime, Zone::Utc()), "");
  std::string s;
  AppendIsoMillis(s, kTime, Zone::Fixed(-(5h + 30min)));
  EXPECT_EQ(s, "2024-04-30T20:33:04.567-0530");
  s.clear();
  // Before the epoch the milliseconds still count forward within the second.
  AppendIsoMillis(s, TimePoint(-1ms), Zone::Utc());
  EXPECT_EQ(s, "1969-12-31T23:59:59.999Z");
}

TEST(Level, NamesRoundTripAndBadTextsFail) {
  for (int i = 0; i <= static_cast<int>(Level::kOff); ++i) {
    auto level = static_cast<Level>(i);
    auto parsed = ParseLevel(LevelName(level));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, level);
  }
  EXPECT_EQ(ParseLevel("WARNING").value(), Level::kWarn);
  EXPECT_EQ(ParseLevel("Info").value(), Level::kInfo);
  auto bad = ParseLevel("verbose");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "unknown log level \"verbose\"");
}

}  // namespace
}  // namespace platform::log
