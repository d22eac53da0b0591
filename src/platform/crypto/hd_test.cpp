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

// One derivation step of a published vector and the key and chain code it must give.
struct DerivationStep {
  uint32_t index;
  bool hardened;
  const char* key;
  const char* chain;
};

// Walks the steps from the master key, each from the result of the one before.
template <size_t N>
void ExpectPath(const KeyAndChain& master, const DerivationStep (&steps)[N]) {
  KeyAndChain cur = master;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.key);
    cur = DerivePrivateKey(cur.key, cur.chainCode, s.index, s.hardened);
    EXPECT_EQ(HexEncode(cur.key), s.key);
    EXPECT_EQ(HexEncode(cur.chainCode), s.chain);
  }
}

// BIP-32 test vector 1: m/0H/1/2H/2/1000000000 from the seed 000102...0f.
TEST(Hd, Bip32ReferenceVector) {
  auto m = ComputeMastersFromSeed(Unhex("000102030405060708090a0b0c0d0e0f"));
  EXPECT_EQ(HexEncode(m.key), "e8f32e723decf4051aefac8e2c93c9c5b214313817cdb01a1494b917c8436b35");
  EXPECT_EQ(HexEncode(m.chainCode), "873dff81c02f525623fd1fe5167eac3a55a049de3d314bb42ee227ffed37d508");
  const DerivationStep steps[] = {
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
  ExpectPath(m, steps);
}

// BIP-32 test vector 2: m/0/2147483647H/1/2147483646H/2 from a 64-byte seed; its steps mix
// normal and hardened indices at the top of the index range.
TEST(Hd, Bip32ReferenceVector2) {
  auto m = ComputeMastersFromSeed(
      Unhex("fffcf9f6f3f0edeae7e4e1dedbd8d5d2cfccc9c6c3c0bdbab7b4b1aeaba8a5a29f9c999693908d8a8784817e7b7875726f6c"
            "696663605d5a5754514e4b484542"));
  EXPECT_EQ(HexEncode(m.key), "4b03d6fc340455b363f51020ad3ecca4f0850280cf436c70c727923f6db46c3e");
  EXPECT_EQ(HexEncode(m.chainCode), "60499f801b896d83179a4374aeb7822aaeaceaa0db1f85ee3e904c4defbd9689");
  const DerivationStep steps[] = {
      {0, false, "abe74a98f6c7eabee0428f53798f0ab8aa1bd37873999041703c742f15ac7e1e",
       "f0909affaa7ee7abe5dd4e100598d4dc53cd709d5a5c2cac40e7412f232f7c9c"},
      {2147483647, true, "877c779ad9687164e9c2f4f0f4ff0340814392330693ce95a58fe18fd52e6e93",
       "be17a268474a6bb9c61e1d720cf6215e2a88c5406c4aee7b38547f585c9a37d9"},
      {1, false, "704addf544a06e5ee4bea37098463c23613da32020d604506da8c0518e1da4b7",
       "f366f48f1ea9f2d1d3fe958c95ca84ea18e4c4ddb9366c336c927eb246fb38cb"},
      {2147483646, true, "f1c7c871a54a804afe328b4c83a1c33b8e5ff48f5087273f04efa83b247d6a2d",
       "637807030d55d01f9a0cb3a7839515d796bd07706386a6eddf06cc29a65a0e29"},
      {2, false, "bb7d39bdb83ecf58f2fd82b6d918341cbef428661ef01ab97c28a4842125ac23",
       "9452b549be8cea3ecb7a84bec10dcfd94afe4d129ebfd3b3cb58eedf394ed271"},
  };
  ExpectPath(m, steps);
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
