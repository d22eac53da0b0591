#include "platform/crypto/hd.h"

#include <gtest/gtest.h>

#include "platform/encoding/hex.h"
#include "platform/testing/hex.h"

namespace platform::crypto::hd {
namespace {

using encoding::HexEncode;
using platform::testing::Unhex;

Key32 K(std::string_view hex) {
  auto b = Unhex(hex);
  Key32 k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

// BIP-32 test vector 1: m/0H/1/2H/2/1000000000 from the seed 000102...0f.
TEST(Hd, Bip32ReferenceVector) {
  auto m = ComputeMastersFromSeed(Unhex("000102030405060708090a0b0c0d0e0f"));
  EXPECT_EQ(HexEncode(m.key), "e8f32e723decf4051aefac8e2c93c9c5b214313817cdb01a1494b917c8436b35");
  EXPECT_EQ(HexEncode(m.chainCode), "873dff81c02f525623fd1fe5167eac3a55a049de3d314bb42ee227ffed37d508");
  struct Step {
    uint32_t index;
    bool hardened;
    const char* key;
    const char* chain;
  };
  const Step steps[] = {
      {0, true, "edb2e14f9ee77d26dd93b4ecede8d16ed408ce149b6cd80b0715a2d911a0afea",
       "47fdacbd0f1097043b78c63c20c34ef4ed9a111d980047ad16282c7ae6236141"},
      {1, false, "3c6cb8d0f6a264c91ea8b5030fadaa8e538b020f0a387421a12de9319dc93368",
       "2a7857631386ba23dacac34180dd1983734e444fdbf774041578e9b6adb37c19"},
      {2, true, "cbce0d719ecf7431d88e6a89fa1483e02e35092af60c042b1df2ff59fa424dca",
       "04466b9cc8e161e966409ca52986c584f07e9dc81f735db683c3ff6ec7b1503f"},
      {2, false, "0f479245fb19a38a1954c5c7c0ebab2f9bdfd96a17563ef28a6a4b1a2a764ef4",
       "cfb71883f01676f587d023cc53a35bc7f88f724b1f8c2892ac1275ac822a3edd"},
      {1000000000, false, "471b76e389e528d6de6d816857e012c5455051cad6660850e58372a6c3e6e7c8",
       "c783e67b921d2beb8f6b389cc646d7263b4145701dadd2161548a8b078e65e9e"},
  };
  KeyAndChain cur = m;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.key);
    cur = DerivePrivateKey(cur.key, cur.chainCode, s.index, s.hardened);
    EXPECT_EQ(HexEncode(cur.key), s.key);
    EXPECT_EQ(HexEncode(cur.chainCode), s.chain);
  }
}

TEST(Hd, AddScalarsReducesModuloTheOrder) {
  const Key32 n1 = K("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140");  // n - 1
  const Key32 one = K("0000000000000000000000000000000000000000000000000000000000000001");
  const Key32 two = K("0000000000000000000000000000000000000000000000000000000000000002");
  const Key32 zero{};
  EXPECT_EQ(AddScalars(n1, one), zero);
  EXPECT_EQ(AddScalars(n1, two), one);
  EXPECT_EQ(AddScalars(one, one), two);
  Key32 max;
  max.fill(0xff);
  // (2^256 - 1) * 2 mod n, computed independently.
  EXPECT_EQ(HexEncode(AddScalars(max, max)),
            "000000000000000000000000000000028aa24632a16ebf88805b42e65f937d7c");
}

}  // namespace
}  // namespace platform::crypto::hd
