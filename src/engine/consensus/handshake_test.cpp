#include "engine/consensus/handshake.h"

#include <gtest/gtest.h>

#include "engine/abci/client/local_client.h"
#include "engine/state/store.h"
#include "engine/state/test_util.h"
#include "engine/store/store.h"
#include "engine/types/protobuf.h"

namespace engine::consensus {
namespace {

using platform::testing::TempDir;

// Counts committed transactions like the test application of the chain helper (same hashes),
// reports its height and hash on Info and records what it was asked.
class CountingApp final : public abci::types::BaseApplication {
 public:
  abci::types::ResponseInfo Info(const abci::types::RequestInfo&) override {
    std::lock_guard l(mu);
    abci::types::ResponseInfo r;
    r.LastBlockHeight = height;
    r.LastBlockAppHash = height ? state::testing::AppHashAfter(txs) : platform::Bytes{};
    r.AppVersion = appVersion;
    return r;
  }
  abci::types::ResponseInitChain InitChain(const abci::types::RequestInitChain& req) override {
    std::lock_guard l(mu);
    initChains.push_back(req);
    return initChainResponse;
  }
  abci::types::ResponseBeginBlock BeginBlock(const abci::types::RequestBeginBlock& req) override {
    std::lock_guard l(mu);
    beginHeights.push_back(req.Header.Height);
    return {};
  }
  abci::types::ResponseDeliverTx DeliverTx(const abci::types::RequestDeliverTx&) override {
    std::lock_guard l(mu);
    ++pending;
    return {};
  }
  abci::types::ResponseCommit Commit() override {
    std::lock_guard l(mu);
    txs += pending;
    pending = 0;
    ++height;
    abci::types::ResponseCommit c;
    c.Data = state::testing::AppHashAfter(txs);
    return c;
  }
  std::mutex mu;
  int64_t height = 0;
  int64_t txs = 0;
  int64_t pending = 0;
  uint64_t appVersion = 0;
  std::vector<abci::types::RequestInitChain> initChains;
  std::vector<int64_t> beginHeights;
  abci::types::ResponseInitChain initChainResponse;
};

struct Fixture {
  TempDir dir;
  std::shared_ptr<platform::kv::DB> stateDB = state::testing::OpenDB(dir, "state");
  std::shared_ptr<store::BlockStore> blocks = store::NewBlockStore(state::testing::OpenDB(dir, "blocks"));
  engine::types::GenesisDoc genesis = state::testing::Genesis(1);
  std::vector<state::State> states;  // states[h]: after block h
  std::vector<std::shared_ptr<engine::types::Block>> made;

  // A chain of `n` blocks of two transactions each, stored and applied.
  explicit Fixture(int n) {
    state::testing::Chain chain(stateDB, genesis);
    states.push_back(chain.state.Copy());
    made.push_back(nullptr);
    for (int h = 1; h <= n; ++h) {
      auto block = chain.Next(state::testing::Txs({"k" + std::to_string(h) + "=1", "x" + std::to_string(h)}));
      auto parts = block->MakePartSet(engine::types::kBlockPartSizeBytes);
      EXPECT_TRUE(chain.Apply(block));
      blocks->SaveBlock(block, parts, chain.lastCommit);
      states.push_back(chain.state.Copy());
      made.push_back(block);
    }
  }

  // An application that has committed blocks 1..h.
  std::shared_ptr<CountingApp> AppAt(int h) {
    auto app = std::make_shared<CountingApp>();
    auto conn = Conn(app);
    for (int i = 1; i <= h; ++i) {
      auto r = state::ExecCommitBlock(*conn, *made[i], libs::log::NewNopLogger(), *stateDB);
      EXPECT_TRUE(r);
    }
    std::lock_guard l(app->mu);
    app->beginHeights.clear();
    return app;
  }

  static std::shared_ptr<proxy::AppConnConsensus> Conn(std::shared_ptr<CountingApp> app) {
    return std::make_shared<proxy::AppConnConsensus>(
        std::make_shared<abci::client::LocalClient>(std::make_shared<platform::concurrency::Mutex>(), app));
  }

