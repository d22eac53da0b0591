#include "platform/encoding/bech32.h"

#include <gtest/gtest.h>

#include "platform/encoding/hex.h"

namespace platform::encoding {
namespace {

Bytes Range32() {
  Bytes b;
  for (uint8_t i = 0; i < 32; ++i) b.push_back(i);
  return b;
}

// The valid strings of BIP-173: each decodes, and encoding what it decodes to gives the string
// back in lower case.
TEST(Bech32, DecodesAndReencodesBip173ValidStrings) {
  const std::string_view valid[] = {
      "A12UEL5L",
      "a12uel5l",
      "an83characterlonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1tt5tgs",
      "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw",
      "11qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqc8247j",
      "split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w",
      "?1ezyfcl",
  };
  for (std::string_view text : valid) {
    SCOPED_TRACE(text);
    auto d = Bech32Decode(text);
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(Bech32Encode(d->hrp, d->data5).value(), lower);
  }
  auto d = Bech32Decode("abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw").value();
  EXPECT_EQ(d.hrp, "abcdef");
  EXPECT_EQ(d.data5, Range32());
  auto upper = Bech32Decode("A12UEL5L").value();
  EXPECT_EQ(upper.hrp, "a");
  EXPECT_TRUE(upper.data5.empty());
  // The prefix is lowered before the checksum is computed.
  EXPECT_EQ(Bech32Encode("A", {}).value(), "a12uel5l");
}

TEST(Bech32, RejectsBip173InvalidStringsWithTheDecodersTexts) {
  struct Case {
    std::string_view in, error;
  };
  const Case cases[] = {
      {"\x20" "1nwldj5", "invalid character in string: ' '"},
      {"\x7f" "1axkwrx", "invalid character in string: '\x7f'"},
      {"\x80" "1eym55h", "invalid character in string: '\xc2\x80'"},
      {"an84characterslonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1569pvx",
       "invalid bech32 string length 91"},
      {"pzry9x0s0muk", "invalid index of 1"},
      {"1pzry9x0s0muk", "invalid index of 1"},
      {"x1b4n0q5v", "failed converting data to bytes: invalid character not part of charset: 98"},
      {"li1dgmt3", "invalid index of 1"},
      {"de1lg7wt\xff", "invalid character in string: '\xc3\xbf'"},
      {"A1G7SGD8", "checksum failed. Expected 2uel5l, got g7sgd8."},
      {"10a06t8", "invalid bech32 string length 7"},
      {"1qzzfhee", "invalid index of 1"},
      {"A12uEL5L", "string not all lowercase or all uppercase"},
      {"a12uel5m", "checksum failed. Expected 2uel5l, got 2uel5m."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = Bech32Decode(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(Bech32, EncoderRefusesValuesAndPrefixesItCannotWrite) {
  EXPECT_EQ(Bech32Encode("a", Bytes{1, 32}).error().Text(),
            "unable to convert data bytes to chars: invalid data byte: 32");
  EXPECT_FALSE(Bech32Encode("a b", Bytes{1}).has_value());
  EXPECT_FALSE(Bech32Encode("a\x7f", Bytes{1}).has_value());
  // An empty prefix is written (the text is not decodable, as BIP-173 wants a prefix).
  EXPECT_EQ(Bech32Encode("", Bytes{}).value().substr(0, 1), "1");
}

// BIP-173's segwit example: the 20-byte program regroups into the 5-bit values that the
// example's data part spells after the witness version, and back.
TEST(Bech32, ConvertBitsMatchesTheSegwitExample) {
  const std::string_view alphabet = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
  Bytes groups;
  for (char c : std::string_view("w508d6qejxtdg4y5r3zarvary0c5xw7k")) {
    groups.push_back(static_cast<uint8_t>(alphabet.find(c)));
  }
  Bytes program = HexDecode("751e76e8199196d454941c45d1b3a323f1433bd6").value();
  EXPECT_EQ(ConvertBits(program, 8, 5, true).value(), groups);
  EXPECT_EQ(ConvertBits(groups, 5, 8, false).value(), program);
}

TEST(Bech32, ConvertBitsChecksGroupsAndLeftovers) {
  struct Case {
    Bytes in;
    int from, to;
    bool pad;
    Result<Bytes> want;
  };
  const Case cases[] = {
      {{0xff}, 8, 5, true, Bytes{31, 28}},
      {{0xff}, 8, 5, false, Err("invalid incomplete group")},  // 3 leftover bits, not zero
      {{31, 28}, 5, 8, false, Bytes{0xff}},                     // 2 zero bits left over: fine
      {{31, 29}, 5, 8, false, Err("invalid incomplete group")},  // leftover bits not zero
      {{31}, 5, 8, false, Err("invalid incomplete group")},      // 5 bits left over
      {{31}, 5, 8, true, Bytes{0xf8}},
      {{}, 8, 5, true, Bytes{}},
      {{32}, 5, 8, false, Err("invalid data range")},
      {{1}, 0, 8, false, Err("only bit groups between 1 and 8 allowed")},
      {{1}, 8, 9, false, Err("only bit groups between 1 and 8 allowed")},
      {{1, 0, 1, 1, 0, 0, 0, 1}, 1, 8, false, Bytes{0xb1}},
  };
  for (const Case& c : cases) {
    auto got = ConvertBits(c.in, c.from, c.to, c.pad);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().Text(), c.want.error().Text());
    }
  }
}

TEST(Bech32, AddressesRoundTripThroughConvertAndEncode) {
  Bytes address = HexDecode("0102030405060708090a0b0c0d0e0f1011121314").value();
  std::string text = Bech32ConvertAndEncode("zuln", address).value();
  EXPECT_EQ(text.size(), 43u);
  EXPECT_EQ(text.substr(0, 5), "zuln1");
  auto back = Bech32DecodeAndConvert(text).value();
  EXPECT_EQ(back.hrp, "zuln");
  EXPECT_EQ(back.data5, address);
  // Upper-case text is read too; the prefix comes back lowered.
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(Bech32DecodeAndConvert(upper).value().hrp, "zuln");
  EXPECT_EQ(Bech32DecodeAndConvert(upper).value().data5, address);
}

TEST(Bech32, ConvertingCallsWrapTheirCauses) {
  std::string tooLong = "zuln1" + std::string(80, 'q') + "qqqqqq";
  ASSERT_EQ(tooLong.size(), 91u);
  EXPECT_EQ(Bech32DecodeAndConvert(tooLong).error().Text(),
            "decoding bech32 failed: invalid bech32 string length 91");
  EXPECT_EQ(Bech32DecodeAndConvert("a12uel5m").error().Text(),
            "decoding bech32 failed: checksum failed. Expected 2uel5l, got 2uel5m.");
  // One 5-bit value is too short for a byte.
  std::string oneGroup = Bech32Encode("a", Bytes{0}).value();
  EXPECT_EQ(Bech32DecodeAndConvert(oneGroup).error().Text(),
            "decoding bech32 failed: invalid incomplete group");
  // An encoder failure is passed on unwrapped.
  auto bad = Bech32ConvertAndEncode("a b", Bytes{1});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), Bech32Encode("a b", Bytes{0, 16}).error().Text());
}

}  // namespace
}  // namespace platform::encoding
