#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "engine/abci/types/types.h"
#include "engine/crypto/merkle/proof_key_path.h"
#include "framework/store/rootmulti/proof.h"
#include "framework/store/rootmulti/store.h"
#include "platform/amino/amino.h"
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

// The stored form is read by every node that restarts on this database: its bytes are fixed.
TEST(CommitInfo, StoredBytes) {
  CommitInfo ci{5, {{"main", {5, Bytes{0xAA, 0xAA}}}, {"acc", {3, Bytes()}}}};
  const Bytes want = {0x08, 0x05,                                            // version 5
                      0x12, 0x10, 0x0A, 0x04, 'm', 'a', 'i', 'n',            // store info "main"
                      0x12, 0x08, 0x0A, 0x06, 0x08, 0x05, 0x12, 0x02, 0xAA, 0xAA,
                      0x12, 0x0B, 0x0A, 0x03, 'a', 'c', 'c',                 // store info "acc"
                      0x12, 0x04, 0x0A, 0x02, 0x08, 0x03};                   // empty hash left out
  EXPECT_EQ(ci.Encode(), want);
  auto back = CommitInfo::Decode(want);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->StoreInfos, ci.StoreInfos);
  // Field order and types are checked.
  EXPECT_FALSE(CommitInfo::Decode(Bytes{0x12, 0x00, 0x08, 0x01}).has_value());
  EXPECT_FALSE(CommitInfo::Decode(Bytes{0x0A, 0x00}).has_value());
}

std::string StorePath(const std::string& store, ByteView key) {
  namespace merkle = engine::crypto::merkle;
  return merkle::KeyPath()
      .AppendKey(platform::AsBytes(store), merkle::keyEncoding::KeyEncodingURL)
      .AppendKey(key, merkle::keyEncoding::KeyEncodingHex)
      .String();
}

engine::abci::types::RequestQuery KeyQuery(const std::string& store, std::string_view key, int64_t height,
                                           bool prove = true) {
  engine::abci::types::RequestQuery q;
  q.Path = "/" + store + "/key";
  q.Data = B(key);
  q.Height = height;
  q.Prove = prove;
  return q;
}

