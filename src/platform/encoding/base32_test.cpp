#include "platform/encoding/base32.h"

#include <gtest/gtest.h>

namespace platform::encoding {
namespace {

// RFC 4648 section 10; the raw lower-case form is the same text lowered and unpadded.
TEST(Base32, EncodesAndDecodesRfc4648Vectors) {
  struct Case {
    std::string_view plain, std, rawLower;
  };
  const Case cases[] = {{"", "", ""},
                        {"f", "MY======", "my"},
                        {"fo", "MZXQ====", "mzxq"},
                        {"foo", "MZXW6===", "mzxw6"},
                        {"foob", "MZXW6YQ=", "mzxw6yq"},
                        {"fooba", "MZXW6YTB", "mzxw6ytb"},
                        {"foobar", "MZXW6YTBOI======", "mzxw6ytboi"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(Base32Encode(AsBytes(c.plain)), c.std);
    EXPECT_EQ(Base32Encode(AsBytes(c.plain), Base32Kind::RawLower), c.rawLower);
    EXPECT_EQ(Base32Decode(c.std).value(), ToBytes(c.plain));
    EXPECT_EQ(Base32Decode(c.rawLower, Base32Kind::RawLower).value(), ToBytes(c.plain));
  }
  EXPECT_EQ(Base32Decode("MZXW\r\n6YTB\n").value(), ToBytes("fooba"));
}

TEST(Base32, RejectsCorruptInputAtTheRightByte) {
  struct Case {
    std::string_view in;
    size_t at;
  };
  const Case std[] = {
      {"!!!!", 0},     {"!===", 0},      {"AA=A====", 2}, {"AAA=AAAA", 3}, {"MMMMMMMMM", 8},
      {"MMMMMM", 0},   {"A=", 1},        {"AA=", 3},      {"AA==", 4},     {"AA===", 5},
      {"AAAA=", 5},    {"AAAA==", 6},    {"AAAAA=", 6},   {"AAAAA==", 7},  {"A=======", 1},
      {"AAA=====", 3}, {"AAAAAA==", 6},  {"my======", 0},
      // Nothing may follow the padded last group.
      {"AA======X", 8}, {"MZXW6YQ==", 8},
  };
  for (const Case& c : std) {
    SCOPED_TRACE(c.in);
    auto r = Base32Decode(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "illegal base32 data at input byte " + std::to_string(c.at));
  }
  const Case raw[] = {{"m", 1}, {"mzx", 3}, {"mzxw6y", 6}, {"MY", 0}, {"my==", 2}, {"mzx1", 3}};
  for (const Case& c : raw) {
    SCOPED_TRACE(c.in);
    auto r = Base32Decode(c.in, Base32Kind::RawLower);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "illegal base32 data at input byte " + std::to_string(c.at));
  }
}

TEST(Base32, PaddedLengthsThatAnEncoderWritesAreAccepted) {
  for (std::string_view ok : {"AA======", "AAAA====", "AAAAA===", "AAAAAAA=", "AAAAAAAA"}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(Base32Decode(ok).has_value());
  }
}

}  // namespace
}  // namespace platform::encoding
