#include "platform/encoding/hex.h"

#include <gtest/gtest.h>

namespace platform::encoding {
namespace {

// RFC 4648 section 10 (base16).
TEST(Hex, EncodesAndDecodesRfc4648Vectors) {
  struct Case {
    std::string_view plain, upper;
  };
  const Case cases[] = {{"", ""},           {"f", "66"},           {"fo", "666F"},
                        {"foo", "666F6F"},  {"foob", "666F6F62"},  {"fooba", "666F6F6261"},
                        {"foobar", "666F6F626172"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(HexEncodeUpper(AsBytes(c.plain)), c.upper);
    std::string lower(c.upper);
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(HexEncode(AsBytes(c.plain)), lower);
    EXPECT_EQ(HexDecode(c.upper).value(), ToBytes(c.plain));
    EXPECT_EQ(HexDecode(lower).value(), ToBytes(c.plain));
  }
  EXPECT_EQ(HexDecode("fFaA09").value(), (Bytes{0xff, 0xaa, 0x09}));
  const Bytes all = [] {
    Bytes b;
    for (int i = 0; i < 256; ++i) b.push_back(static_cast<uint8_t>(i));
    return b;
  }();
  EXPECT_EQ(HexDecode(HexEncode(all)).value(), all);
}

TEST(Hex, RejectsBadInputWithTheDecodersTexts) {
  struct Case {
    std::string_view in, error;
  };
  const Case cases[] = {
      {"abc", "encoding/hex: odd length hex string"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"g0", "encoding/hex: invalid byte: U+0067 'g'"},
      // A bad last digit is reported before the odd length.
      {"00g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"zzg", "encoding/hex: invalid byte: U+007A 'z'"},
      {"0 ", "encoding/hex: invalid byte: U+0020 ' '"},
      {std::string_view("\x01\x02", 2), "encoding/hex: invalid byte: U+0001"},
      {"\xff" "0", "encoding/hex: invalid byte: U+00FF '\xc3\xbf'"},
      {"\xad" "0", "encoding/hex: invalid byte: U+00AD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = HexDecode(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace platform::encoding
