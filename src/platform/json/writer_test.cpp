#include "platform/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace platform::json {
namespace {

std::string Str(std::string_view s, bool html = true) {
  std::string out;
  AppendString(out, s, html);
  return out;
}

TEST(JsonStringTest, EscapesLikeGo) {
  struct Case {
    std::string_view in;
    const char* html;
    const char* plain;
  };
  const Case cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")", R"("a\"b\\c/d")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {std::string_view("\x00\x1f\b\f", 4), R"("\u0000\u001f\u0008\u000c")",
       R"("\u0000\u001f\u0008\u000c")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {"<a&b>", R"("\u003ca\u0026b\u003e")", R"("<a&b>")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"\xe4\xb8\xad\xf0\x9f\x98\x80", "\"\xe4\xb8\xad\xf0\x9f\x98\x80\"",
       "\"\xe4\xb8\xad\xf0\x9f\x98\x80\""},
      {"a\xffz", R"("a\ufffdz")", R"("a\ufffdz")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(Str(c.in, true), c.html);
    EXPECT_EQ(Str(c.in, false), c.plain);
  }
}

TEST(JsonNumberTest, FloatsLikeGo) {
  struct Case {
    double v;
    int bits;
    const char* want;
  };
  const Case cases[] = {
      {0, 64, "0"},
      {-0.0, 64, "-0"},
      {3, 64, "3"},
      {0.1, 64, "0.1"},
      {1e-6, 64, "0.000001"},
      {9.99e-7, 64, "9.99e-7"},
      {1e-7, 64, "1e-7"},
      {1.5e-10, 64, "1.5e-10"},
      {1e20, 64, "100000000000000000000"},
      {1e21, 64, "1e+21"},
      {1.5e300, 64, "1.5e+300"},
      {123456789.123, 64, "123456789.123"},
      {-2.5, 64, "-2.5"},
      {static_cast<double>(0.1f), 32, "0.1"},
      {static_cast<double>(1e21f), 32, "1e+21"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatNumber(c.v, c.bits), c.want);
  }
}

TEST(JsonWriterTest, PunctuationAndFailures) {
  Writer w;
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(-1);
  w.Uint(18446744073709551615u);
  w.Bool(true);
  w.Null();
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.Key("<k>");
  w.Raw(" { \"x\" : [ 1 , \"<\xe2\x80\xa8 \\\" \" ] } ");
  w.EndObject();
  EXPECT_EQ(*w.Finish(),
            R"({"a":[-1,18446744073709551615,true,null,{},[]],"\u003ck\u003e":{"x":[1,"\u003c\u2028 \" "]}})");

  struct Bad {
    double v;
    const char* err;
  };
  for (const Bad& b : {Bad{std::nan(""), "json: unsupported value: NaN"},
                       Bad{INFINITY, "json: unsupported value: +Inf"},
                       Bad{-INFINITY, "json: unsupported value: -Inf"}}) {
    Writer fw;
    fw.BeginArray();
    fw.Float(b.v);
    fw.Float(std::nan(""));
    fw.EndArray();
    auto r = fw.Finish();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), b.err);
  }

  Writer rw;
  rw.Raw("{\"a\":}", "json: error calling MarshalJSON for type json.RawMessage: ");
  EXPECT_EQ(rw.Finish().error().Text(),
            "json: error calling MarshalJSON for type json.RawMessage: invalid character '}' "
            "looking for beginning of value");
}

TEST(JsonIndentTest, MatchesMarshalIndent) {
  const std::string compact = R"({"a":[1,2],"b":{},"c":[],"d":{"e":"x,y:{}"}})";
  EXPECT_EQ(Indent(compact, "", "  "),
            "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {},\n  \"c\": [],\n  \"d\": {\n"
            "    \"e\": \"x,y:{}\"\n  }\n}");
  EXPECT_EQ(Indent(compact, ">", "\t"),
            "{\n>\t\"a\": [\n>\t\t1,\n>\t\t2\n>\t],\n>\t\"b\": {},\n>\t\"c\": [],\n>\t\"d\": {\n"
            ">\t\t\"e\": \"x,y:{}\"\n>\t}\n>}");
  EXPECT_EQ(Indent("[ ]", "", " "), "[]");
  EXPECT_EQ(Indent("\"a\\\"{\"", "", " "), "\"a\\\"{\"");
  Options o;
  EXPECT_EQ(Finish("{\"a\":1}", o), "{\"a\":1}");
  o.indent = "  ";
  EXPECT_EQ(Finish("{\"a\":1}", o), "{\n  \"a\": 1\n}");
}

}  // namespace
}  // namespace platform::json
