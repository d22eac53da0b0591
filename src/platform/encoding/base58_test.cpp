#include "platform/encoding/base58.h"

#include <gtest/gtest.h>

#include "platform/encoding/hex.h"

namespace platform::encoding {
namespace {

// The vectors that Bitcoin publishes for its Base58 encoder.
TEST(Base58, EncodesAndDecodesBitcoinVectors) {
  struct Case {
    std::string_view hex, text;
  };
  const Case cases[] = {
      {"", ""},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"636363", "aPEr"},
      {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
      {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
      {"516b6fcd0f", "ABnLTmg"},
      {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
      {"572e4794", "3EFU7m"},
      {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
      {"10c8511e", "Rt5zm"},
      {"00000000000000000000", "1111111111"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Bytes data = HexDecode(c.hex).value();
    EXPECT_EQ(Base58Encode(data), c.text);
    EXPECT_EQ(Base58Decode(c.text).value(), data);
  }
}

TEST(Base58, RoundTripsLeadingZerosAndLongInput) {
  Bytes data = {0, 0, 0, 1, 0, 255};
  for (int i = 0; i < 300; ++i) data.push_back(static_cast<uint8_t>(i * 7));
  EXPECT_EQ(Base58Decode(Base58Encode(data)).value(), data);
  EXPECT_EQ(Base58Encode(Bytes{0}), "1");
  EXPECT_EQ(Base58Decode("1").value(), Bytes{0});
}

TEST(Base58, RejectsCharactersOutsideTheAlphabet) {
  struct Case {
    std::string_view in, error;
  };
  const Case cases[] = {
      {"0", "invalid base58 digit ('0')"},   {"abO", "invalid base58 digit ('O')"},
      {"I", "invalid base58 digit ('I')"},   {"1l", "invalid base58 digit ('l')"},
      {"a b", "invalid base58 digit (' ')"}, {std::string_view("a\0", 2), "invalid base58 digit ('\\x00')"},
      {"\xc3\xa9", "invalid base58 digit ('\\xc3')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = Base58Decode(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace platform::encoding
