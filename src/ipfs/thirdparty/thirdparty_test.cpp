#include <gtest/gtest.h>

#include "ipfs/thirdparty/cidv0v1/cidv0v1.h"
#include "ipfs/thirdparty/verifbs/verifbs.h"
#include "platform/datastore/datastore.h"
#include "platform/multiformats/multicodec.h"
#include "platform/multiformats/multihash.h"

namespace ipfs::thirdparty {
namespace {

using namespace platform;
namespace mf = platform::multiformats;

std::shared_ptr<blockstore::Blockstore> MemStore() {
  return blockstore::NewBlockstore(std::make_shared<datastore::MapDatastore>());
}

// A block whose CID names `code` with a digest of `len` bytes, without computing it: the
// checks look only at the CID.
ipld::Block Named(uint64_t code, size_t len, std::string data = "payload") {
  auto mh = mf::EncodeMultihash(Bytes(len, 0xAB), code);
  return ipld::Block::WithCid(ToBytes(data), cid::Cid::NewV1(mf::kCodecRaw, mh).value());
}

// The safety check of verifbs: every accepted and refused hash of the list, on Put, PutMany
// and Get, with nothing written on refusal.
TEST(Verifbs, SafetyCheckTable) {
  const std::string insecure = "potentially insecure hash functions not allowed";
  const std::string tooShort = "hashes must be at 20 least bytes long";
  struct Case {
    uint64_t code;
    size_t len;
    std::string err;  // empty: accepted
  };
  const Case cases[] = {
      {mf::kIdentity, 3, ""},  // identity: exempt from the minimum length
      {mf::kSha1, 20, ""},
      {mf::kSha2_256, 32, ""},
      {mf::kSha2_256, 20, ""},
      {mf::kSha2_256, 16, tooShort},
      {mf::kSha2_512, 64, ""},
      {mf::kDblSha2_256, 32, ""},
      {mf::kSha3_224, 28, ""},
      {mf::kSha3_512, 64, ""},
      {mf::kShake256, 64, ""},
      {mf::kKeccak224, 28, ""},
      {mf::kKeccak512, 64, ""},
      {mf::kBlake2bMin + 19, 20, ""},  // blake2b-160
      {mf::kBlake2bMax, 64, ""},       // blake2b-512
      {mf::kBlake2bMin + 18, 19, insecure},  // blake2b-152
      {mf::kBlake2sMin + 19, 20, ""},  // blake2s-160
      {mf::kBlake2sMax, 32, ""},       // blake2s-256
      {mf::kBlake2sMin + 18, 19, insecure},
      {mf::kMd5, 16, insecure},
      {mf::kShake128, 32, insecure},
      {mf::kMurmur3_128, 16, insecure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + "/" + std::to_string(c.len));
    auto base = MemStore();
    verifbs::VerifBS v(base);
    ipld::Block b = Named(c.code, c.len);
    auto put = v.Put(b);
    auto get = v.Get(b.Cid());
    if (c.err.empty()) {
      EXPECT_TRUE(put.has_value()) << put.error().Text();
      EXPECT_TRUE(base->Has(b.Cid()).value());
      EXPECT_TRUE(get.has_value());
    } else {
      EXPECT_EQ(put.error().Text(), c.err);
      EXPECT_EQ(get.error().Text(), c.err);  // refused before any lookup
      EXPECT_FALSE(base->Has(b.Cid()).value());
    }
  }
  // PutMany: one unsafe CID anywhere in the list writes none of the blocks.
  auto base = MemStore();
  auto gcbs = std::make_shared<blockstore::GCBlockstore>(base, std::make_shared<blockstore::GCLocker>());
  verifbs::VerifBSGC v(gcbs);
  ipld::Block good1 = Named(mf::kSha2_256, 32, "one"), good2 = Named(mf::kSha2_256, 32, "two");
  ipld::Block md5 = Named(mf::kMd5, 16);
  EXPECT_EQ(v.PutMany({good1, md5, good2}).error().Text(), insecure);
  EXPECT_FALSE(base->Has(good1.Cid()).value());
  EXPECT_FALSE(base->Has(good2.Cid()).value());
  ASSERT_TRUE(v.PutMany({good1, good2}).has_value());
  EXPECT_TRUE(base->Has(good2.Cid()).value());
  // The GC form offers the lock of the store it wraps.
  { auto lock = v.PinLock(); }
  EXPECT_FALSE(v.GCRequested());
}

TEST(Cidv0v1, FindsEitherVersionAndStoresUnderTheAskedOne) {
  Bytes data = ToBytes("a dag-pb block");
  ipld::Block v0(data);  // version 0, dag-pb, SHA2-256
  cid::Cid v1 = v0.Cid().ToV1();
  ASSERT_EQ(cidv0v1::tryOtherCidVersion(v0.Cid()), v1);
  ASSERT_EQ(cidv0v1::tryOtherCidVersion(v1), v0.Cid());

  auto base = MemStore();
  cidv0v1::blockstore s(base);
  ASSERT_TRUE(base->Put(v0).has_value());
  EXPECT_FALSE(base->Has(v1).value());
  EXPECT_TRUE(s.Has(v1).value());
  EXPECT_EQ(s.GetSize(v1).value(), static_cast<int64_t>(data.size()));
  auto got = s.Get(v1).value();
  EXPECT_EQ(got.Cid(), v1);
  EXPECT_EQ(Bytes(got.RawData().begin(), got.RawData().end()), data);
  EXPECT_TRUE(base->Has(v1).value());  // stored again under the version asked for

  // The other way round: stored under version 1, asked with version 0.
  ipld::Block other(ToBytes("another"));
  auto other1 = ipld::Block::WithCid(ToBytes("another"), other.Cid().ToV1());
  ASSERT_TRUE(base->Put(other1).has_value());
  EXPECT_TRUE(s.Has(other.Cid()).value());
  EXPECT_EQ(s.Get(other.Cid()).value().Cid(), other.Cid());

  // CIDs with no other version never try one: not found stays not found.
  struct Case {
    const char* what;
    cid::Cid c;
  };
  auto rawSha = cid::V1Prefix(mf::kCodecRaw, mf::kSha2_256).Sum(data).value();
  auto pbSha512 = cid::V1Prefix(mf::kCodecDagProtobuf, mf::kSha2_512).Sum(data).value();
  auto pbShort = cid::Cid::NewV1(mf::kCodecDagProtobuf,
                                 mf::EncodeMultihash(Bytes(20, 1), mf::kSha2_256)).value();
  for (const Case& c : {Case{"raw codec", rawSha}, Case{"sha2-512", pbSha512},
                        Case{"20-byte sha2-256", pbShort}}) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(cidv0v1::tryOtherCidVersion(c.c).Defined());
    // Its dag-pb / version-0 sibling is stored; it must not be found through it.
    EXPECT_FALSE(s.Has(c.c).value());
    EXPECT_TRUE(s.Get(c.c).error().Is(blockstore::ErrNotFound()));
    EXPECT_TRUE(s.GetSize(c.c).error().Is(blockstore::ErrNotFound()));
  }
  // A raw block stored under the version-1 raw CID is not offered for the dag-pb CID.
  ASSERT_TRUE(base->Put(ipld::Block::WithCid(data, rawSha)).has_value());
  cid::Cid pbOfSameHash = cid::Cid::NewV1(mf::kCodecDagProtobuf, rawSha.Hash()).value();
  base->DeleteBlock(v0.Cid());
  base->DeleteBlock(v1);
  EXPECT_FALSE(s.Has(pbOfSameHash).value());
  EXPECT_FALSE(cidv0v1::tryOtherCidVersion(cid::Cid()).Defined());
}

}  // namespace
}  // namespace ipfs::thirdparty