  platform::Result<void> Handshake(int stateHeight, std::shared_ptr<CountingApp> app, Handshaker** out = nullptr) {
    state::SaveState(*stateDB, states[stateHeight]);
    auto client = std::make_shared<abci::client::LocalClient>(std::make_shared<platform::concurrency::Mutex>(), app);
    proxy::AppConnQuery query(client);
    auto consensus = std::make_shared<proxy::AppConnConsensus>(client);
    hs = std::make_unique<Handshaker>(stateDB, state::LoadState(*stateDB), blocks, genesis);
    if (out) *out = hs.get();
    return hs->Handshake(query, consensus);
  }
  std::unique_ptr<Handshaker> hs;
};

TEST(Handshake, RowsOfTheHeightTable) {
  struct Case {
    std::string name;
    int stored;      // blocks in the store
    int stateAt;     // state height
    int appAt;       // application height
    int64_t wantBlocks;                 // blocks executed or applied by the handshake
    std::vector<int64_t> wantAppHeights;  // blocks the real application was asked to run
    bool wantInitChain;
  };
  std::vector<Case> cases = {
      {"all new", 0, 0, 0, 0, {}, true},
      {"application wiped", 3, 3, 0, 3, {1, 2, 3}, true},
      {"all level", 3, 3, 3, 0, {}, false},
      {"application behind the state", 3, 3, 1, 2, {2, 3}, false},
      {"last block saved, not applied, app behind", 3, 2, 1, 2, {2, 3}, false},
      {"last block saved, not applied", 3, 2, 2, 1, {3}, false},
      {"last block committed by the app only", 3, 2, 3, 1, {}, false},
  };
  for (const auto& c : cases) {
    Fixture f(c.stored);
    auto app = f.AppAt(c.appAt);
    Handshaker* hs = nullptr;
    auto r = f.Handshake(c.stateAt, app, &hs);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(hs->NBlocks(), c.wantBlocks) << c.name;
    EXPECT_EQ(app->beginHeights, c.wantAppHeights) << c.name;
    EXPECT_EQ(app->initChains.size(), c.wantInitChain ? 1u : 0u) << c.name;
    // Whatever the row, the engine's state ends at the store's height with the app's hash.
    auto st = state::LoadState(*f.stateDB);
    EXPECT_EQ(st.LastBlockHeight, c.stored) << c.name;
    if (c.stored > 0) {
      EXPECT_EQ(platform::Bytes(st.AppHash), platform::Bytes(f.states[c.stored].AppHash)) << c.name;
    }
  }
}

TEST(Handshake, ContradictoryHeightsFail) {
  {
    Fixture f(3);
    auto r = f.Handshake(3, f.AppAt(3));
    ASSERT_TRUE(r);
  }
  {
    // The application is ahead of the block store.
    Fixture f(3);
    auto ahead = f.AppAt(3);
    ahead->height = 4;
    auto r = f.Handshake(3, ahead);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "error on replay: App block height (4) is higher than core (3)");
  }
  {
    // The store is two blocks ahead of the state.
    Fixture f(3);
    EXPECT_THROW((void)f.Handshake(1, f.AppAt(1)), platform::Panic);
  }
  {
    // The application's hash is not the state's.
    Fixture f(2);
    auto app = f.AppAt(2);
    app->txs += 1;
    EXPECT_THROW((void)f.Handshake(2, app), platform::Panic);
  }
}

TEST(Handshake, InitChainValidatorsAndAppVersion) {
  {
    // A new chain takes the validators the application answers with.
    Fixture f(0);
    auto app = std::make_shared<CountingApp>();
    auto other = engine::types::testing::Key(9).PubKey();
    std::vector<engine::types::ValidatorPtr> vals{engine::types::Validator::New(other, 7)};
    app->initChainResponse.Validators = engine::types::tm2pb::ValidatorUpdates(*engine::types::ValidatorSet::New(vals));
    app->appVersion = 3;
    ASSERT_TRUE(f.Handshake(0, app));
    auto st = state::LoadState(*f.stateDB);
    ASSERT_EQ(st.Validators->Size(), 1);
    EXPECT_EQ(platform::Bytes(st.Validators->Validators[0]->Address), platform::Bytes(other->Address()));
    EXPECT_EQ(st.Validators->Validators[0]->VotingPower, 7);
    EXPECT_NE(st.Validators, st.NextValidators);
    EXPECT_EQ(st.Version.Consensus.App, 3u);
    ASSERT_EQ(app->initChains.size(), 1u);
    EXPECT_EQ(app->initChains[0].ChainId, "test-chain");
    EXPECT_EQ(app->initChains[0].Validators.size(), 1u);
  }
  {
    // No validators anywhere.
    Fixture f(0);
    f.genesis.Validators.clear();
    auto r = f.Handshake(0, std::make_shared<CountingApp>());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "error on replay: validator set is nil in genesis and still empty after InitChain");
  }
}

}  // namespace
}  // namespace engine::consensus
