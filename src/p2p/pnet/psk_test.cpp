#include "p2p/pnet/psk.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include "p2p/core/pnet/pnet.h"
#include "platform/encoding/base64.h"
#include "platform/encoding/hex.h"

namespace p2p::pnet {
namespace {

PSK Key(uint8_t first) {
  PSK k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(first + i);
  return k;
}

platform::Result<PSK> Decode(const std::string& text) { return DecodeV1PSK(platform::AsBytes(text)); }

TEST(SwarmKey, DecodesEveryEncoding) {
  const PSK k = Key(0xa0);
  const std::string hex = platform::encoding::HexEncode(k);
  const std::string b64 = platform::encoding::Base64Encode(k);
  const std::string bin(k.begin(), k.end());
  const std::string forms[] = {
      EncodeV1PSK(k),
      "/key/swarm/psk/1.0.0/\n/base16/\n" + hex,  // no final newline
      "/key/swarm/psk/1.0.0/\r\n/base16/\r\n" + hex + "\r\n",
      "/key/swarm/psk/1.0.0/\n/base16/\n" + platform::encoding::HexEncodeUpper(k) + "\n",
      "/key/swarm/psk/1.0.0/\n/base16/\n" + hex + "trailing bytes are not part of the key",
      "/key/swarm/psk/1.0.0/\n/base64/\n" + b64 + "\n",
      "/key/swarm/psk/1.0.0/\n/base64/\n" + b64.substr(0, 20) + "\n" + b64.substr(20) + "\n",
      "/key/swarm/psk/1.0.0/\n/bin/\n" + bin,
      "/key/swarm/psk/1.0.0/\n/bin/\n" + bin + "\n",
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f);
    auto got = Decode(f);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, k);
  }
}

TEST(SwarmKey, RefusesMalformedFilesWithPrivnetErrors) {
  const std::string hex = platform::encoding::HexEncode(Key(1));
  const std::string cases[] = {
      "",
      "/key/swarm/psk/1.0.0/",                          // no line end
      "/key/swarm/psk/2.0.0/\n/base16/\n" + hex,        // another version
      "key/swarm/psk/1.0.0/\n/base16/\n" + hex,
      "/key/swarm/psk/1.0.0/\n/base16/",                // no key
      "/key/swarm/psk/1.0.0/\n/base32/\n" + hex,        // unknown encoding
      "/key/swarm/psk/1.0.0/\n/base16/\n" + hex.substr(0, 62),
      "/key/swarm/psk/1.0.0/\n/base16/\n" + hex.substr(0, 30) + " " + hex.substr(30),
      "/key/swarm/psk/1.0.0/\n/base16/\n" + hex.substr(0, 60) + "zz" + hex.substr(62),
      "/key/swarm/psk/1.0.0/\n/base64/\nAAAA\n",
      "/key/swarm/psk/1.0.0/\n/bin/\n" + std::string(31, 'x'),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    auto got = Decode(c);
    ASSERT_FALSE(got);
    EXPECT_TRUE(core::pnet::IsPNetError(got.error())) << got.error().Text();
    EXPECT_TRUE(got.error().Text().starts_with("privnet: ")) << got.error().Text();
  }
}

TEST(SwarmKey, FingerprintNamesTheKeyWithoutRevealingIt) {
  auto a = Fingerprint(Key(1));
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a, Fingerprint(Key(1)));
  EXPECT_NE(a, Fingerprint(Key(2)));
  // SHAKE-128 over the 64-byte Salsa20 stream of the key under "finprint".
  PSK k = Key(1);
  uint8_t stream[64] = {};
  const uint8_t nonce[8] = {'f', 'i', 'n', 'p', 'r', 'i', 'n', 't'};
  ASSERT_EQ(sodium_init() < 0, false);
  crypto_stream_salsa20(stream, 64, nonce, k.data());
  // OpenSSL's SHAKE-128 checks the sponge's rate and padding.
  platform::Bytes want(16);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestInit_ex(ctx, EVP_shake128(), nullptr), 1);
  ASSERT_EQ(EVP_DigestUpdate(ctx, stream, sizeof stream), 1);
  ASSERT_EQ(EVP_DigestFinalXOF(ctx, want.data(), want.size()), 1);
  EVP_MD_CTX_free(ctx);
  EXPECT_EQ(a, want);
}

TEST(XSalsa20Stream, ChunkedUseGivesTheOneShotStream) {
  const PSK k = Key(7);
  std::array<uint8_t, 24> nonce{};
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = uint8_t(i * 3);
  platform::Bytes plain(1000);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i * 7 + 1);
  platform::Bytes whole(plain.size());
  ASSERT_EQ(sodium_init() < 0, false);
  crypto_stream_xsalsa20_xor(whole.data(), plain.data(), plain.size(), nonce.data(), k.data());
  // Chunk sizes that cross block boundaries in every way: within a block, exactly to its end,
  // across several blocks, empty.
  for (const std::vector<size_t>& sizes : std::vector<std::vector<size_t>>{
           {1, 2, 61, 64, 100, 0, 3, 769}, {64, 64, 872}, {63, 1, 65, 127, 744}, {1000}}) {
    XSalsa20Stream s(k, nonce);
    platform::Bytes out(plain.size());
    size_t at = 0;
    for (size_t n : sizes) {
      s.XORKeyStream(std::span(out.data() + at, n), platform::ByteView(plain.data() + at, n));
      at += n;
    }
    ASSERT_EQ(at, plain.size());
    EXPECT_EQ(out, whole);
  }
  // In place, and the stream decrypts what it encrypted.
  XSalsa20Stream enc(k, nonce), dec(k, nonce);
  platform::Bytes buf = plain;
  enc.XORKeyStream(buf, buf);
  EXPECT_EQ(buf, whole);
  dec.XORKeyStream(buf, buf);
  EXPECT_EQ(buf, plain);
}

}  // namespace
}  // namespace p2p::pnet
