// Provider records over a real datastore (LevelDB in a temporary folder) with a clock the test
// moves: expiry after the validity period, pruning, refreshing and the per-key cap.
#include "p2p/kaddht/providers/providers.h"

#include <gtest/gtest.h>

#include "platform/datastore/leveldb.h"
#include "platform/testing/temp_dir.h"

namespace p2p::kaddht::providers {
namespace {

using namespace std::chrono_literals;
using core::peer::ID;

ID Peer(int i) { return ID::FromRaw(std::string{char(0), char(2), char(i >> 8), char(i)}); }

struct Fixture {
  Fixture() {
    auto db = platform::datastore::LevelDatastore::Open(dir.File("providers"), platform::datastore::Compression::kDefault);
    EXPECT_TRUE(db) << db.error().Text();
    ds = std::move(*db);
  }
  ~Fixture() { (void)ds->Close(); }
  ProviderStore Store(size_t cap = MaxProvidersPerKey) {
    return ProviderStore(ds, ProvideValidity, cap, [this] { return now; });
  }
  platform::testing::TempDir dir;
  std::shared_ptr<platform::datastore::Datastore> ds;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

TEST(ProviderStore, ExpiresAfterValidityAndPrunes) {
  Fixture f;
  auto store = f.Store();
  platform::Bytes a = platform::ToBytes("key-a"), b = platform::ToBytes("key-b");
  ASSERT_TRUE(store.AddProvider(a, Peer(1)));
  ASSERT_TRUE(store.AddProvider(a, Peer(2)));
  ASSERT_TRUE(store.AddProvider(b, Peer(1)));
  EXPECT_EQ(store.GetProviders(a)->size(), 2u);
  EXPECT_EQ(*store.GetProviders(b), std::vector<ID>{Peer(1)});
  EXPECT_TRUE(store.GetProviders(platform::ToBytes("key"))->empty()) << "a prefix of a key is another key";

  f.now += 23h;
  ASSERT_TRUE(store.AddProvider(a, Peer(2)));  // refreshed
  f.now += 2h;                                 // 25 h after the first records
  EXPECT_EQ(*store.GetProviders(a), std::vector<ID>{Peer(2)});
  auto pruned = store.Prune();
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 1u) << "key-b's record; key-a's expired one went when it was read";
  EXPECT_TRUE(store.GetProviders(b)->empty());
  f.now += 23h;
  EXPECT_EQ(*store.Prune(), 1u);
  EXPECT_EQ(*store.Prune(), 0u);
}

TEST(ProviderStore, CapsProvidersPerKeyAndRefusesEmptyPeer) {
  Fixture f;
  auto store = f.Store(3);
  platform::Bytes k = platform::ToBytes("k");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.AddProvider(k, Peer(i)));
  EXPECT_FALSE(store.AddProvider(k, Peer(9)));
  EXPECT_TRUE(store.AddProvider(k, Peer(1))) << "a present provider may refresh";
  EXPECT_TRUE(store.AddProvider(platform::ToBytes("other"), Peer(9)));
  EXPECT_FALSE(store.AddProvider(k, ID()));
  EXPECT_EQ(store.GetProviders(k)->size(), 3u);
  // Once old records lapse the key takes new providers again.
  f.now += 25h;
  EXPECT_EQ(*store.Prune(), 4u);
  EXPECT_TRUE(store.AddProvider(k, Peer(9)));
}

}  // namespace
}  // namespace p2p::kaddht::providers
