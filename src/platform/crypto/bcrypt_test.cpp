#include "platform/crypto/bcrypt.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::crypto::bcrypt {
namespace {

// Known answers of the crypt_blowfish test set and the Go package's own test, each also
// confirmed against the system's crypt(3).
TEST(Bcrypt, MatchesKnownAnswers) {
  struct Case {
    std::string password;
    std::string hash;
  };
  const Case cases[] = {
      {"U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"},
      {"U*U*", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK"},
      {"U*U*U", "$2a$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a"},
      {"", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.7uG0VCzI2bS7j6ymqJi9CdcdxiRTWNy"},
      {"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789chars after 72 are "
       "ignored",
       "$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui"},
      {"allmine", "$2a$10$XajjQvNhvvRt5GSeFk1xFeyqRrsxkhBkUiQeg0dt.wU1qD4aFDcga"},
      // Bytes with the high bit set are taken unsigned (the old sign-extension fault of some
      // implementations gives other hashes for the second one).
      {"\xa3", "$2a$05$/OK.fbVrR/bpIqNJ5ianF.Sa7shbm4.OzKpvFnX1pQLmQW96oUlCq"},
      {"\xff\xff\xa3", "$2a$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    EXPECT_TRUE(CompareHashAndPassword(c.hash, AsBytes(c.password)).has_value());
    auto wrong = CompareHashAndPassword(c.hash, AsBytes("x" + c.password));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().Text(),
              "crypto/bcrypt: hashedPassword is not the hash of the given password");
  }
}

TEST(Bcrypt, HashTextFormAndLimits) {
  Bytes salt(16, 0x5a);
  auto h = Hash(AsBytes("secret"), salt, 4);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->size(), 60u);
  EXPECT_EQ(h->substr(0, 7), "$2a$04$");
  EXPECT_EQ(*h, *Hash(AsBytes("secret"), salt, 4));  // deterministic under one salt

  // Only the first 72 bytes count.
  std::string long1(72, 'p'), long2 = long1 + "tail";
  EXPECT_EQ(*Hash(AsBytes(long1), salt, 4), *Hash(AsBytes(long2), salt, 4));
  EXPECT_NE(*Hash(AsBytes(long1.substr(0, 71)), salt, 4), *Hash(AsBytes(long1), salt, 4));

  EXPECT_EQ(Hash(AsBytes("x"), Bytes(15), 4).error().Text(), "salt len must be 16");
  EXPECT_EQ(Hash(AsBytes("x"), salt, 3).error().Text(),
            "crypto/bcrypt: cost 3 is outside allowed range (4,31)");
  EXPECT_EQ(Hash(AsBytes("x"), salt, 32).error().Text(),
            "crypto/bcrypt: cost 32 is outside allowed range (4,31)");

  auto g1 = GenerateFromPassword(AsBytes("pw"), 4);
  auto g2 = GenerateFromPassword(AsBytes("pw"), 4);
  EXPECT_NE(*g1, *g2);  // fresh salts
  EXPECT_TRUE(CompareHashAndPassword(*g1, AsBytes("pw")).has_value());
  EXPECT_GE(PoolSize(), 1u);
}

TEST(Bcrypt, RefusesTextThatIsNotAHash) {
  const std::string bad[] = {"", "$2a$05$short", std::string(60, 'x'),
                             "$2a$0x$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
                             "$2a$05$CCCCCCCCCCCCCCCCCCCC*.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
                             "$2a$99$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"};
  for (const auto& h : bad) {
    SCOPED_TRACE(h);
    EXPECT_FALSE(CompareHashAndPassword(h, AsBytes("U*U")).has_value());
  }
}

}  // namespace
}  // namespace platform::crypto::bcrypt
