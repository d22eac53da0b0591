#include "platform/cid/cid.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "platform/encoding/hex.h"
#include "platform/multiformats/multicodec.h"
#include "platform/multiformats/multihash.h"

namespace platform::cid {
namespace {

namespace mf = platform::multiformats;
using encoding::HexDecode;
using encoding::HexEncode;

constexpr std::string_view kEmptyDirV0 = "QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn";
constexpr std::string_view kEmptyDirV1 = "bafybeiczsscdsbs7ffqz55asqdf3smv6klcw3gofszvwlyarci47bgf354";

TEST(Cid, PublicVectorsInTextAndBinary) {
  // The empty directory node (bytes 0a 02 08 01) and the empty dag-pb node.
  auto dir = V0Prefix().Sum(HexDecode("0a020801").value()).value();
  EXPECT_EQ(dir.String(), kEmptyDirV0);
  EXPECT_EQ(dir.Version(), 0u);
  EXPECT_EQ(dir.Codec(), mf::kCodecDagProtobuf);
  EXPECT_EQ(V0Prefix().Sum({}).value().String(), "QmdfTbBqBPQ7VNxZEYEj14VmRuZBkqFbiwReogJgS1zR1n");

  EXPECT_EQ(dir.ToV1().String(), kEmptyDirV1);
  EXPECT_EQ(dir.ToV1().ToV0().value(), dir);

  auto raw = V1Prefix(mf::kCodecRaw, mf::kSha2_256).Sum(AsBytes("hello")).value();
  EXPECT_EQ(raw.String(), "bafkreibm6jg3ux5qumhcn2b3flc3tyu6dmlb4xa7u5bf44yegnrjhc4yeq");
  EXPECT_EQ(HexEncode(raw.ToBytes()),
            "015512202cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_EQ(HexEncode(raw.Hash()),
            "12202cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_EQ(raw.ToV0().error().Text(), "cid cannot be converted to version 0");

  // Every text form parses back to the same CID, and binary forms cast back.
  for (const Cid& c : {dir, dir.ToV1(), raw}) {
    SCOPED_TRACE(c.String());
    EXPECT_EQ(Decode(c.String()).value(), c);
    EXPECT_EQ(Cast(c.ToBytes()).value(), c);
    EXPECT_EQ(Decode(c.KeyString()).has_value(), false);
  }
  for (mf::Multibase b : mf::Multibases()) {
    if (b == mf::Multibase::kIdentity) continue;
    auto text = raw.StringOfBase(b).value();
    EXPECT_EQ(Decode(text).value(), raw) << text;
  }
  EXPECT_EQ(dir.StringOfBase(mf::Multibase::kBase58BTC).value(), kEmptyDirV0);
  EXPECT_EQ(dir.StringOfBase(mf::Multibase::kBase32).error().Text(), "invalid base encoding");
}

TEST(Cid, PrefixesBuildAndRoundTrip) {
  auto c = Decode(kEmptyDirV1).value();
  Prefix p = c.GetPrefix();
  EXPECT_EQ(p, (Prefix{1, mf::kCodecDagProtobuf, mf::kSha2_256, 32}));
  EXPECT_EQ(HexEncode(p.ToBytes()), "01701220");
  EXPECT_EQ(PrefixFromBytes(p.ToBytes()).value(), p);
  EXPECT_EQ(p.Sum(HexDecode("0a020801").value()).value(), c);
  EXPECT_EQ(p.WithCodec(mf::kCodecRaw).Codec, mf::kCodecRaw);
  // The default length is written out in the byte form.
  EXPECT_EQ(HexEncode(V1Prefix(mf::kCodecRaw, mf::kBlake2b256).ToBytes()), "0155a0e40220");

  Prefix truncated{1, mf::kCodecDagProtobuf, mf::kSha2_256, 20};
  auto t = truncated.Sum(AsBytes("x")).value();
  EXPECT_EQ(t.GetPrefix().MhLength, 20);

  // Prefixes as peers send them before a block's data: the four varints, then anything.
  struct Case {
    std::string hex;
    std::string result;  // the CID of "x", or the error
  };
  auto v0 = V0Prefix().Sum(AsBytes("x")).value().String();
  const Case cases[] = {
      {"00701220", v0},
      {"00701220" "ffff", v0},                        // trailing bytes are not the prefix's
      {"00551220", v0},                               // version 0 names dag-pb, whatever the codec
      {"00701200", "invalid v0 prefix"},              // not the 32 bytes of a version-0 CID
      {"00701340", "invalid v0 prefix"},              // not SHA2-256
      {"02701220", "invalid cid version"},
      {"0155ff0120", "unknown multihash code 255"},
      {"017012", "varint: unexpected end of input"},
      {"0170128080808080808080808001", "varints larger than uint63 not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    auto p = PrefixFromBytes(HexDecode(c.hex).value());
    auto cid = p ? p->Sum(AsBytes("x")) : std::unexpected(p.error());
    EXPECT_EQ(cid ? cid->String() : cid.error().Text(), c.result);
  }
}

TEST(Cid, SafetyCheckRefusesWeakAndShortHashes) {
  const std::string insecure = "potentially insecure hash functions not allowed";
  const std::string shortHash = "hashes must be at 20 least bytes long";
  struct Case {
    std::string_view hash;
    int length;  // -1: the function's own
    std::string error;
  };
  const Case cases[] = {
      {"sha2-256", -1, ""},
      {"sha1", -1, ""},
      {"sha2-512", -1, ""},
      {"dbl-sha2-256", -1, ""},
      {"sha3-224", -1, ""},
      {"sha3-512", -1, ""},
      {"shake-256", -1, ""},
      {"keccak-224", -1, ""},
      {"keccak-512", -1, ""},
      {"blake2b-160", -1, ""},
      {"blake2b-512", -1, ""},
      {"blake2s-256", -1, ""},
      {"identity", -1, ""},  // short, and still accepted: the bytes are the CID's own
      {"md5", -1, insecure},
      {"shake-128", -1, insecure},
      {"blake2b-152", -1, insecure},
      {"blake2s-128", -1, insecure},
      {"sha2-256", 20, ""},
      {"sha2-256", 16, shortHash},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.hash) + " " + std::to_string(c.length));
    uint64_t code = mf::MultihashCode(c.hash).value();
    // The check reads the CID alone, so the digest need not be one that can be computed here.
    int len = c.length >= 0 ? c.length : code == mf::kIdentity ? 1 : mf::DefaultLength(code);
    auto id = Cid::NewV1(mf::kCodecRaw, mf::EncodeMultihash(Bytes(static_cast<size_t>(len), 7), code))
                  .value();
    auto r = ValidateCid(id);
    EXPECT_EQ(r ? "" : r.error().Text(), c.error);
  }
}

TEST(Cid, RefusesMalformedInput) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case texts[] = {
      {"", "cid too short"},
      {"Q", "cid too short"},
      {"QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3N0", "invalid base58 digit ('0')"},
      {"*afy", "selected encoding not supported"},
      {"f02701220aa", "invalid cid version number: 2"},
      {"f0070", "invalid cid version number: 0"},
      {"f0170", "multihash too short. must be >= 2 bytes"},
      {"f01701220aa", "multihash digest runs past the end of the input"},
      {"f017012020102ff", "trailing bytes after cid"},
      {"f8000", "varint not minimally encoded"},
  };
  for (const Case& c : texts) {
    SCOPED_TRACE(c.text);
    auto r = Decode(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
  }
  EXPECT_EQ(Decode(std::string(kMaxCidText + 1, 'b')).error().Text(), "cid text too long");
  // A v0 multihash cut short, and a bare v0 multihash with another hash length.
  EXPECT_FALSE(Cast(HexDecode("1220aabb").value()).has_value());
  EXPECT_EQ(Cid::NewV0(HexDecode("1114a9993e364706816aba3e25717850c26c9cd0d89d").value())
                .error()
                .Text(),
            "invalid v0 multihash");
  // Reading from the front of a longer input reports how much was read.
  auto c = Decode(kEmptyDirV1).value();
  Bytes more = c.ToBytes();
  more.push_back(0x42);
  size_t n = 0;
  EXPECT_EQ(ReadCid(more, n).value(), c);
  EXPECT_EQ(n, c.ToBytes().size());
}

TEST(Cid, UndefinedOrderingAndHashing) {
  Cid undef;
  EXPECT_FALSE(undef.Defined());
  EXPECT_EQ(undef.String(), "b");
  auto a = Decode(kEmptyDirV0).value();
  auto b = a.ToV1();
  EXPECT_NE(a, b);  // the two versions are two identifiers of the same content
  EXPECT_TRUE(undef < a);
  std::unordered_set<Cid> set{a, b, a};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace platform::cid
