#include "engine/libs/bytes/hex_bytes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace engine::libs::bytes {
namespace {

using platform::Bytes;

TEST(HexBytes, TextJsonAndFormattedForms) {
  const HexBytes h(Bytes{0x0A, 0xFF});
  EXPECT_EQ(h.String(), "0AFF");
  EXPECT_EQ(*h.MarshalJSON(), "\"0AFF\"");
  for (const std::string& text : {fmt::format("{}", h), fmt::format("{:x}", h),
                                  fmt::format("{:X}", h), fmt::format("{:s}", h),
                                  fmt::format("{:v}", h)}) {
    EXPECT_EQ(text, "0AFF");
  }
  EXPECT_EQ(fmt::format("{:p}", h), fmt::format("{}", static_cast<const void*>(h.data())));
  EXPECT_EQ(*HexBytes().MarshalJSON(), "\"\"");
  EXPECT_EQ(HexBytes().String(), "");
  EXPECT_EQ(*h.Marshal(), h.Bytes());
}

TEST(HexBytes, UnmarshalJson) {
  HexBytes h;
  ASSERT_TRUE(h.UnmarshalJSON("\"0aff\""));
  EXPECT_EQ(h.Bytes(), (Bytes{0x0A, 0xFF}));
  ASSERT_TRUE(h.UnmarshalJSON("\"\""));
  EXPECT_TRUE(h.empty());

  const struct {
    std::string text;
    std::string error;
  } bad[] = {
      {"0aff", "invalid hex string: 0aff"},
      {"\"", "invalid hex string: \""},
      {"null", "invalid hex string: null"},
      {"", "invalid hex string: "},
      {"\"0aff", "invalid hex string: \"0aff"},
      {"\"0g\"", "encoding/hex: invalid byte: U+0067 'g'"},
      {"\"0af\"", "encoding/hex: odd length hex string"},
  };
  for (const auto& c : bad) {
    HexBytes kept(Bytes{1, 2});
    auto r = kept.UnmarshalJSON(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.error) << c.text;
    EXPECT_EQ(kept.Bytes(), (Bytes{1, 2})) << "a failed decode changed the value: " << c.text;
  }
}

TEST(HexBytes, BinaryFormIsTheBytes) {
  HexBytes h;
  ASSERT_TRUE(h.Unmarshal(Bytes{0, 1, 2}));
  EXPECT_EQ(h.Bytes(), (Bytes{0, 1, 2}));
  EXPECT_EQ(h.MarshalAmino(), (Bytes{0, 1, 2}));
}

}  // namespace
}  // namespace engine::libs::bytes
