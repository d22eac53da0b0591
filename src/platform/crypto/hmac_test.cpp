#include "platform/crypto/hmac.h"

#include <gtest/gtest.h>

#include "platform/crypto/hkdf.h"
#include "platform/encoding/hex.h"

namespace platform::crypto {
namespace {

using encoding::HexDecode;
using encoding::HexEncode;

// RFC 4231 test cases 1, 2, 3, 4, 6 and 7 (short, long, block-size and longer-than-block keys).
TEST(Hmac, MatchesRfc4231) {
  struct Case {
    Bytes key;
    Bytes data;
    std::string_view sha256, sha512;
  };
  const Case cases[] = {
      {Bytes(20, 0x0b), ToBytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eae"
       "a3f4e4be9d914eeb61f1702e696c203a126854"},
      {ToBytes("Jefe"), ToBytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8"
       "f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {Bytes(20, 0xaa), Bytes(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
       "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e"
       "67c807b946a337bee8942674278859e13292fb"},
      {HexDecode("0102030405060708090a0b0c0d0e0f10111213141516171819").value(), Bytes(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
       "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5"
       "788063a5f19741120c4f2de2adebeb10a298dd"},
      {Bytes(131, 0xaa), ToBytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d"
       "6a1e5295e64f73f63f0aec8b915a985d786598"},
      {Bytes(131, 0xaa),
       ToBytes("This is a test using a larger than block-size key and a larger than block-size "
               "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
       "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3"
       "e4de15134676fb6de0446065c97440fa8c6a58"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sha256);
    EXPECT_EQ(HexEncode(HmacSha256(c.key, c.data)), c.sha256);
    EXPECT_EQ(HexEncode(HmacSha512(c.key, c.data)), c.sha512);
  }
}

// RFC 5869 test cases 1 and 3 (the second with no salt and no info).
TEST(Hkdf, MatchesRfc5869) {
  Bytes ikm(22, 0x0b);
  Bytes salt = HexDecode("000102030405060708090a0b0c").value();
  Bytes info = HexDecode("f0f1f2f3f4f5f6f7f8f9").value();
  EXPECT_EQ(HexEncode(HkdfSha256(ikm, salt, info, 42).value()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  EXPECT_EQ(HexEncode(HkdfSha256(ikm, {}, {}, 42).value()),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  // A shorter output is a prefix of a longer one.
  EXPECT_EQ(HexEncode(HkdfSha256(ikm, salt, info, 5).value()), "3cb25f25fa");
  EXPECT_TRUE(HkdfSha256(ikm, salt, info, 0).value().empty());
}

TEST(Hkdf, RefusesMoreThan255Blocks) {
  Bytes ikm(22, 0x0b);
  auto most = HkdfSha256(ikm, {}, {}, 255 * 32);
  ASSERT_TRUE(most.has_value());
  EXPECT_EQ(most->size(), 255u * 32);
  auto tooMuch = HkdfSha256(ikm, {}, {}, 255 * 32 + 1);
  ASSERT_FALSE(tooMuch.has_value());
  EXPECT_EQ(tooMuch.error().Text(), "hkdf: entropy limit reached");
}

}  // namespace
}  // namespace platform::crypto
