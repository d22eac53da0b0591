#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ipfs/repo/repo.h"

namespace ipfs::repo {
namespace {

// A datastore that counts its closes and can fail them.
class CountingStore final : public platform::datastore::Datastore {
 public:
  platform::datastore::MapDatastore inner;
  int closes = 0;
  bool failClose = false;
  Result<platform::Bytes> Get(const platform::datastore::Key& k) override { return inner.Get(k); }
  Result<bool> Has(const platform::datastore::Key& k) override { return inner.Has(k); }
  Result<int64_t> GetSize(const platform::datastore::Key& k) override { return inner.GetSize(k); }
  Result<std::unique_ptr<platform::datastore::Results>> Query(
      const platform::datastore::Query& q) override {
    return inner.Query(q);
  }
  Result<void> Put(const platform::datastore::Key& k, platform::ByteView v) override {
    return inner.Put(k, v);
  }
  Result<void> Delete(const platform::datastore::Key& k) override { return inner.Delete(k); }
  Result<void> Sync(const platform::datastore::Key&) override { return {}; }
  Result<void> Close() override {
    ++closes;
    if (failClose) return platform::Err("close failed");
    return {};
  }
};

TEST(Mock, Operations) {
  auto ds = std::make_shared<CountingStore>();
  config::Config c;
  c.Identity.PeerID = "one";
  Mock m(c, ds);
  auto held = m.Config().value();
  EXPECT_EQ(held->Identity.PeerID, "one");
  held->Routing.Type = "none";  // the held record itself
  EXPECT_EQ(m.Config().value()->Routing.Type, "none");
  c.Identity.PeerID = "two";
  ASSERT_TRUE(m.SetConfig(c).has_value());
  EXPECT_EQ(m.Config().value()->Identity.PeerID, "two");

  EXPECT_EQ(m.SetConfigKey("Datastore.StorageMax", "1GB").error().Text(), "TODO: mock repo");
  EXPECT_EQ(m.GetConfigKey("Datastore.StorageMax").error().Text(), "TODO: mock repo");
  EXPECT_EQ(m.BackupConfig("pre-").error().Text(), "TODO: mock repo");
  EXPECT_EQ(m.SetAPIAddr(multiaddr::NewMultiaddr("/ip4/127.0.0.1/tcp/1").value()).error().Text(),
            "TODO: mock repo");
  EXPECT_FALSE(m.SwarmKey().value().has_value());
  EXPECT_EQ(m.GetStorageUsage().value(), 0u);
  EXPECT_EQ(m.Keystore(), nullptr);
  EXPECT_EQ(m.Datastore(), ds);
  ASSERT_TRUE(m.Close().has_value());
  EXPECT_EQ(ds->closes, 1);
}

TEST(OnlyOne, SharesAndCountsOpens) {
  OnlyOne o;
  int opens = 0;
  auto ds = std::make_shared<CountingStore>();
  auto open = [&]() -> Result<std::shared_ptr<Repo>> {
    ++opens;
    return std::shared_ptr<Repo>(std::make_shared<Mock>(config::Config{}, ds));
  };
  auto a = o.Open("/repo", open).value();
  auto b = o.Open("/repo", open).value();
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->Datastore(), ds);
  ASSERT_TRUE(a->Close().has_value());
  EXPECT_EQ(ds->closes, 0);
  // The last close closes the repository and returns its failure.
  ds->failClose = true;
  auto last = b->Close();
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().Text(), "close failed");
  EXPECT_EQ(ds->closes, 1);
  ds->failClose = false;
  // A later open opens anew; another key is another repository.
  auto c = o.Open("/repo", open).value();
  EXPECT_EQ(opens, 2);
  auto d = o.Open("/repo/", open).value();
  EXPECT_EQ(opens, 3);
  EXPECT_NE(c, d);
  ASSERT_TRUE(c->Close().has_value());
  ASSERT_TRUE(d->Close().has_value());
}

TEST(OnlyOne, FailedOpenLeavesNothing) {
  OnlyOne o;
  int calls = 0;
  auto bad = [&]() -> Result<std::shared_ptr<Repo>> {
    ++calls;
    return platform::Err("locked");
  };
  auto r = o.Open("/x", bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "locked");
  EXPECT_FALSE(o.Open("/x", bad).has_value());
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace ipfs::repo
