#include "framework/codec/json.h"

#include <gtest/gtest.h>

namespace framework::codec {
namespace {

TEST(SortJSON, CanonicalForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({ "b" : 1, "a" : [true, null, "x<y"] })", R"({"a":[true,null,"x\u003cy"],"b":1})"},
      {R"({"n":1.0})", R"({"n":1})"},
      {"1e21", "1e+21"},
      {"1e20", "100000000000000000000"},
      {"0.0000001", "1e-7"},
      {"0.000001", "0.000001"},
      {"-2.5E3", "-2500"},
      {"9007199254740993", "9007199254740992"},
      {R"({"k":1,"k":2})", R"({"k":2})"},
      {" 5 ", "5"},
      {R"({"z":{"b":1,"a":2},"a":[{"d":1,"c":2}]})", R"({"a":[{"c":2,"d":1}],"z":{"a":2,"b":1}})"},
      {R"(["a&b>c", "\u2028", "tab\there", "\u0001", "é"])",
       R"(["a\u0026b\u003ec","\u2028","tab\there","\u0001","é"])"},
      {"\"\xff\"", "\"\xEF\xBF\xBD\""},
      {"0.1", "0.1"},
      {"123456789.125", "123456789.125"},
  };
  for (const auto& c : cases) {
    auto r = SortJSON(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Text();
    EXPECT_EQ(*r, c.out) << c.in;
  }
  for (const char* bad : {"", "{", "[1,]", "nope", "1 2", "1e400"}) {
    EXPECT_FALSE(SortJSON(bad).has_value()) << bad;
  }
  EXPECT_EQ(SortJSON("{").error().Text(), "unexpected end of JSON input");
  EXPECT_EQ(SortJSON("1e400").error().Text(),
            "json: cannot unmarshal number 1e400 into Go value of type float64");
  EXPECT_THROW(MustSortJSON("{"), platform::Panic);
}

TEST(IndentJSON, TwoBlanksPerLevel) {
  auto r = IndentJSON(R"({"a":"1","b":[],"c":{"d":true}})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "{\n  \"a\": \"1\",\n  \"b\": [],\n  \"c\": {\n    \"d\": true\n  }\n}");
  EXPECT_EQ(*IndentJSON(R"([1, "a,b:\"c", {}])"), "[\n  1,\n  \"a,b:\\\"c\",\n  {}\n]");
  EXPECT_FALSE(IndentJSON("{").has_value());
}

}  // namespace
}  // namespace framework::codec
