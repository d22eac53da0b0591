#include "platform/encoding/base64.h"

#include <gtest/gtest.h>

namespace platform::encoding {
namespace {

// RFC 4648 section 10.
TEST(Base64, EncodesAndDecodesRfc4648Vectors) {
  struct Case {
    std::string_view plain, padded, raw;
  };
  const Case cases[] = {{"", "", ""},
                        {"f", "Zg==", "Zg"},
                        {"fo", "Zm8=", "Zm8"},
                        {"foo", "Zm9v", "Zm9v"},
                        {"foob", "Zm9vYg==", "Zm9vYg"},
                        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
                        {"foobar", "Zm9vYmFy", "Zm9vYmFy"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    for (Base64Kind k : {Base64Kind::Std, Base64Kind::URL}) {
      EXPECT_EQ(Base64Encode(AsBytes(c.plain), k), c.padded);
      EXPECT_EQ(Base64Decode(c.padded, k).value(), ToBytes(c.plain));
    }
    for (Base64Kind k : {Base64Kind::RawStd, Base64Kind::RawURL}) {
      EXPECT_EQ(Base64Encode(AsBytes(c.plain), k), c.raw);
      EXPECT_EQ(Base64Decode(c.raw, k).value(), ToBytes(c.plain));
    }
  }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoSymbols) {
  const Bytes data = {0xfb, 0xff, 0xbf, 0xfb, 0xff};
  struct Case {
    Base64Kind kind;
    std::string_view text;
  };
  const Case cases[] = {{Base64Kind::Std, "+/+/+/8="},
                        {Base64Kind::URL, "-_-_-_8="},
                        {Base64Kind::RawStd, "+/+/+/8"},
                        {Base64Kind::RawURL, "-_-_-_8"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64Encode(data, c.kind), c.text);
    EXPECT_EQ(Base64Decode(c.text, c.kind).value(), data);
  }
  // Each alphabet refuses the other's symbols.
  EXPECT_EQ(Base64Decode("-_-_-_8=", Base64Kind::Std).error().Text(),
            "illegal base64 data at input byte 0");
  EXPECT_EQ(Base64Decode("+/+/+/8=", Base64Kind::URL).error().Text(),
            "illegal base64 data at input byte 0");
}

TEST(Base64, SkipsLineBreaks) {
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy\n").value(), ToBytes("foobar"));
  EXPECT_EQ(Base64Decode("Zm\n9vYg=\r\n=").value(), ToBytes("foob"));
  EXPECT_EQ(Base64Decode("\n").value(), Bytes{});
  EXPECT_EQ(Base64Decode("Zm9vYg\n", Base64Kind::RawStd).value(), ToBytes("foob"));
}

// The error positions are those of the original runtime's decoder.
TEST(Base64, RejectsCorruptInputAtTheRightByte) {
  struct Case {
    std::string_view in;
    size_t at;
  };
  const Case padded[] = {
      {"!!!!", 0}, {"====", 0},     {"x===", 1},     {"=AAA", 0},    {"A=AA", 1},
      {"AA=A", 2}, {"AA==A", 4},    {"AAA=AAAA", 4}, {"AAAAA", 4},   {"AAAAAA", 4},
      {"A=", 1},   {"A==", 1},      {"AA=", 3},      {"AAAAAA=", 7}, {"YWJjZA=====", 8},
      {"A!\n", 1}, {"A=\n", 1},     {"AAAA=", 4},    {"Zg", 0},      {"Zg=\n", 4},
  };
  for (const Case& c : padded) {
    SCOPED_TRACE(c.in);
    auto r = Base64Decode(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "illegal base64 data at input byte " + std::to_string(c.at));
  }
  const Case raw[] = {{"Zg==", 2}, {"Z", 0}, {"Zm9vY", 4}, {"Zm9v!", 4}};
  for (const Case& c : raw) {
    SCOPED_TRACE(c.in);
    auto r = Base64Decode(c.in, Base64Kind::RawStd);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "illegal base64 data at input byte " + std::to_string(c.at));
  }
}

}  // namespace
}  // namespace platform::encoding
