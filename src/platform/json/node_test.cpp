#include "platform/json/node.h"

#include <gtest/gtest.h>

namespace platform::json {
namespace {

TEST(JsonParseTest, SyntaxErrorsMatchGo) {
  struct Case {
    std::string_view in;
    const char* err;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"1e", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"{}}", "invalid character '}' after top-level value"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.a", "invalid character 'a' after decimal point in numeric literal"},
      {"1ea", "invalid character 'a' in exponent of numeric literal"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"fals", "unexpected end of JSON input"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {std::string_view("\"\x01\"", 3), "invalid character '\\x01' in string literal"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},
      {"\x80", "invalid character '\\u0080' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = Parse(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.err);
    EXPECT_FALSE(Validate(c.in).has_value());
  }
}

TEST(JsonParseTest, DepthLimit) {
  std::string deep(10000, '[');
  deep += std::string(10000, ']');
  EXPECT_TRUE(Parse(deep).has_value());
  std::string deeper(10001, '[');
  deeper += std::string(10001, ']');
  EXPECT_EQ(Parse(deeper).error().Text(), "exceeded max depth");
}

TEST(JsonParseTest, TreeAndStrings) {
  const std::string text = R"( {"a": [1, -2.5e3, "x"], "b": {"c": null}, "a": true, "": false} )";
  auto r = Parse(text);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  const Node& root = *r;
  ASSERT_EQ(root.kind, Node::Kind::kObject);
  ASSERT_EQ(root.children.size(), 4u);
  EXPECT_EQ(root.raw, text.substr(1, text.size() - 2));
  const Node& a = root.children[0];
  EXPECT_EQ(a.key, "a");
  ASSERT_EQ(a.children.size(), 3u);
  EXPECT_EQ(a.children[1].text, "-2.5e3");
  EXPECT_EQ(a.children[1].raw, "-2.5e3");
  EXPECT_EQ(a.raw, "[1, -2.5e3, \"x\"]");
  EXPECT_EQ(root.children[1].children[0].KindName(), "null");
  EXPECT_TRUE(root.children[2].boolean);
  EXPECT_EQ(root.children[3].key, "");
  EXPECT_EQ(Parse("[]")->children.size(), 0u);
  EXPECT_EQ(Parse(" [ ] ")->raw, "[ ]");

  struct Str {
    std::string_view in;
    std::string_view want;
  };
  const Str strs[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u4E2D")", "\xc3\xa9\xe4\xb8\xad"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83d")", "\xef\xbf\xbd"},
      {R"("\ude00\ud83d")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\ud83dx")", "\xef\xbf\xbdx"},
      {R"("\ud83d\u0041")", "\xef\xbf\xbd" "A"},
      {"\"a\xff\"", "a\xef\xbf\xbd"},
      {"\"\xe4\xb8\xad\"", "\xe4\xb8\xad"},
      {R"("\u0000")", std::string_view("\0", 1)},
  };
  for (const auto& s : strs) {
    SCOPED_TRACE(s.in);
    auto n = Parse(s.in);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    EXPECT_EQ(n->text, s.want);
  }
}

}  // namespace
}  // namespace platform::json
