#include "platform/crypto/blake2.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/encoding/hex.h"

namespace platform::crypto {
namespace {

using encoding::HexEncode;

// Known answers of the reference implementation for short digests, full digests and inputs of
// several blocks (768 bytes: 0, 1, ..., 255 three times).
TEST(Blake2, AnyDigestLengthMatchesTheReference) {
  std::string many;
  for (int r = 0; r < 3; ++r) {
    for (int i = 0; i < 256; ++i) many.push_back(static_cast<char>(i));
  }
  struct Case {
    bool b;
    std::string input;
    size_t len;
    const char* want;
  } cases[] = {
      {true, "", 1, "2e"},
      {true, "", 64,
       "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce"},
      {true, "abc", 20, "384264f676f39536840523f284921cdc68b6846b"},
      {true, "abc", 64,
       "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923"},
      {true, many, 32, "b8007121274217790e2923e0ad7027986e5a99d5531ef6ae7d294140fc81615d"},
      {false, "", 32, "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9"},
      {false, "abc", 1, "0d"},
      {false, "abc", 20, "5ae3b99be29b01834c3b508521ede60438f8de17"},
      {false, "abc", 31, "6ffb901930ebaf1d3cabe0b60c20de3bc9dd26269325629f1671304fe6bb26"},
      {false, "abc", 32, "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"},
      {false, many, 20, "9db70cd8da324ae5a4a40efb78b0dd48922aea4f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.b ? "b " : "s ") + std::to_string(c.input.size()) + "/" +
                 std::to_string(c.len));
    auto d = c.b ? Blake2b(ToBytes(c.input), c.len) : Blake2s(ToBytes(c.input), c.len);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(HexEncode(*d), c.want);
  }
}

TEST(Blake2, RefusesLengthsOutsideTheRange) {
  EXPECT_EQ(Blake2b({}, 0).error().Text(), "invalid BLAKE2b digest length 0");
  EXPECT_EQ(Blake2b({}, 65).error().Text(), "invalid BLAKE2b digest length 65");
  EXPECT_EQ(Blake2s({}, 33).error().Text(), "invalid BLAKE2s digest length 33");
}

}  // namespace
}  // namespace platform::crypto
