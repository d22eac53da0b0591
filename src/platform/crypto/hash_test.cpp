#include "platform/crypto/hash.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/crypto/internal.h"
#include "platform/crypto/keccak.h"
#include "platform/encoding/hex.h"

namespace platform::crypto {
namespace {

using encoding::HexEncode;

const std::string kAbc = "abc";
const std::string kTwoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string kMillionA(1000000, 'a');

// Known answers of FIPS 180 (SHA-1, SHA-2), RFC 1321 (MD5), the RIPEMD-160 authors' page and
// the Keccak team / FIPS 202 (Keccak-256, SHA3-256).
TEST(Hash, MatchesPublishedKnownAnswers) {
  struct Case {
    const char* name;
    std::string (*hash)(ByteView);
    const std::string& input;
    std::string_view want;
  };
  static const std::string kEmpty;
  static const std::string kMessageDigest = "message digest";
  static const std::string kDigits =
      "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
  auto sha1 = [](ByteView b) { return HexEncode(Sha1(b)); };
  auto sha256 = [](ByteView b) { return HexEncode(Sha256(b)); };
  auto sha512 = [](ByteView b) { return HexEncode(Sha512(b)); };
  auto md5 = [](ByteView b) { return HexEncode(Md5(b)); };
  auto rmd = [](ByteView b) { return HexEncode(Ripemd160(b)); };
  auto rmdOwn = [](ByteView b) { return HexEncode(internal::Ripemd160Portable(b)); };
  auto keccak = [](ByteView b) { return HexEncode(Keccak256(b)); };
  auto sha3 = [](ByteView b) { return HexEncode(Sha3_256(b)); };
  const Case cases[] = {
      {"sha1", sha1, kEmpty, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"sha1", sha1, kAbc, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"sha256", sha256, kEmpty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"sha256", sha256, kAbc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha256", sha256, kTwoBlocks,
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"sha256", sha256, kMillionA,
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"sha512", sha512, kEmpty,
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877e"
       "ec2f63b931bd47417a81a538327af927da3e"},
      {"sha512", sha512, kAbc,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fe"
       "ebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"md5", md5, kEmpty, "d41d8cd98f00b204e9800998ecf8427e"},
      {"md5", md5, kAbc, "900150983cd24fb0d6963f7d28e17f72"},
      {"md5", md5, kMessageDigest, "f96b697d7cb7938d525a2f31aaf161d0"},
      {"ripemd160", rmd, kEmpty, "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
      {"ripemd160", rmd, kAbc, "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
      {"ripemd160", rmd, kMessageDigest, "5d0689ef49d2fae572b881b123a85ffa21595f36"},
      {"ripemd160", rmd, kTwoBlocks, "12a053384a9c0c88e405a06c27dcf49ada62eb2b"},
      {"ripemd160", rmd, kDigits, "9b752e45573d4b39f4dbd3323cab82bf63326bfb"},
      {"ripemd160", rmd, kMillionA, "52783243c1697bdbe16d37f97f68f08325dc1528"},
      {"ripemd160-own", rmdOwn, kEmpty, "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
      {"ripemd160-own", rmdOwn, kAbc, "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
      {"ripemd160-own", rmdOwn, kTwoBlocks, "12a053384a9c0c88e405a06c27dcf49ada62eb2b"},
      {"ripemd160-own", rmdOwn, kDigits, "9b752e45573d4b39f4dbd3323cab82bf63326bfb"},
      {"ripemd160-own", rmdOwn, kMillionA, "52783243c1697bdbe16d37f97f68f08325dc1528"},
      {"keccak256", keccak, kEmpty,
       "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
      {"keccak256", keccak, kAbc,
       "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"},
      {"sha3-256", sha3, kEmpty,
       "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
      {"sha3-256", sha3, kAbc,
       "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(c.input.size()) + " bytes");
    EXPECT_EQ(c.hash(AsBytes(c.input)), c.want);
  }
}

// Input of every length around the block and rate sizes, where padding faults show.
Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + 7);
  return b;
}

Bytes OpenSslDigest(const char* name, ByteView data, size_t outLen) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Bytes out(outLen);
  EXPECT_EQ(EVP_DigestInit_ex2(ctx, md, nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, data.data(), data.size()), 1);
  if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
    EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
  } else {
    unsigned int len = 0;
    EXPECT_EQ(EVP_DigestFinal_ex(ctx, out.data(), &len), 1);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  return out;
}

// Ripemd160 is OpenSSL's wherever OpenSSL offers it, so the comparison checks our own fallback.
TEST(Hash, OwnSpongeAndRipemdAgreeWithOpenSslAtEveryLength) {
  for (size_t n = 0; n <= 300; ++n) {
    SCOPED_TRACE(n);
    Bytes in = Pattern(n);
    Hash32 sha3 = Sha3_256(in);
    EXPECT_EQ(Bytes(sha3.begin(), sha3.end()), OpenSslDigest("SHA3-256", in, 32));
    Hash20 rmd = internal::Ripemd160Portable(in);
    EXPECT_EQ(rmd, Ripemd160(in));
  }
}

TEST(Keccak, SpongeSqueezesPastOneRateInPieces) {
  // SHAKE256 is the sponge at rate 136 with padding byte 0x1f.
  Bytes in = Pattern(1000);
  KeccakSponge sponge(136, 0x1f);
  sponge.Absorb(ByteView(in).first(1));
  sponge.Absorb(ByteView(in).subspan(1, 500));
  sponge.Absorb(ByteView(in).subspan(501));
  Bytes out(500);
  sponge.Squeeze(std::span(out).first(7));
  sponge.Squeeze(std::span(out).subspan(7));
  EXPECT_EQ(out, OpenSslDigest("SHAKE256", in, 500));
  EXPECT_THROW(sponge.Absorb(in), std::logic_error);
  EXPECT_THROW(KeccakSponge(135, 0x01), std::invalid_argument);
}

// Input arriving in pieces takes the whole-block path whenever a piece starts on a block boundary
// and the lane or byte paths otherwise; every split must give the one-shot digest.
TEST(Keccak, SpongeAbsorbsPiecesThatStartOnAndOffBlockBoundaries) {
  struct Case {
    const char* name;
    size_t rate;
    uint8_t domain;
    std::vector<size_t> pieces;
  };
  const std::vector<Case> cases = {
      {"SHA3-256", 136, 0x06, {136, 500}},
      {"SHA3-256", 136, 0x06, {272, 8, 128, 300}},
      {"SHA3-256", 136, 0x06, {3, 133, 137, 135, 1}},
      {"SHAKE128", 168, 0x1f, {168, 336, 7, 161, 1}},
      {"SHAKE128", 168, 0x1f, {0, 1000}},
  };
  for (const Case& c : cases) {
    size_t total = 0;
    for (size_t n : c.pieces) total += n;
    SCOPED_TRACE(testing::Message() << c.name << " total " << total);
    Bytes in = Pattern(total);
    KeccakSponge sponge(c.rate, c.domain);
    size_t at = 0;
    for (size_t n : c.pieces) {
      sponge.Absorb(ByteView(in).subspan(at, n));
      at += n;
    }
    Bytes out(32);
    sponge.Squeeze(out);
    EXPECT_EQ(out, OpenSslDigest(c.name, in, 32));
  }
}

// Feeds `in` to `sponge` in pieces whose sizes cycle through `pieces`.
void AbsorbInPieces(KeccakSponge& sponge, ByteView in, const std::vector<size_t>& pieces) {
  size_t at = 0;
  for (size_t k = 0; at < in.size(); ++k) {
    const size_t n = std::min(pieces[k % pieces.size()], in.size() - at);
    sponge.Absorb(in.subspan(at, n));
    at += n;
  }
}

// Whole; one byte and then the rest, so the rest starts one byte into a block; and uneven pieces
// that end on and off block and lane boundaries.
const std::vector<std::vector<size_t>> kFeeds = {
    {SIZE_MAX}, {1, SIZE_MAX}, {1, 7, 135, 8, 137, 3, 271, 9, 136, 272}};

std::vector<size_t> LengthsAroundRate(size_t rate) {
  return {0, 1, rate - 1, rate, rate + 1, 2 * rate - 1, 2 * rate, 2 * rate + 1, 1 << 20};
}

// Every rate the sponge serves, at the lengths where padding and block-boundary faults show and
// at 1 MiB, against OpenSSL: the whole-block path (its fixed 136-byte form and the general one),
// the top-up of a partly filled block and the lane and byte paths all meet here.
TEST(Keccak, SpongesMatchOpenSslAroundTheRateWholeAndInPieces) {
  struct Fn {
    const char* name;
    size_t rate;
    uint8_t domain;
    size_t outLen;
  };
  const Fn fns[] = {
      {"SHA3-256", 136, 0x06, 32}, {"SHA3-224", 144, 0x06, 28}, {"SHA3-384", 104, 0x06, 48},
      {"SHA3-512", 72, 0x06, 64},  {"SHAKE128", 168, 0x1f, 32}, {"SHAKE256", 136, 0x1f, 300},
  };
  for (const Fn& fn : fns) {
    for (size_t n : LengthsAroundRate(fn.rate)) {
      const Bytes in = Pattern(n);
      const Bytes want = OpenSslDigest(fn.name, in, fn.outLen);
      if (fn.rate == 136 && fn.domain == 0x06) {
        SCOPED_TRACE(testing::Message() << "Sha3_256 of " << n << " bytes");
        const Hash32 got = Sha3_256(in);
        EXPECT_EQ(Bytes(got.begin(), got.end()), want);
      }
      for (size_t f = 0; f < kFeeds.size(); ++f) {
        SCOPED_TRACE(testing::Message() << fn.name << " of " << n << " bytes, feed " << f);
        KeccakSponge sponge(fn.rate, fn.domain);
        AbsorbInPieces(sponge, in, kFeeds[f]);
        Bytes out(fn.outLen);
        sponge.Squeeze(out);
        EXPECT_EQ(out, want);
      }
    }
  }
}

// The plain form of the sponge: one byte at a time into the state, one permutation per full
// block. It shares only the permutation (checked against OpenSSL above) with the sponge.
Hash32 PlainKeccak256(ByteView in) {
  std::array<uint64_t, 25> state{};
  auto xorByte = [&](size_t i, uint8_t b) { state[i / 8] ^= uint64_t{b} << (8 * (i % 8)); };
  size_t pos = 0;
  for (uint8_t b : in) {
    xorByte(pos++, b);
    if (pos == 136) {
      KeccakF1600(state);
      pos = 0;
    }
  }
  xorByte(pos, 0x01);
  xorByte(135, 0x80);
  KeccakF1600(state);
  Hash32 out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(state[i / 8] >> (8 * (i % 8)));
  return out;
}

// OpenSSL has no Keccak-256 to compare with, so the whole-input digest is checked against a
// published answer and the plain sponge, and every piecewise feeding against the whole one.
TEST(Keccak, Keccak256WholeAndPiecewiseAgreeAroundTheRate) {
  EXPECT_EQ(HexEncode(Keccak256(AsBytes(std::string_view("The quick brown fox jumps over the lazy dog")))),
            "4d741b6f1eb29cb2a9b9911c82f56fa8d73b04959d3d9d222895df6c0b28aa15");
  for (size_t n : LengthsAroundRate(136)) {
    const Bytes in = Pattern(n);
    const Hash32 whole = Keccak256(in);
    SCOPED_TRACE(testing::Message() << n << " bytes");
    EXPECT_EQ(whole, PlainKeccak256(in));
    for (size_t f = 0; f < kFeeds.size(); ++f) {
      SCOPED_TRACE(testing::Message() << "feed " << f);
      KeccakSponge sponge(136, 0x01);
      AbsorbInPieces(sponge, in, kFeeds[f]);
      Hash32 out{};
      sponge.Squeeze(out);
      EXPECT_EQ(out, whole);
    }
  }
}

TEST(Keccak, PermutationOfTheZeroState) {
  std::array<uint64_t, 25> state{};
  KeccakF1600(state);
  EXPECT_EQ(state[0], 0xF1258F7940E1DDE7ULL);
  EXPECT_EQ(state[1], 0x84D5CCF933C0478AULL);
}

TEST(Hash, IncrementalHashersMatchOneShotAndKeepRunningAfterSum) {
  Bytes in = Pattern(1000);
  Sha256Hasher h256;
  Sha512Hasher h512;
  size_t pieces[] = {0, 1, 63, 64, 65, 127, 128, 552};
  size_t at = 0;
  for (size_t p : pieces) {
    ByteView part = ByteView(in).subspan(at, p);
    h256.Write(part);
    h512.Write(part);
    at += p;
    // Sum covers what is written so far and does not end the computation.
    EXPECT_EQ(h256.Sum(), Sha256(ByteView(in).first(at)));
    EXPECT_EQ(h512.Sum(), Sha512(ByteView(in).first(at)));
  }
  ASSERT_EQ(at, in.size());

  Sha256Hasher copy = h256;  // the copy goes its own way
  copy.Write(AsBytes("x"));
  EXPECT_EQ(h256.Sum(), Sha256(in));
  Bytes withX = in;
  withX.push_back('x');
  EXPECT_EQ(copy.Sum(), Sha256(withX));

  h256.Reset();
  h512.Reset();
  h256.Write(AsBytes(kAbc));
  h512.Write(AsBytes(kAbc));
  EXPECT_EQ(h256.Sum(), Sha256(AsBytes(kAbc)));
  EXPECT_EQ(h512.Sum(), Sha512(AsBytes(kAbc)));
}

}  // namespace
}  // namespace platform::crypto
