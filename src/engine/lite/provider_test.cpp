// The stores and the source of full commits: the key-value store with its key layout and
// height limit (real LevelDB and the memory database), the provider over several stores, and
// the source over a node's RPC calls.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "engine/lite/client/provider.h"
#include "engine/lite/dbprovider.h"
#include "engine/lite/errors.h"
#include "engine/lite/multiprovider.h"
#include "engine/state/test_util.h"
#include "engine/types/test_util.h"
#include "platform/kv/level_db.h"
#include "platform/kv/mem_db.h"
#include "platform/testing/temp_dir.h"

namespace engine::lite {
namespace {

using engine::types::ValidatorSet;
using ValsPtr = std::shared_ptr<ValidatorSet>;

const std::string kChain = "provider-chain";

ValsPtr Vals(std::vector<uint8_t> seeds, int64_t power = 10) {
  std::vector<engine::types::ValidatorPtr> vs;
  for (auto s : seeds) {
    auto v = std::make_shared<engine::types::Validator>();
    auto pk = engine::types::testing::Key(s).PubKey();
    v->PubKey = pk;
    v->Address = libs::bytes::HexBytes(pk->Address());
    v->VotingPower = power;
    vs.push_back(v);
  }
  return ValidatorSet::New(vs);
}

FullCommit MakeFC(int64_t h, ValsPtr vals, ValsPtr next, const std::string& chain = kChain) {
  auto hd = std::make_shared<engine::types::Header>();
  hd->ChainID = chain;
  hd->Height = h;
  hd->Time = engine::state::testing::GenesisTime().Add(h * 1000000000LL);
  hd->ValidatorsHash = libs::bytes::HexBytes(vals->Hash());
  hd->NextValidatorsHash = libs::bytes::HexBytes(next->Hash());
  hd->ProposerAddress = vals->Validators[0]->Address;
  engine::types::BlockID id{libs::bytes::HexBytes(hd->Hash()), engine::types::PartSetHeader{1, platform::Bytes(32, 7)}};
  FullCommit fc;
  fc.SignedHeader.Header = hd;
  fc.SignedHeader.Commit = engine::state::testing::SignCommit(*vals, chain, h, id, hd->Time);
  fc.Validators = vals;
  fc.NextValidators = next;
  return fc;
}

std::vector<std::string> Keys(platform::kv::DB& db) {
  std::vector<std::string> out;
  auto it = db.Iterator({}, {});
  for (; (*it)->Valid(); (*it)->Next()) out.emplace_back(reinterpret_cast<const char*>((*it)->Key().data()), (*it)->Key().size());
  return out;
}

platform::Bytes B(const std::string& s) { return platform::Bytes(s.begin(), s.end()); }

TEST(LiteDBProvider, SavesThreeKeysAndReadsTheNewestBackFromLevelDB) {
  platform::testing::TempDir dir;
  auto a = Vals({1, 2, 3});
  auto b = Vals({4, 5, 6});
  auto fc = MakeFC(5, a, b);
  {
    auto db = platform::kv::NewGoLevelDB("trust-base", dir.path.string());
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    auto p = NewDBProvider("trusted.lvl", *db);
    ASSERT_TRUE(p->SaveFullCommit(fc));
    EXPECT_EQ(Keys(**db), (std::vector<std::string>{kChain + "/0000000005/sh", kChain + "/0000000005/vs",
                                                     kChain + "/0000000006/vs"}));
    ASSERT_TRUE((*db)->Close());
  }
  // Another run over the same folder finds it.
  auto db = platform::kv::NewGoLevelDB("trust-base", dir.path.string());
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  auto p = NewDBProvider("trusted.lvl", *db);
  for (auto [lo, hi] : std::vector<std::pair<int64_t, int64_t>>{{1, 0}, {0, 0}, {-3, 5}, {5, 5}, {2, 100}}) {
    auto got = p->LatestFullCommit(kChain, lo, hi);
    ASSERT_TRUE(got.has_value()) << lo << ".." << hi << ": " << got.error().Text();
    EXPECT_EQ(got->Height(), 5);
    EXPECT_EQ(got->SignedHeader.Header->Hash(), fc.SignedHeader.Header->Hash());
    EXPECT_EQ(got->Validators->Hash(), a->Hash());
    EXPECT_EQ(got->NextValidators->Hash(), b->Hash());
    EXPECT_EQ(got->Validators->TotalVotingPower(), 30);
    // What was read back is what was saved: it validates as a whole.
    EXPECT_TRUE(got->ValidateFull(kChain));
  }
  for (auto [lo, hi] : std::vector<std::pair<int64_t, int64_t>>{{6, 0}, {1, 4}}) {
    auto got = p->LatestFullCommit(kChain, lo, hi);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(errors::IsErrCommitNotFound(got.error())) << got.error().Text();
  }
  // Another chain in the same database sees nothing of this one.
  EXPECT_TRUE(errors::IsErrCommitNotFound(p->LatestFullCommit("other-chain", 1, 0).error()));
  auto six = p->ValidatorSet(kChain, 6);
  ASSERT_TRUE(six.has_value());
  EXPECT_EQ((*six)->Hash(), b->Hash());
  auto seven = p->ValidatorSet(kChain, 7);
  ASSERT_FALSE(seven.has_value());
  EXPECT_TRUE(errors::IsErrUnknownValidators(seven.error()));
  EXPECT_NE(seven.error().Text().find("Validators are unknown or missing for chain " + kChain + " and height 7"), std::string::npos);
}

TEST(LiteDBProvider, NewestOfManyHeightsAndHeightsPastTenDigits) {
  auto db = platform::kv::NewMemDB();
  auto p = NewDBProvider("trusted.mem", db);
  auto a = Vals({1, 2, 3});
  for (int64_t h : {3, 9, 10, 11, 250}) ASSERT_TRUE(p->SaveFullCommit(MakeFC(h, a, a)));
  EXPECT_EQ(p->LatestFullCommit(kChain, 1, 0)->Height(), 250);
  EXPECT_EQ(p->LatestFullCommit(kChain, 1, 249)->Height(), 11);
  EXPECT_EQ(p->LatestFullCommit(kChain, 4, 9)->Height(), 9);
  EXPECT_EQ(signedHeaderKey("c", 12), "c/0000000012/sh");
  EXPECT_EQ(validatorSetKey("c", 12345678901), "c/12345678901/vs");
}

TEST(LiteDBProvider, LimitKeepsOnlyTheNewestHeights) {
  auto db = platform::kv::NewMemDB();
  auto p = NewDBProvider("trusted.mem", db);
  p->SetLimit(2);
  auto a = Vals({1, 2, 3});
  ASSERT_TRUE(p->SaveFullCommit(MakeFC(5, a, a)));
  ASSERT_TRUE(p->SaveFullCommit(MakeFC(10, a, a)));
  EXPECT_EQ(Keys(*db), (std::vector<std::string>{kChain + "/0000000010/sh", kChain + "/0000000010/vs",
                                                  kChain + "/0000000011/vs"}));
  EXPECT_TRUE(errors::IsErrCommitNotFound(p->LatestFullCommit(kChain, 1, 9).error()));
  EXPECT_EQ(p->LatestFullCommit(kChain, 1, 0)->Height(), 10);
  // Another chain's keys in the same database are not its to prune.
  auto other = NewDBProvider("other", db);
  ASSERT_TRUE(other->SaveFullCommit(MakeFC(3, a, a, "a-chain")));
  ASSERT_TRUE(p->SaveFullCommit(MakeFC(12, a, a)));
  EXPECT_EQ(other->LatestFullCommit("a-chain", 1, 0)->Height(), 3);
}

TEST(LiteDBProvider, DamagedStoreAnswersErrors) {
  auto db = platform::kv::NewMemDB();
  auto p = NewDBProvider("trusted.mem", db);
  auto a = Vals({1, 2, 3});
  ASSERT_TRUE(p->SaveFullCommit(MakeFC(5, a, a)));
  // The next set is gone: the signed header alone is no full commit.
  ASSERT_TRUE(db->Delete(B(validatorSetKey(kChain, 6))));
  auto r = p->LatestFullCommit(kChain, 1, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::IsErrUnknownValidators(r.error()));
  // Garbage where a signed header or a set should be.
  ASSERT_TRUE(db->Set(B(signedHeaderKey(kChain, 7)), B("\x05garbage")));
  EXPECT_FALSE(p->LatestFullCommit(kChain, 1, 0).has_value());
  ASSERT_TRUE(db->Set(B(validatorSetKey(kChain, 8)), B("\x03\xff\xff\xff")));
  EXPECT_FALSE(p->ValidatorSet(kChain, 8).has_value());
  // An empty value is no set.
  ASSERT_TRUE(db->Set(B(validatorSetKey(kChain, 9)), {}));
  EXPECT_TRUE(errors::IsErrUnknownValidators(p->ValidatorSet(kChain, 9).error()));
  // A full commit with a set missing is refused, nothing written.
  FullCommit partial = MakeFC(20, a, a);
  partial.NextValidators = nullptr;
  auto before = Keys(*db);
  EXPECT_FALSE(p->SaveFullCommit(partial).has_value());
  EXPECT_EQ(Keys(*db), before);
}

TEST(LiteDBProvider, KeyParsing) {
  struct Case {
    std::string key;
    bool ok;
    std::string chain;
    int64_t height;
    std::string part;
  };
  const std::vector<Case> cases = {
      {"c/0000000005/sh", true, "c", 5, "sh"},
      {"chain-1/12345678901/vs", true, "chain-1", 12345678901, "vs"},
      {"c/7/a/b", true, "c", 7, "a/b"},
      {"c//sh", false, "", 0, ""},              // the height group reads as no number
      {"/5/sh", false, "", 0, ""},              // no chain id
      {"c/5x/sh", false, "", 0, ""},
      {"c/5", false, "", 0, ""},
      {"c/99999999999999999999/sh", false, "", 0, ""},  // beyond 64 bits
      {"c/5/s\nh", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    auto k = parseKey(c.key);
    ASSERT_EQ(k.has_value(), c.ok) << c.key;
    if (!k) continue;
    EXPECT_EQ(k->chainID, c.chain) << c.key;
    EXPECT_EQ(k->height, c.height) << c.key;
    EXPECT_EQ(k->part, c.part) << c.key;
  }
  EXPECT_TRUE(parseSignedHeaderKey("c/5/sh"));
  EXPECT_FALSE(parseSignedHeaderKey("c/5/vs"));
}

// A store that answers what it is told and counts the calls it gets.
class FakeStore final : public PersistentProvider {
 public:
  std::optional<FullCommit> answer;
  std::optional<platform::Error> failure;
  ValsPtr vals;
  std::atomic<int> calls{0}, saves{0};

  platform::Result<FullCommit> LatestFullCommit(const std::string&, int64_t, int64_t) override {
    ++calls;
    if (failure) return std::unexpected(*failure);
    if (!answer) return std::unexpected(errors::ErrCommitNotFound());
    return *answer;
  }
  void SetLogger(libs::log::LoggerPtr) override {}
  platform::Result<ValsPtr> ValidatorSet(const std::string& chainID, int64_t height) override {
    if (!vals) return std::unexpected(errors::ErrUnknownValidators(chainID, height));
    return vals;
  }
  platform::Result<void> SaveFullCommit(const FullCommit&) override {
    ++saves;
    if (failure) return std::unexpected(*failure);
    return {};
  }
};

TEST(LiteMultiProvider, ReadsTheBestAnswerAndWritesInOrder) {
  auto a = Vals({1, 2, 3});
  auto fc7 = MakeFC(7, a, a), fc9 = MakeFC(9, a, a), fc9b = MakeFC(9, a, a);
  auto cache = std::make_shared<FakeStore>(), store = std::make_shared<FakeStore>();
  auto m = NewMultiProvider({cache, store});
  cache->answer = fc7;
  store->answer = fc9;
  EXPECT_EQ(m->LatestFullCommit(kChain, 1, 20)->Height(), 9);
  // Equal heights: the cache's answer stays.
  cache->answer = fc9b;
  EXPECT_EQ(m->LatestFullCommit(kChain, 1, 20)->SignedHeader.Commit, fc9b.SignedHeader.Commit);
  // The cache holds exactly the asked maximum: the store is not asked.
  int before = store->calls;
  EXPECT_EQ(m->LatestFullCommit(kChain, 1, 9)->SignedHeader.Commit, fc9b.SignedHeader.Commit);
  EXPECT_EQ(store->calls, before);
  // Neither has one.
  cache->answer.reset();
  store->answer.reset();
  EXPECT_TRUE(errors::IsErrCommitNotFound(m->LatestFullCommit(kChain, 1, 0).error()));
  // Another failure ends the search.
  cache->failure = platform::Error("disk on fire");
  store->answer = fc9;
  EXPECT_EQ(m->LatestFullCommit(kChain, 1, 0).error().Text(), "disk on fire");
  // The first failing save stops the saving.
  EXPECT_EQ(m->SaveFullCommit(fc9).error().Text(), "disk on fire");
  EXPECT_EQ(store->saves, 0);
  cache->failure.reset();
  ASSERT_TRUE(m->SaveFullCommit(fc9));
  EXPECT_EQ(cache->saves, 2);
  EXPECT_EQ(store->saves, 1);
  // Validator sets: the first that answers.
  EXPECT_TRUE(errors::IsErrUnknownValidators(m->ValidatorSet(kChain, 3).error()));
  store->vals = a;
  EXPECT_EQ((*m->ValidatorSet(kChain, 3))->Hash(), a->Hash());
}

TEST(LiteMultiProvider, CacheBeforeLevelDB) {
  platform::testing::TempDir dir;
  auto lvl = platform::kv::NewGoLevelDB("trust-base", dir.path.string());
  ASSERT_TRUE(lvl.has_value());
  auto memDB = platform::kv::NewMemDB();
  auto mem = NewDBProvider("trusted.mem", memDB);
  mem->SetLimit(2);
  auto durable = NewDBProvider("trusted.lvl", *lvl);
  auto m = NewMultiProvider({mem, durable});
  auto a = Vals({1, 2, 3});
  for (int64_t h = 1; h <= 6; ++h) ASSERT_TRUE(m->SaveFullCommit(MakeFC(h, a, a)));
  // The cache keeps the newest only; the durable store answers the old heights.
  EXPECT_TRUE(errors::IsErrCommitNotFound(mem->LatestFullCommit(kChain, 1, 3).error()));
  EXPECT_EQ(m->LatestFullCommit(kChain, 1, 3)->Height(), 3);
  EXPECT_EQ(m->LatestFullCommit(kChain, 1, 0)->Height(), 6);
}

// The node calls of a source, answered from a table of full commits.
class FakeNode final : public client::SignStatusClient {
 public:
  int64_t latest = 0;
  std::map<int64_t, FullCommit> fcs;
  std::map<int64_t, ValsPtr> sets;
  bool failValidators = false;
  std::atomic<int> validatorCalls{0};

  platform::Result<client::Ptr<client::ctypes::ResultBlock>> Block(std::optional<int64_t>) override {
    return platform::Err("not here");
  }
  platform::Result<client::Ptr<client::ctypes::ResultBlockResults>> BlockResults(std::optional<int64_t>) override {
    return platform::Err("not here");
  }
  platform::Result<client::Ptr<client::ctypes::ResultCommit>> Commit(std::optional<int64_t> height) override {
    auto it = fcs.find(height.value_or(latest));
    if (it == fcs.end()) return platform::Err("no commit");
    auto r = std::make_shared<client::ctypes::ResultCommit>();
    r->SignedHeader = it->second.SignedHeader;
    return r;
  }
  platform::Result<client::Ptr<client::ctypes::ResultStatus>> Status() override {
    auto r = std::make_shared<client::ctypes::ResultStatus>();
    r->SyncInfo.LatestBlockHeight = latest;
    return r;
  }
  platform::Result<client::Ptr<client::ctypes::ResultTx>> Tx(const platform::Bytes&, bool) override {
    return platform::Err("not here");
  }
  platform::Result<client::Ptr<client::ctypes::ResultTxSearch>> TxSearch(const std::string&, bool, int64_t,
                                                                         int64_t) override {
    return platform::Err("not here");
  }
  // Pages as the node's route pages them.
  platform::Result<client::Ptr<client::ctypes::ResultValidators>> Validators(std::optional<int64_t> height, int64_t page,
                                                                             int64_t perPage) override {
    ++validatorCalls;
    if (failValidators) return platform::Err("Validators: connection refused");
    auto it = sets.find(*height);
    if (it == sets.end()) return platform::Err("Validators: height too high");
    const auto& vs = it->second->Validators;
    int64_t total = static_cast<int64_t>(vs.size());
    if (perPage < 1) perPage = 30;
    int64_t pages = total > 0 ? (total - 1) / perPage + 1 : 1;
    if (page == 0) page = 1;
    if (page < 0 || page > pages) {
      return platform::Err(fmt::format("Validators: page should be within [0, {}] range, given {}", pages, page));
    }
    auto r = std::make_shared<client::ctypes::ResultValidators>();
    r->BlockHeight = *height;
    for (int64_t i = (page - 1) * perPage; i < total && i < page * perPage; ++i) r->Validators.push_back(vs[i]->Copy());
    return r;
  }
};

TEST(LiteRPCProvider, AnswersTheNodesFullCommits) {
  auto node = std::make_shared<FakeNode>();
  auto a = Vals({1, 2, 3}), b = Vals({4, 5});
  node->latest = 8;
  node->fcs[8] = MakeFC(8, a, b);
  node->fcs[5] = MakeFC(5, a, a);
  node->sets = {{5, a}, {6, a}, {8, a}, {9, b}};
  auto p = client::NewProvider(kChain, node);

  auto latest = p->LatestFullCommit(kChain, 1, 0);
  ASSERT_TRUE(latest.has_value()) << latest.error().Text();
  EXPECT_EQ(latest->Height(), 8);
  EXPECT_EQ(latest->NextValidators->Hash(), b->Hash());
  EXPECT_TRUE(latest->ValidateFull(kChain));
  EXPECT_EQ(p->LatestFullCommit(kChain, 1, 100)->Height(), 8);  // above the node: its latest
  EXPECT_EQ(p->LatestFullCommit(kChain, 5, 5)->Height(), 5);

  EXPECT_EQ(p->LatestFullCommit("other", 1, 0).error().Text(), "expected chainID " + kChain + ", got other");
  EXPECT_EQ(p->LatestFullCommit(kChain, 5, 4).error().Text(),
            "need maxHeight == 0 or minHeight <= maxHeight, got min 5 and max 4");
  EXPECT_EQ(p->LatestFullCommit(kChain, 10, 0).error().Text(), "provider is at 8 but require minHeight=10");
  EXPECT_EQ(p->ValidatorSet(kChain, 0).error().Text(), "expected height >= 1, got height 0");
  EXPECT_EQ(p->ValidatorSet("other", 3).error().Text(), "expected chainID " + kChain + ", got other");
  // The next set of height 5 is unknown to the node: the full commit cannot be built.
  node->fcs[7] = MakeFC(7, a, a);
  auto seven = p->LatestFullCommit(kChain, 7, 7);
  ASSERT_FALSE(seven.has_value());
  EXPECT_TRUE(errors::IsErrUnknownValidators(seven.error()));
  // Any failure of the call reads as unknown validators.
  node->failValidators = true;
  auto failed = p->ValidatorSet(kChain, 8);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(errors::IsErrUnknownValidators(failed.error()));
}

TEST(LiteRPCProvider, ReadsEveryPageOfALargeSet) {
  auto node = std::make_shared<FakeNode>();
  std::vector<uint8_t> seeds130, seeds100;
  for (int i = 1; i <= 130; ++i) seeds130.push_back(static_cast<uint8_t>(i));
  for (int i = 1; i <= 100; ++i) seeds100.push_back(static_cast<uint8_t>(i + 100));
  auto big = Vals(seeds130), full = Vals(seeds100);
  node->sets = {{1, big}, {2, full}};
  auto p = client::NewProvider(kChain, node);
  auto one = p->ValidatorSet(kChain, 1);
  ASSERT_TRUE(one.has_value()) << one.error().Text();
  EXPECT_EQ((*one)->Size(), 130);
  EXPECT_EQ((*one)->Hash(), big->Hash());
  // Exactly one full page: the page after it is out of range, and the set is complete.
  auto two = p->ValidatorSet(kChain, 2);
  ASSERT_TRUE(two.has_value()) << two.error().Text();
  EXPECT_EQ((*two)->Hash(), full->Hash());
}

TEST(LiteRPCProvider, RefusesWhatIsNoValidatorSet) {
  auto node = std::make_shared<FakeNode>();
  auto a = Vals({1, 2});
  // Twice the same validator.
  auto dup = std::make_shared<ValidatorSet>();
  dup->Validators = {a->Validators[0]->Copy(), a->Validators[0]->Copy()};
  auto empty = std::make_shared<ValidatorSet>();
  node->sets = {{1, dup}, {2, empty}};
  auto p = client::NewProvider(kChain, node);
  auto r = p->ValidatorSet(kChain, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("invalid validator set"), std::string::npos) << r.error().Text();
  EXPECT_FALSE(p->ValidatorSet(kChain, 2).has_value());
  // A commit answer without a header.
  node->latest = 3;
  node->fcs[3] = FullCommit{};
  EXPECT_EQ(p->LatestFullCommit(kChain, 1, 0).error().Text(), "node answered a commit without header or commit");
}

}  // namespace
}  // namespace engine::lite
