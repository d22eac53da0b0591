#include "framework/codec/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/json/value.h"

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

// SortJSON puts text that is canonical but for its key order in order in one pass, and
// IsSortedJSON vouches for text without reading it into a value; both must agree with reading
// the text into a value and writing it back sorted, for every text, down to the last byte.
TEST(SortJSON, OnePassAgreesWithTheFullWay) {
  auto full = [](std::string_view text) -> platform::Result<std::string> {
    auto v = platform::json::ParseValue(text);
    if (!v) return std::unexpected(v.error());
    return platform::json::MarshalValue(*v, {}, true);
  };
  struct Case {
    std::string text;
    bool sorted;  // what IsSortedJSON must answer
  };
  const std::vector<Case> cases = {
      {R"({"type":"framework/MsgSend","value":{"amount":[{"amount":"1","denom":"kqz"}],"from_address":"zuln1x","to_address":"zuln1y"}})", true},
      {R"({"type":"framework/MsgSend","value":{"from_address":"zuln1x","to_address":"zuln1y","amount":[{"denom":"kqz","amount":"1"}]}})", false},
      {R"({"b":"x","a":{"d":[],"c":{}},"":null})", false},
      {R"({"":null,"a":{"c":{},"d":[]},"b":"x"})", true},
      {R"([true,false,null,"a\u003cb\u003ec\u0026d","\u2028\u2029","q\"\\\n\r\t\u0001\u001f"])", true},
      {R"(["\u0008"])", true},
      {R"(["\b"])", false},
      {R"(["\/"])", false},
      {R"(["\u0041"])", false},
      {R"(["\u000a"])", false},
      {R"(["\u003C"])", false},
      {R"(["\ufffd"])", false},
      {"[\"\xef\xbf\xbd\"]", false},
      {"[\"\xff\"]", false},
      {"[\"\xe2\x80\xa8\"]", false},
      {"[\"caf\xc3\xa9 \xe4\xb8\xad\"]", true},
      {"[\"a<b\"]", false},
      {"[\"tab\there\"]", false},
      {R"({"a":1})", false},
      {R"([1,2.5,-3])", false},
      {R"({"k":"1","k":"2"})", false},
      {R"({"b":"1","a":"2","b":"3"})", false},
      {R"({"a\u0026":"1"})", false},
      {R"({"é":"1","z":"2"})", false},
      {R"({"z":"2","é":"1"})", true},
      {R"({ "a":"1"})", false},
      {R"({"a":"1"} )", false},
      {R"({"a":"1"}{)", false},
      {R"({"a":"1",})", false},
      {R"({"a")", false},
      {R"(["a")", false},
      {R"("unterminated)", false},
      {R"(["\u00)", false},
      {"", false},
      {"tru", false},
      {"nul", false},
      {std::string(100, '[') + std::string(100, ']'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsSortedJSON(c.text), c.sorted);
    auto want = full(c.text);
    auto got = SortJSON(c.text);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(*got, *want);
      if (c.sorted) { EXPECT_EQ(*want, c.text); }
    } else {
      EXPECT_EQ(got.error().Text(), want.error().Text());
    }
  }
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
