#include <gtest/gtest.h>

#include <string>

#include "platform/crypto/hash.h"
#include "platform/encoding/hex.h"
#include "platform/multiformats/multibase.h"
#include "platform/multiformats/multicodec.h"
#include "platform/multiformats/multihash.h"
#include "platform/multiformats/varint.h"

namespace platform::multiformats {
namespace {

using encoding::HexDecode;
using encoding::HexEncode;

TEST(MultiformatsVarint, ReadsMinimalFormsAndRefusesTheRest) {
  struct Case {
    std::string_view hex;
    uint64_t value;  // when ok
    std::string_view error;
  };
  const Case cases[] = {
      {"00", 0, ""},
      {"7f", 127, ""},
      {"8001", 128, ""},
      {"ffffffffffffffff7f", (uint64_t{1} << 63) - 1, ""},
      {"", 0, "varint: unexpected end of input"},
      {"80", 0, "varint: unexpected end of input"},
      {"8000", 0, "varint not minimally encoded"},
      {"ff00", 0, "varint not minimally encoded"},
      {"ffffffffffffffff8001", 0, "varints larger than uint63 not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    Bytes in = HexDecode(c.hex).value();
    size_t pos = 0;
    auto v = ReadUvarint(in, pos);
    if (c.error.empty()) {
      ASSERT_TRUE(v.has_value()) << v.error().Text();
      EXPECT_EQ(*v, c.value);
      EXPECT_EQ(pos, in.size());
      Bytes back;
      AppendUvarint(back, c.value);
      EXPECT_EQ(back, in);
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().Text(), c.error);
      EXPECT_EQ(pos, 0u);
    }
  }
}

TEST(Multihash, SumMatchesPublicDigestsOfAbc) {
  struct Case {
    std::string_view name;
    std::string_view hex;
  };
  // Digests of "abc" from the hash functions' published test vectors.
  const Case cases[] = {
      {"sha2-256", "1220ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha1", "1114a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"sha2-512",
       "1340ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3"
       "c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"sha3-256", "16203a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
      {"sha3-224", "171ce642824c3f8cf24ad09234ee7d3c766fc9a3a5168d0c94ad73b46fdf"},
      {"sha3-384",
       "1530ec01498288516fc926459f58e2c6ad8df9b473cb0fc08c2596da7cf0e49be4b298d88cea927ac7f539f1"
       "edf228376d25"},
      {"sha3-512",
       "1440b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7e"
       "c57647e3934057340b4cf408d5a56592f8274eec53f0"},
      {"shake-128", "18205881092dd818bf5cf8a3ddb793fbcba74097d5c526a6d35f97b83351940f2cc8"},
      {"shake-256",
       "1940483366601360a8771c6863080cc4114d8db44530f8f1e1ee4f94ea37e78b5739d5a15bef186a5386c757"
       "44c0527e1faa9f8726e462a12a4feb06bd8801e751e4"},
      {"blake2b-256", "a0e40220bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319"},
      {"blake2b-512",
       "c0e40240ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792d"
       "c252d5de4533cc9518d38aa8dbf1925ab92386edd4009923"},
      {"blake2b-160", "94e40214384264f676f39536840523f284921cdc68b6846b"},
      {"blake2s-160", "d4e402145ae3b99be29b01834c3b508521ede60438f8de17"},
      {"blake2s-256", "e0e40220508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"},
      {"dbl-sha2-256", "56204f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358"},
      {"md5", "d50110900150983cd24fb0d6963f7d28e17f72"},
      {"identity", "0003616263"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto code = MultihashCode(c.name);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(MultihashName(*code), c.name);
    auto mh = Sum(AsBytes("abc"), *code);
    ASSERT_TRUE(mh.has_value()) << mh.error().Text();
    EXPECT_EQ(HexEncode(*mh), c.hex);
    auto d = DecodeMultihash(*mh);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->code, *code);
    EXPECT_EQ(d->name, c.name);
    EXPECT_EQ(static_cast<size_t>(d->length), d->digest.size());
    EXPECT_EQ(EncodeMultihash(d->digest, d->code), *mh);
  }
  // Keccak is SHA-3 with the original padding: the project's Keccak-256 must agree.
  auto k = Sum(AsBytes("abc"), kKeccak256).value();
  auto want = crypto::Keccak256(AsBytes("abc"));
  EXPECT_EQ(Bytes(k.begin() + 2, k.end()), Bytes(want.begin(), want.end()));
}

TEST(Multihash, LengthsTruncateOrFail) {
  auto full = Sum(AsBytes("abc"), kSha2_256).value();
  auto cut = Sum(AsBytes("abc"), kSha2_256, 20).value();
  EXPECT_EQ(cut[1], 20);
  EXPECT_EQ(Bytes(cut.begin() + 2, cut.end()), Bytes(full.begin() + 2, full.begin() + 22));

  struct Case {
    uint64_t code;
    int length;
    std::string_view error;
  };
  const Case cases[] = {
      {kSha2_256, 33, "requested length was too large for digest"},
      {kSha2_256, -2, "invalid digest length -2"},
      {kIdentity, 2, "the length of the identity hash (2) must be equal to the length of the data (3)"},
      {0x9999, -1, "unknown multihash code 39321"},
      {kMurmur3_128, -1, "hash function murmur3-128 cannot be computed here"},
  };
  for (const Case& c : cases) {
    auto r = Sum(AsBytes("abc"), c.code, c.length);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(Multihash, DecodeRefusesMalformedInput) {
  struct Case {
    std::string_view hex;
    std::string_view error;
  };
  const Case cases[] = {
      {"", "multihash too short. must be >= 2 bytes"},
      {"12", "multihash too short. must be >= 2 bytes"},
      {"1203aabb", "multihash length inconsistent: declared 3, have 2"},
      {"1201aabb", "multihash length inconsistent: declared 1, have 2"},
      {"8000", "varint not minimally encoded"},
      {"12ff", "varint: unexpected end of input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    auto r = DecodeMultihash(HexDecode(c.hex).value());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
  }
  // A declared length far beyond the input is refused before anything is allocated.
  Bytes huge = HexDecode("12ffffffffffffffff7f00").value();
  EXPECT_FALSE(DecodeMultihash(huge).has_value());
  EXPECT_FALSE(ReadMultihash(huge, 0).has_value());
}

TEST(Multihash, TableHasTheNamedCodes) {
  EXPECT_EQ(MultihashCode("sha3"), kSha3_512);
  EXPECT_EQ(MultihashName(kSha3_512), "sha3-512");
  EXPECT_EQ(MultihashCode("blake2b-8"), 45569u);
  EXPECT_EQ(MultihashCode("blake2s-256"), 45664u);
  EXPECT_EQ(MultihashCode("x11"), 4352u);
  EXPECT_FALSE(MultihashCode("sha2-257").has_value());
  const auto& t = MultihashTable();
  EXPECT_EQ(t.size(), 19u + 64u + 32u);
  for (size_t i = 1; i < t.size(); ++i) EXPECT_LE(t[i - 1].second, t[i].second);
  EXPECT_EQ(DefaultLength(MultihashCode("blake2s-160").value()), 20);
}

TEST(Multibase, EncodesEveryBaseAndDecodesBack) {
  // The binary version-1 identifier of the empty directory.
  Bytes cid = HexDecode("0170122059948439065f29619ef41280cbb932be52c56d99c5966b65e0111239f098bbef")
                  .value();
  struct Case {
    Multibase base;
    std::string_view text;
  };
  const Case cases[] = {
      {Multibase::kBase32, "bafybeiczsscdsbs7ffqz55asqdf3smv6klcw3gofszvwlyarci47bgf354"},
      {Multibase::kBase32Upper, "BAFYBEICZSSCDSBS7FFQZ55ASQDF3SMV6KLCW3GOFSZVWLYARCI47BGF354"},
      {Multibase::kBase58BTC, "zdj7WbTaiJT1fgatdet9Ei9iDB5hdCxkbVyhyh8YTUnXMiwYi"},
      {Multibase::kBase36, "k2jmtxtlhjl3fhmgndf92e48by79ryjuvqp3y2qgehpao6v3lurvnmcv"},
      {Multibase::kBase36Upper, "K2JMTXTLHJL3FHMGNDF92E48BY79RYJUVQP3Y2QGEHPAO6V3LURVNMCV"},
      {Multibase::kBase16,
       "f0170122059948439065f29619ef41280cbb932be52c56d99c5966b65e0111239f098bbef"},
      {Multibase::kBase16Upper,
       "F0170122059948439065F29619EF41280CBB932BE52C56D99C5966B65E0111239F098BBEF"},
      {Multibase::kBase64, "mAXASIFmUhDkGXylhnvQSgMu5Mr5SxW2ZxZZrZeAREjnwmLvv"},
      {Multibase::kBase64Pad, "MAXASIFmUhDkGXylhnvQSgMu5Mr5SxW2ZxZZrZeAREjnwmLvv"},
      {Multibase::kBase64URL, "uAXASIFmUhDkGXylhnvQSgMu5Mr5SxW2ZxZZrZeAREjnwmLvv"},
      {Multibase::kBase64URLPad, "UAXASIFmUhDkGXylhnvQSgMu5Mr5SxW2ZxZZrZeAREjnwmLvv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MultibaseEncode(c.base, cid), c.text);
    auto d = MultibaseDecode(c.text);
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    EXPECT_EQ(d->base, c.base);
    EXPECT_EQ(d->data, cid);
  }
  // Every base, with leading zero bytes and with the empty input, survives a round trip.
  for (Bytes data : {Bytes{}, Bytes{0, 0, 'a', 'b', 'c'}, Bytes{0xff, 0x00, 0x10}}) {
    std::vector<Multibase> bases = Multibases();
    bases.push_back(Multibase::kBase36);
    bases.push_back(Multibase::kBase36Upper);
    for (Multibase b : bases) {
      SCOPED_TRACE(std::string(MultibaseName(b)));
      std::string text = MultibaseEncode(b, data);
      auto d = MultibaseDecode(text);
      ASSERT_TRUE(d.has_value()) << d.error().Text();
      EXPECT_EQ(d->data, data);
      EXPECT_EQ(MultibaseFromName(MultibaseName(b)), b);
    }
  }
  EXPECT_EQ(Multibases().size(), 18u);
  EXPECT_EQ(Multibases().back(), Multibase::kBase58Flickr);
  EXPECT_EQ(MultibaseEncode(Multibase::kBase2, Bytes{0x41}), "001000001");
  EXPECT_EQ(MultibaseEncode(Multibase::kBase32Hex, AsBytes("f")), "vco");
  EXPECT_EQ(MultibaseEncode(Multibase::kBase32HexPadUpper, AsBytes("f")), "TCO======");
  EXPECT_EQ(MultibaseEncode(Multibase::kBase58Flickr, AsBytes(std::string_view("\0abc", 4))), "Z1yHcz");
  EXPECT_EQ(MultibaseEncode(Multibase::kBase36, AsBytes(std::string_view("\0\0abc", 5))),
            "k003ssir");
}

TEST(Multibase, RefusesBadTexts) {
  const std::string_view bad[] = {
      "",                 // empty
      "*abc",             // unknown prefix
      "bAFYB",            // base32 lower with upper letters
      "Bafyb",            // base32 upper with lower letters
      "fAB",              // base16 lower with upper digits
      "f0",               // odd hex
      "b1",               // outside the alphabet
      "z0OIl",            // base58 outside the alphabet
      "k!",               // base36 outside the alphabet
      "0101",             // base2 not a whole byte
      "vw",               // base32hex outside the alphabet
      "mYQ=",             // padding in an unpadded base
      "MYQ",              // missing padding
  };
  for (std::string_view t : bad) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(MultibaseDecode(t).has_value());
  }
  EXPECT_EQ(MultibaseDecode("").error().Text(), "cannot decode multibase for zero length string");
  EXPECT_EQ(MultibaseDecode("*x").error().Text(), "selected encoding not supported");
  EXPECT_EQ(MultibaseDecode("z" + std::string(kMaxRadixText + 1, '2')).error().Text(),
            "multibase text too long");
}

TEST(Multicodec, NamesAndCodes) {
  EXPECT_EQ(CodecFromName("v0"), kCodecDagProtobuf);
  EXPECT_EQ(CodecFromName("protobuf"), kCodecDagProtobuf);
  EXPECT_EQ(CodecFromName("cbor"), kCodecDagCBOR);
  EXPECT_EQ(CodecFromName("libp2p-key"), kCodecLibp2pKey);
  EXPECT_EQ(CodecFromName("dash-tx"), 241u);
  EXPECT_FALSE(CodecFromName("nope").has_value());
  EXPECT_EQ(CodecTable().size(), 21u);
  EXPECT_EQ(CodecName(kCodecDagProtobuf), "protobuf");
  EXPECT_EQ(CodecName(kCodecLibp2pKey), "libp2p-key");
  EXPECT_EQ(CodecName(0x4242), "codec?16962");
}

}  // namespace
}  // namespace platform::multiformats
