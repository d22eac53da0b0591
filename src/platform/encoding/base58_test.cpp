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

// Digit by digit, as written out by hand: the encoder and decoder, which take several bytes or
// digits per step, must agree with it at every length and at every count of leading zeros, where
// their steps and limbs end at other places.
std::string SlowEncode(const Bytes& data) {
  static constexpr char kDigits[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  Bytes n(data.begin(), data.end());
  std::string rev;
  auto nonzero = [&] {
    for (uint8_t b : n) if (b) return true;
    return false;
  };
  while (nonzero()) {
    unsigned rem = 0;
    for (uint8_t& b : n) {
      const unsigned cur = rem * 256 + b;
      b = static_cast<uint8_t>(cur / 58);
      rem = cur % 58;
    }
    rev.push_back(kDigits[rem]);
  }
  for (size_t i = 0; i < data.size() && data[i] == 0; ++i) rev.push_back('1');
  return std::string(rev.rbegin(), rev.rend());
}

TEST(Base58, AgreesWithTheDigitByDigitFormAtEveryLength) {
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<uint8_t>(seed >> 16);
  };
  for (size_t len = 0; len <= 80; ++len) {
    for (size_t zeros = 0; zeros <= 3 && zeros <= len; ++zeros) {
      for (int fill = 0; fill < 3; ++fill) {
        Bytes data(len);
        for (size_t i = 0; i < len; ++i) {
          data[i] = i < zeros ? 0 : fill == 0 ? next() : fill == 1 ? 0xff : static_cast<uint8_t>(i % 2);
        }
        SCOPED_TRACE(HexEncode(data));
        const std::string text = Base58Encode(data);
        EXPECT_EQ(text, SlowEncode(data));
        EXPECT_EQ(Base58Decode(text).value(), data);
      }
    }
  }
  // Zero digits ('1') inside a text and a top group of fewer than five digits.
  for (std::string_view text : {"21", "2111111", "z1z1z1z1z1z", "111z", "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"}) {
    SCOPED_TRACE(text);
    auto data = Base58Decode(text);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(SlowEncode(*data), text);
  }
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
