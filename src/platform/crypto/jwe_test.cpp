#include "platform/crypto/jwe.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/encoding/base64.h"

namespace platform::crypto::jwe {
namespace {

using encoding::Base64Decode;
using encoding::Base64Kind;

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string::npos ? dot : dot - start));
    if (dot == std::string::npos) return out;
    start = dot + 1;
  }
}

TEST(Jwe, RoundTripAndHeader) {
  for (const std::string password : {"", "correct horse"}) {
    const std::string plain = R"({"Key":"a.info","Data":"AAEC"})";
    std::string sealed = Encrypt(AsBytes(plain), AsBytes(password), "2026-12-17 10:00:00 +0800 CST");
    auto parts = Split(sealed);
    ASSERT_EQ(parts.size(), 5u);
    auto header = Base64Decode(parts[0], Base64Kind::RawURL);
    ASSERT_TRUE(header.has_value());
    std::string h = ToString(*header);
    EXPECT_EQ(h.rfind(R"({"alg":"PBES2-HS256+A128KW","created":"2026-12-17 10:00:00 +0800 CST","enc":"A256GCM","p2c":8192,"p2s":")", 0), 0u) << h;
    EXPECT_EQ(Base64Decode(parts[1], Base64Kind::RawURL)->size(), 40u);  // wrapped 256-bit key
    EXPECT_EQ(Base64Decode(parts[2], Base64Kind::RawURL)->size(), 12u);
    EXPECT_EQ(Base64Decode(parts[4], Base64Kind::RawURL)->size(), 16u);
    auto opened = Decrypt(sealed, AsBytes(password));
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    EXPECT_EQ(ToString(*opened), plain);
    // Fresh salt, key and IV each time.
    EXPECT_NE(Encrypt(AsBytes(plain), AsBytes(password), "t"), Encrypt(AsBytes(plain), AsBytes(password), "t"));
  }
}

TEST(Jwe, TamperingAndWrongPasswordFail) {
  std::string sealed = Encrypt(AsBytes("payload"), AsBytes("pw"), "t", 16);
  ASSERT_TRUE(Decrypt(sealed, AsBytes("pw")).has_value());
  EXPECT_FALSE(Decrypt(sealed, AsBytes("pW")).has_value());
  // Flip one character in each part in turn: the header (additional data), the wrapped key, the
  // IV, the ciphertext and the tag are all covered.
  auto parts = Split(sealed);
  size_t offset = 0;
  for (size_t p = 0; p < parts.size(); ++p) {
    SCOPED_TRACE(p);
    std::string t = sealed;
    size_t at = offset + parts[p].size() / 2;
    t[at] = t[at] == 'A' ? 'B' : 'A';
    auto r = Decrypt(t, AsBytes("pw"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text().rfind("jwe: ", 0), 0u);
    offset += parts[p].size() + 1;
  }
}

TEST(Jwe, RefusesMalformedInput) {
  auto header = [](std::string json) {
    return encoding::Base64Encode(AsBytes(json), Base64Kind::RawURL) + ".AAAA.AAAA.AAAA.AAAA";
  };
  const std::string cases[] = {
      "",
      "a.b.c.d",
      "a.b.c.d.e.f",
      "!!!.a.b.c.d",
      header("[1]"),
      header(R"({"alg":"dir","enc":"A256GCM","p2c":1,"p2s":"AAAA"})"),
      header(R"({"alg":"PBES2-HS256+A128KW","enc":"A128GCM","p2c":1,"p2s":"AAAA"})"),
      header(R"({"alg":"PBES2-HS256+A128KW","enc":"A256GCM","p2c":99999999999,"p2s":"AAAA"})"),
      header(R"({"alg":"PBES2-HS256+A128KW","enc":"A256GCM","p2c":0,"p2s":"AAAA"})"),
      header(R"({"alg":"PBES2-HS256+A128KW","enc":"A256GCM","p2c":1.5,"p2s":"AAAA"})"),
      header(R"({"alg":"PBES2-HS256+A128KW","enc":"A256GCM","p2c":1})"),
      header(R"({"alg":"PBES2-HS256+A128KW","enc":"A256GCM","p2c":1,"p2s":"AAAA"})"),  // short parts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    auto r = Decrypt(c, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text().rfind("jwe: ", 0), 0u) << r.error().Text();
  }
}

}  // namespace
}  // namespace platform::crypto::jwe