TEST_F(RootMultiTest, KeyQueriesProveValuesAndAbsencesAgainstTheApplicationHash) {
  auto st = Open();
  ASSERT_TRUE(st->LoadLatestVersion().has_value());
  // Version 1: "acc" stays empty; version 2 changes "main" and fills "acc".
  for (int i = 0; i < 20; ++i) st->GetKVStore(*main_)->Set(B("k" + std::to_string(i)), B("v1"));
  types::CommitID c1 = st->Commit();
  st->GetKVStore(*main_)->Set(B("k3"), B("v2"));
  st->GetKVStore(*main_)->Delete(B("k4"));
  st->GetKVStore(*acc_)->Set(B("a"), B("1"));
  types::CommitID c2 = st->Commit();
  // The latest version record: the length-prefixed version.
  EXPECT_EQ(**db_->Get(B("s/latest")), (Bytes{0x01, 0x02}));

  auto rt = DefaultProofRuntime();
  struct Case {
    std::string store, key;
    int64_t height;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"main", "k3", 1, "v1"},  {"main", "k3", 2, "v2"},        {"main", "k4", 1, "v1"},
      {"main", "k4", 2, {}},    {"main", "k99", 2, {}},         {"main", "a", 2, {}},
      {"acc", "a", 1, {}},      {"acc", "a", 2, "1"},           {"acc", "b", 0, {}},  // 0: latest
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.store + "/" + c.key + "@" + std::to_string(c.height));
    auto res = st->Query(KeyQuery(c.store, c.key, c.height));
    ASSERT_TRUE(res.IsOK()) << res.Log;
    ASSERT_TRUE(res.Proof.has_value());
    ASSERT_EQ(res.Proof->Ops.size(), 2u);
    EXPECT_EQ(res.Proof->Ops[1].Type, "multistore");
    const Bytes& app_hash = (c.height == 1 ? c1 : c2).Hash;
    const Bytes& other_hash = (c.height == 1 ? c2 : c1).Hash;
    const std::string path = StorePath(c.store, B(c.key));
    if (c.value) {
      EXPECT_EQ(res.Value, B(*c.value));
      EXPECT_EQ(res.Proof->Ops[0].Type, "iavl:v");
      auto ok = rt.VerifyValue(*res.Proof, app_hash, path, res.Value);
      EXPECT_TRUE(ok.has_value()) << ok.error().Text();
      EXPECT_FALSE(rt.VerifyValue(*res.Proof, app_hash, path, B("forged")).has_value());
      EXPECT_FALSE(rt.VerifyAbsence(*res.Proof, app_hash, path).has_value());
    } else {
      EXPECT_TRUE(res.Value.empty());
      EXPECT_EQ(res.Proof->Ops[0].Type, "iavl:a");
      auto ok = rt.VerifyAbsence(*res.Proof, app_hash, path);
      EXPECT_TRUE(ok.has_value()) << ok.error().Text();
    }
    // Not under another version's hash, nor for another store.
    const std::vector<Bytes> args = c.value ? std::vector<Bytes>{res.Value} : std::vector<Bytes>{};
    EXPECT_FALSE(rt.Verify(*res.Proof, other_hash, path, args).has_value());
    auto wrong_store = rt.Verify(*res.Proof, app_hash, StorePath(c.store == "main" ? "acc" : "main", B(c.key)), args);
    ASSERT_FALSE(wrong_store.has_value());
    EXPECT_EQ(wrong_store.error().Text().rfind("key mismatch on operation #1", 0), 0u) << wrong_store.error().Text();
  }

  // The proof travels in the query answer's protobuf form and reads back the same.
  auto res = st->Query(KeyQuery("main", "k3", 2));
  engine::abci::types::Proof back;
  auto wire = res.Proof->Marshal();
  ASSERT_TRUE(wire.has_value());
  ASSERT_TRUE(back.Unmarshal(*wire).has_value());
  EXPECT_TRUE(rt.VerifyValue(back, c2.Hash, StorePath("main", B("k3")), B("v2")).has_value());

  // A version that does not exist cannot be proven; without a proof the old answer stands.
  auto gone = st->Query(KeyQuery("main", "k3", 9));
  EXPECT_TRUE(gone.IsErr());
  EXPECT_EQ(gone.Log, "invalid request: proof is unexpectedly empty; ensure height has not been pruned");
  auto plain = st->Query(KeyQuery("main", "k3", 2, false));
  EXPECT_TRUE(plain.IsOK());
  EXPECT_FALSE(plain.Proof.has_value());
  EXPECT_EQ(plain.Value, B("v2"));
  Close();
}

