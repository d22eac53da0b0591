#include "platform/encoding/der.h"

#include <gtest/gtest.h>

#include "platform/encoding/hex.h"

namespace platform::encoding {
namespace {

TEST(Der, WritesMinimalLengthsAndReadsThemBack) {
  for (size_t n : {0u, 1u, 127u, 128u, 255u, 256u, 70000u}) {
    Bytes v(n, 0xab), out;
    AppendDerTLV(out, 0x04, v);
    size_t hdr = n < 0x80 ? 2 : n < 0x100 ? 3 : n < 0x10000 ? 4 : 5;
    ASSERT_EQ(out.size(), hdr + n) << n;
    ByteView in = out;
    auto got = ReadDerTLV(in, 0x04);
    ASSERT_TRUE(got) << n;
    EXPECT_EQ(got->size(), n);
    EXPECT_TRUE(in.empty());
  }
}

TEST(Der, RefusesWhatIsNotStrictDer) {
  struct Case {
    const char* hex;
    const char* text;
  } cases[] = {
      {"", "asn1: syntax error: data truncated"},
      {"04", "asn1: syntax error: data truncated"},
      {"0403aabb", "asn1: syntax error: data truncated"},
      {"0201aa", "asn1: structure error: tags don't match"},
      {"0480", "asn1: syntax error: indefinite length found (not DER)"},
      {"0485ffffffffff", "asn1: syntax error: indefinite length found (not DER)"},
      {"048105aabbccddee", "asn1: structure error: non-minimal length"},
      {"04820080" , "asn1: structure error: superfluous leading zeros in length"},
      {"0482", "asn1: syntax error: data truncated"},
      {"04840fffffff00", "asn1: syntax error: data truncated"},
  };
  for (const auto& c : cases) {
    auto bytes = HexDecode(c.hex);
    ASSERT_TRUE(bytes) << c.hex;
    ByteView in = *bytes;
    auto got = ReadDerTLV(in, 0x04);
    ASSERT_FALSE(got) << c.hex;
    EXPECT_EQ(got.error().Text(), c.text) << c.hex;
  }
}

TEST(Der, ReadsElementsInSequence) {
  Bytes out;
  AppendDerTLV(out, 0x01, Bytes{0xff});
  AppendDerTLV(out, 0x04, Bytes{1, 2, 3});
  ByteView in = out;
  auto a = ReadDerTLV(in, 0x01);
  auto b = ReadDerTLV(in, 0x04);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Bytes(a->begin(), a->end()), Bytes{0xff});
  EXPECT_EQ(Bytes(b->begin(), b->end()), (Bytes{1, 2, 3}));
  EXPECT_TRUE(in.empty());
}

}  // namespace
}  // namespace platform::encoding
