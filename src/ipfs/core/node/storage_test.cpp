#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>

#include "ipfs/core/node/storage.h"
#include "ipfs/thirdparty/verifbs/verifbs.h"
#include "platform/datastore/retry.h"
#include "platform/multiformats/multicodec.h"
#include "platform/multiformats/multihash.h"

namespace ipfs::core::node {
namespace {

using namespace platform;
namespace mf = platform::multiformats;

// A map datastore whose next `failGets` reads fail with the too-many-open-files path error.
class FlakyStore final : public datastore::Datastore {
 public:
  datastore::MapDatastore inner;
  std::atomic<int> failGets{0};
  std::atomic<int> gets{0};
  Result<Bytes> Get(const datastore::Key& k) override {
    ++gets;
    if (failGets > 0) {
      --failGets;
      return Err(datastore::PathError("open", "/x/" + k.String(), EMFILE));
    }
    return inner.Get(k);
  }
  Result<bool> Has(const datastore::Key& k) override { return inner.Has(k); }
  Result<int64_t> GetSize(const datastore::Key& k) override { return inner.GetSize(k); }
  Result<std::unique_ptr<datastore::Results>> Query(const datastore::Query& q) override {
    return inner.Query(q);
  }
  Result<void> Put(const datastore::Key& k, ByteView v) override { return inner.Put(k, v); }
  Result<void> Delete(const datastore::Key& k) override { return inner.Delete(k); }
  Result<void> Sync(const datastore::Key&) override { return {}; }
  Result<void> Close() override { return {}; }
};

struct Fixture {
  std::shared_ptr<FlakyStore> ds = std::make_shared<FlakyStore>();
  std::shared_ptr<repo::Mock> repo;
  Lifecycle lc;
  explicit Fixture(config::Config c = {}, std::shared_ptr<filestore::FileManager> fm = nullptr)
      : repo(std::make_shared<repo::Mock>(std::move(c), ds, nullptr, std::move(fm))) {}
  ~Fixture() { (void)lc.Stop(); }
  Result<StorageGroup> Build(bool permanent = false, bool nilRepo = false) {
    return Storage(permanent, nilRepo, concurrency::Background(), *repo, lc);
  }
};

ipld::Block V0Block(std::string s) { return ipld::Block(ToBytes(s)); }

TEST(Storage, StackFindsBothCidVersionsAndChecksHashes) {
  Fixture f;
  auto g = f.Build();
  ASSERT_TRUE(g.has_value()) << g.error().Text();
  auto& blocks = *g->Blocks.Blockstore;
  auto b = V0Block("hello");
  ASSERT_TRUE(blocks.Put(b).has_value());
  auto v1 = cid::Cid::NewV1(mf::kCodecDagProtobuf, b.Cid().Hash()).value();
  EXPECT_TRUE(blocks.Has(v1).value());
  auto got = blocks.Get(v1);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(ToString(got->RawData()), "hello");
  // The block now sits under its version-1 key as well.
  EXPECT_TRUE(f.ds->inner.Has(blockstore::CidToDsKey(v1)).value());

  // The safety check refuses a weak hash before anything is written.
  auto md5 = cid::Cid::NewV1(mf::kCodecRaw, mf::EncodeMultihash(Bytes(16, 1), 0xd5)).value();
  auto weak = blocks.Put(ipld::Block::WithCid(ToBytes("x"), md5));
  ASSERT_FALSE(weak.has_value());
  EXPECT_EQ(weak.error().Text(), "potentially insecure hash functions not allowed");

  // An identity CID answers its own digest without a lookup.
  auto id = cid::Cid::NewV1(mf::kCodecRaw, mf::EncodeMultihash(ToBytes("inline"), mf::kIdentity)).value();
  EXPECT_EQ(ToString(blocks.Get(id).value().RawData()), "inline");
}

TEST(Storage, RetriesTooManyOpenFiles) {
  Fixture f;
  auto g = f.Build(false, true);  // no caches: every read reaches the store
  ASSERT_TRUE(g.has_value());
  auto b = V0Block("retry me");
  ASSERT_TRUE(g->Blocks.Blockstore->Put(b).has_value());
  f.ds->failGets = 2;
  f.ds->gets = 0;
  auto got = g->Blocks.Blockstore->Get(b.Cid());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(f.ds->gets, 3);
}

TEST(Storage, CacheSettingsByPermanenceAndSize) {
  struct Case {
    bool permanent;
    int64_t bloom;
    bool ok;
    int64_t used;  // Bloom size handed to the caches
  };
  const Case cases[] = {
      {false, 1 << 20, true, 0}, {false, -1, true, 0},  {true, 0, true, 0},
      {true, 1 << 20, true, 1 << 20}, {true, -1, false, -1},
  };
  for (const auto& tc : cases) {
    config::Config c;
    c.Datastore.BloomFilterSize = tc.bloom;
    EXPECT_EQ(StorageCacheSettings(tc.permanent, c).BloomFilterSize, tc.used);
    Fixture f(c);
    auto g = f.Build(tc.permanent);
    EXPECT_EQ(g.has_value(), tc.ok) << tc.permanent << " " << tc.bloom;
    if (!tc.ok) {
      EXPECT_EQ(g.error().Text(), "all options for cache need to be greater than zero");
    }
  }
}

TEST(Storage, HashOnReadRefusesChangedBlocks) {
  config::Config c;
  c.Datastore.HashOnRead = true;
  Fixture f(c);
  auto g = f.Build(false, true);
  ASSERT_TRUE(g.has_value());
  auto b = V0Block("original");
  ASSERT_TRUE(g->Blocks.Blockstore->Put(b).has_value());
  ASSERT_TRUE(f.ds->inner.Put(blockstore::CidToDsKey(b.Cid()), ToBytes("tampered")).has_value());
  auto got = g->Blocks.Blockstore->Get(b.Cid());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "block in storage has different hash than requested");
}

TEST(Storage, FileStoreVariant) {
  config::Config c;
  c.Experimental.FilestoreEnabled = true;
  {
    Fixture f(c);  // no file manager: refused at construction, never at first use
    EXPECT_FALSE(f.Build().has_value());
  }
  auto dsForFm = std::make_shared<datastore::MapDatastore>();
  auto fm = std::make_shared<filestore::FileManager>(dsForFm, "/tmp");
  Fixture f(c, fm);
  auto g = f.Build();
  ASSERT_TRUE(g.has_value()) << g.error().Text();
  EXPECT_NE(g->Blocks.Filestore, nullptr);
  EXPECT_NE(dynamic_cast<thirdparty::verifbs::VerifBSGC*>(g->Blocks.Blockstore.get()), nullptr);
  EXPECT_EQ(g->Blocks.GCBlockstore, g->Blocks.Blockstore);
  auto b = V0Block("through the file store");
  ASSERT_TRUE(g->Blocks.Blockstore->Put(b).has_value());
  EXPECT_EQ(ToString(g->Blocks.Blockstore->Get(b.Cid()).value().RawData()), "through the file store");
}

}  // namespace
}  // namespace ipfs::core::node
