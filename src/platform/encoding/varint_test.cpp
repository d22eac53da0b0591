#include "platform/encoding/varint.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/encoding/hex.h"

namespace platform::encoding {
namespace {

constexpr uint64_t kMaxU = std::numeric_limits<uint64_t>::max();
constexpr int64_t kMinI = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxI = std::numeric_limits<int64_t>::max();

TEST(Varint, WritesTheKnownBytes) {
  struct U {
    uint64_t v;
    std::string_view hex;
  };
  const U unsignedCases[] = {{0, "00"},         {1, "01"},   {127, "7f"},
                             {128, "8001"},     {300, "ac02"}, {16384, "808001"},
                             {uint64_t{1} << 63, "80808080808080808001"},
                             {kMaxU, "ffffffffffffffffff01"}};
  for (const U& c : unsignedCases) {
    SCOPED_TRACE(c.hex);
    Bytes out = {0xaa};  // appends, keeps what is there
    PutUvarint(out, c.v);
    EXPECT_EQ(HexEncode(out), "aa" + std::string(c.hex));
    EXPECT_EQ(UvarintSize(c.v), c.hex.size() / 2);
  }
  struct S {
    int64_t v;
    std::string_view hex;
  };
  const S signedCases[] = {{0, "00"},   {-1, "01"},   {1, "02"},     {-64, "7f"},
                           {64, "8001"}, {kMaxI, "feffffffffffffffff01"},
                           {kMinI, "ffffffffffffffffff01"}};
  for (const S& c : signedCases) {
    SCOPED_TRACE(c.hex);
    Bytes out;
    PutVarint(out, c.v);
    EXPECT_EQ(HexEncode(out), c.hex);
    EXPECT_EQ(VarintSize(c.v), c.hex.size() / 2);
  }
}

TEST(Varint, RoundTripsEdgeValues) {
  for (uint64_t v : {uint64_t{0}, uint64_t{1}, uint64_t{127}, uint64_t{128}, uint64_t{255},
                     uint64_t{256}, uint64_t{1} << 35, kMaxU - 1, kMaxU}) {
    Bytes out;
    PutUvarint(out, v);
    out.push_back(0x7f);  // a following value is not read
    size_t used = 0;
    EXPECT_EQ(Uvarint(out, &used).value(), v);
    EXPECT_EQ(used, out.size() - 1);
  }
  for (int64_t v : {kMinI, kMinI + 1, int64_t{-65}, int64_t{-64}, int64_t{-1}, int64_t{0},
                    int64_t{63}, int64_t{64}, kMaxI - 1, kMaxI}) {
    Bytes out;
    PutVarint(out, v);
    size_t used = 0;
    EXPECT_EQ(Varint(out, &used).value(), v);
    EXPECT_EQ(used, out.size());
  }
  // Non-minimal encodings are read as the original decoder reads them.
  size_t used = 0;
  EXPECT_EQ(Uvarint(HexDecode("8000").value(), &used).value(), 0u);
  EXPECT_EQ(used, 2u);
  EXPECT_EQ(Uvarint(HexDecode("01").value(), nullptr).value(), 1u);
}

TEST(Varint, TellsShortInputFromOverflow) {
  struct Case {
    std::string_view hex, error;
  };
  const Case cases[] = {
      {"", "EOF"},
      {"80", "unexpected EOF"},
      {"ffffffffffffffffff", "unexpected EOF"},
      // A tenth byte may only carry the top bit.
      {"ffffffffffffffffff02", "binary: varint overflows a 64-bit integer"},
      {"80808080808080808002", "binary: varint overflows a 64-bit integer"},
      // Ten bytes that all ask for more.
      {"8080808080808080808000", "binary: varint overflows a 64-bit integer"},
      {"ffffffffffffffffffff01", "binary: varint overflows a 64-bit integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    Bytes in = HexDecode(c.hex).value();
    size_t used = 99;
    auto u = Uvarint(in, &used);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().Text(), c.error);
    EXPECT_EQ(used, 99u);  // untouched on failure
    auto s = Varint(in, &used);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace platform::encoding
