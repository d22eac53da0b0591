#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "framework/store/rootmulti/store.h"
#include "framework/store/types/utils.h"
#include "platform/crypto/hash.h"
#include "platform/kv/level_db.h"

namespace framework::store::rootmulti {
namespace {

Bytes B(std::string_view s) { return platform::ToBytes(s); }
Bytes Sha(ByteView b) {
  auto h = platform::crypto::Sha256(b);
  return Bytes(h.begin(), h.end());
}
Bytes Cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto p : parts) platform::Append(out, p);
  return out;
}

TEST(SimpleMerkle, TreeShape) {
  Bytes a = B("a"), b = B("b"), c = B("c");
  Bytes la = Sha(Cat({Bytes{0}, a})), lb = Sha(Cat({Bytes{0}, b})), lc = Sha(Cat({Bytes{0}, c}));
  EXPECT_TRUE(SimpleHashFromByteSlices({}).empty());
  EXPECT_EQ(SimpleHashFromByteSlices({a}), la);
  EXPECT_EQ(SimpleHashFromByteSlices({a, b}), Sha(Cat({Bytes{1}, la, lb})));
  // Three leaves split 2 + 1.
  EXPECT_EQ(SimpleHashFromByteSlices({a, b, c}), Sha(Cat({Bytes{1}, Sha(Cat({Bytes{1}, la, lb})), lc})));
}

TEST(CommitInfo, HashIsOverSortedNamesAndEncodingRoundTrips) {
  CommitInfo ci{5, {{"main", {5, Bytes(32, 0xAA)}}, {"acc", {3, Bytes(32, 0xBB)}}}};
  auto leaf = [](std::string name, Bytes h) {
    Bytes l;
    l.push_back(static_cast<uint8_t>(name.size()));
    platform::Append(l, platform::AsBytes(name));
    l.push_back(32);
    platform::Append(l, Sha(h));
    return l;
  };
  EXPECT_EQ(ci.Hash(), SimpleHashFromByteSlices({leaf("acc", Bytes(32, 0xBB)), leaf("main", Bytes(32, 0xAA))}));
  auto back = CommitInfo::Decode(ci.Encode());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Version, 5);
  ASSERT_EQ(back->StoreInfos.size(), 2u);
  EXPECT_EQ(back->StoreInfos[1].Name, "acc");
  EXPECT_EQ(back->StoreInfos[1].CommitID, (types::CommitID{3, Bytes(32, 0xBB)}));
  EXPECT_FALSE(CommitInfo::Decode(Bytes{0x12, 0x05, 0x0a}).has_value());
}

class RootMultiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("rootmulti_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<Store> Open() {
    db_ = *platform::kv::LevelDB::Open(dir_.string());
    auto st = std::make_unique<Store>(db_);
    st->MountStoreWithDB(main_, types::StoreType::IAVL, nullptr);
    st->MountStoreWithDB(acc_, types::StoreType::IAVL, nullptr);
    st->MountStoreWithDB(tkey_, types::StoreType::Transient, nullptr);
    return st;
  }
  void Close() { (void)db_->Close(); }

  std::filesystem::path dir_;
  std::shared_ptr<platform::kv::DB> db_;
  std::shared_ptr<types::KVStoreKey> main_ = types::NewKVStoreKey("main");
  std::shared_ptr<types::KVStoreKey> acc_ = types::NewKVStoreKey("acc");
  std::shared_ptr<types::TransientStoreKey> tkey_ = types::NewTransientStoreKey("transient_params");
};

TEST_F(RootMultiTest, CommitReloadAndVersions) {
  types::CommitID c1, c2;
  {
    auto st = Open();
    ASSERT_TRUE(st->LoadLatestVersion().has_value());
    EXPECT_TRUE(st->LastCommitID().IsZero());
    st->GetKVStore(*main_)->Set(B("k"), B("v1"));
    st->GetKVStore(*tkey_)->Set(B("t"), B("x"));
    c1 = st->Commit();
    EXPECT_EQ(c1.Version, 1);
    EXPECT_EQ(c1.Hash.size(), 32u);
    EXPECT_FALSE(st->GetKVStore(*tkey_)->Has(B("t")));  // transient emptied at commit
    // Changes made through a cache layer reach the stores only on Write.
    auto cache = st->CacheMultiStore();
    cache->GetKVStore(*acc_)->Set(B("a"), B("1"));
    cache->GetKVStore(*main_)->Set(B("k"), B("v2"));
    EXPECT_EQ(st->GetKVStore(*main_)->Get(B("k")), B("v1"));
    cache->Write();
    EXPECT_EQ(st->GetKVStore(*main_)->Get(B("k")), B("v2"));
    c2 = st->Commit();
    EXPECT_NE(c1.Hash, c2.Hash);
    EXPECT_EQ(st->LastCommitID(), c2);
    // A committed version read through a cache layer, never written back.
    auto old = st->CacheMultiStoreWithVersion(1);
    ASSERT_TRUE(old.has_value());
    EXPECT_EQ((*old)->GetKVStore(*main_)->Get(B("k")), B("v1"));
    EXPECT_FALSE((*old)->GetKVStore(*acc_)->Has(B("a")));
    EXPECT_FALSE(st->CacheMultiStoreWithVersion(7).has_value());
    // Uncommitted work is lost on restart.
    st->GetKVStore(*main_)->Set(B("k"), B("uncommitted"));
    Close();
  }
  auto st = Open();
  ASSERT_TRUE(st->LoadLatestVersion().has_value());
  EXPECT_EQ(st->LastCommitID(), c2);
  EXPECT_EQ(st->GetKVStore(*main_)->Get(B("k")), B("v2"));
  ASSERT_TRUE(st->LoadVersion(1).has_value());
  EXPECT_EQ(st->LastCommitID(), c1);
  EXPECT_EQ(st->GetKVStore(*main_)->Get(B("k")), B("v1"));
  auto bad = st->LoadVersion(9);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "failed to get commit info: no data for version 9");
  Close();
}

TEST_F(RootMultiTest, KeysAreFoundByIdentity) {
  auto st = Open();
  ASSERT_TRUE(st->LoadLatestVersion().has_value());
  auto same_name = types::NewKVStoreKey("main");
  try {
    st->GetKVStore(*same_name);
    FAIL();
  } catch (const platform::Panic& p) {
    EXPECT_EQ(std::string(p.what()), "kv store with key " + same_name->String() + " has not been registered in stores");
  }
  EXPECT_THROW(st->CacheMultiStore()->GetKVStore(*same_name), platform::Panic);
  EXPECT_THROW(st->MountStoreWithDB(same_name, types::StoreType::IAVL, nullptr), platform::Panic);
  Close();
}

}  // namespace
}  // namespace framework::store::rootmulti