// Queries and cached views at a height after a return to an older version: the later heights
// are gone for queries (though their records stay until the next commit, so a restart before it
// finds them again), and after the next commit the height answers its new contents.
TEST_F(RootMultiTest, HeightsAfterAReturnAnswerAsTheHistoryStands) {
  auto commitValue = [](Store& st, const std::string& v) {
    st.GetKVStore(*st.KeyByName("main"))->Set(B("k"), B(v));
    return st.Commit();
  };
  {
    auto st = Open();
    ASSERT_TRUE(st->LoadLatestVersion().has_value());
    for (int h = 1; h <= 40; ++h) commitValue(*st, "v" + std::to_string(h));
    Close();
  }
  struct Case {
    const char* name;
    std::function<void(std::unique_ptr<Store>&)> act;
    std::map<int64_t, std::optional<std::string>> heights;  // none: the height does not exist
  };
  const Case cases[] = {
      {"reopened", [&](auto& st) { ASSERT_TRUE(st->LoadLatestVersion().has_value()); },
       {{1, "v1"}, {20, "v20"}, {40, "v40"}, {41, {}}}},
      {"back to 20", [&](auto& st) { ASSERT_TRUE(st->LoadVersion(20).has_value()); },
       {{1, "v1"}, {20, "v20"}, {21, {}}, {40, {}}}},
      {"reopened before committing", [&](auto& st) { ASSERT_TRUE(st->LoadLatestVersion().has_value()); },
       {{20, "v20"}, {21, "v21"}, {40, "v40"}}},
      {"back to 20 and committed anew",
       [&](auto& st) {
         ASSERT_TRUE(st->LoadVersion(20).has_value());
         EXPECT_EQ(commitValue(*st, "again").Version, 21);
       },
       {{20, "v20"}, {21, "again"}, {22, {}}, {40, {}}}},
      {"reopened after the new commit", [&](auto& st) { ASSERT_TRUE(st->LoadLatestVersion().has_value()); },
       {{1, "v1"}, {21, "again"}, {22, {}}, {40, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = Open();
    c.act(st);
    ASSERT_FALSE(HasFatalFailure());
    for (const auto& [height, value] : c.heights) {
      SCOPED_TRACE(height);
      auto plain = st->Query(KeyQuery("main", "k", height, false));
      auto proven = st->Query(KeyQuery("main", "k", height, true));
      auto view = st->CacheMultiStoreWithVersion(height);
      if (value) {
        EXPECT_TRUE(plain.IsOK()) << plain.Log;
        EXPECT_EQ(plain.Value, B(*value));
        EXPECT_TRUE(proven.IsOK()) << proven.Log;
        EXPECT_EQ(proven.Value, B(*value));
        ASSERT_TRUE(view.has_value()) << view.error().Text();
        EXPECT_EQ((*view)->GetKVStore(*main_)->Get(B("k")), B(*value));
      } else {
        EXPECT_TRUE(plain.IsOK());
        EXPECT_EQ(plain.Log, "version does not exist");
        EXPECT_TRUE(plain.Value.empty());
        EXPECT_TRUE(proven.IsErr());
        EXPECT_EQ(proven.Log, "invalid request: proof is unexpectedly empty; ensure height has not been pruned");
        ASSERT_FALSE(view.has_value());
        EXPECT_EQ(view.error().Text(), "version does not exist: " + std::to_string(height));
      }
    }
    st.reset();
    Close();
  }
}

TEST(MultiStoreProofOp, RunChecksTheStoreRootAndRefusesAmbiguousInfos) {
  const Bytes main_hash(32, 0x11), acc_hash(32, 0x22);
  MultiStoreProof proof{{{"main", {4, main_hash}}, {"acc", {4, acc_hash}}}};
  const Bytes app_hash = CommitInfo{4, proof.StoreInfos}.Hash();
  auto rt = DefaultProofRuntime();
  auto decoded = rt.Decode(MultiStoreProofOp(B("main"), proof).ProofOp());
  ASSERT_TRUE(decoded.has_value());
  auto out = (*decoded)->Run({main_hash});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, std::vector<Bytes>{app_hash});
  EXPECT_EQ((*decoded)->Run({acc_hash}).error().Text(),
            "hash mismatch for substore main: " + std::string(64, '1') + " vs " + std::string(64, '2'));
  EXPECT_EQ(MultiStoreProofOp(B("bank"), proof).Run({main_hash}).error().Text(),
            "key bank not found in multistore proof");
  EXPECT_EQ((*decoded)->Run({}).error().Text(), "expected 1 arg, got 0");
  // A second info under the same name would let a proof show one hash and hash another.
  MultiStoreProof twice = proof;
  twice.StoreInfos.push_back({"main", {4, Bytes(32, 0x33)}});
  EXPECT_EQ(MultiStoreProofOp(B("main"), twice).Run({main_hash}).error().Text(), "duplicate store name main");
  engine::abci::types::ProofOp wrong{"iavl:v", B("main"), {}, {}};
  EXPECT_EQ(MultiStoreProofOpDecoder(wrong).error().Text(), "unexpected ProofOp.Type; got iavl:v, want multistore");
}

}  // namespace
}  // namespace framework::store::rootmulti
