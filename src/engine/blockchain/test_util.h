// Fast-sync test helpers: a chain of signed blocks in a real block store, serving and syncing
// nodes on loopback switches, and a stand-in consensus reactor that records the hand-over.
// Included by tests only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>

#include "engine/blockchain/consensus_switcher.h"
#include "engine/libs/log/tmfmt_logger.h"
#include "engine/libs/log/writer.h"
#include "engine/p2p/reactor_test_util.h"
#include "engine/state/test_util.h"
#include "engine/store/store.h"

namespace engine::blockchain::testing {

using platform::testing::TempDir;

// A genesis with one validator; `seed` picks its key, so two seeds give two chains that do not
// verify against each other.
inline types::GenesisDoc OneValidatorGenesis(uint8_t seed = 1) {
  auto doc = state::testing::Genesis(1);
  doc.Validators[0].PubKey = types::testing::Key(seed).PubKey();
  return doc;
}

// `n` blocks made and applied by the chain helper, each saved in a block store with the commit
// signed for it.
struct SourceChain {
  TempDir dir;
  std::unique_ptr<state::testing::Chain> chain;
  std::shared_ptr<store::BlockStore> store;

  SourceChain(int64_t n, uint8_t seed = 1) {
    state::InitCodec();
    chain = std::make_unique<state::testing::Chain>(state::testing::OpenDB(dir, "state"), OneValidatorGenesis(seed));
    store = store::NewBlockStore(state::testing::OpenDB(dir, "blockstore"));
    for (int64_t h = 1; h <= n; ++h) {
      auto block = chain->Next(state::testing::Txs({"k" + std::to_string(h) + "=v"}));
      auto parts = block->MakePartSet(types::kBlockPartSizeBytes);
      auto r = chain->Apply(block);
      if (!r) throw platform::Panic(r.error().Text());
      store->SaveBlock(block, parts, chain->lastCommit);
    }
  }
};

// Stands where the consensus reactor stands and records the hand-over.
class SwitchRecorder : public p2p::testing::PeerStateReactor, public ConsensusSwitcher {
 public:
  void SwitchToConsensus(state::State st, int blocksSynced) override {
    platform::concurrency::ScopedLock l(mu_);
    state_ = std::move(st);
    synced_ = blocksSynced;
    ++calls_;
  }
  int Calls() {
    platform::concurrency::ScopedLock l(mu_);
    return calls_;
  }
  std::optional<state::State> State() {
    platform::concurrency::ScopedLock l(mu_);
    return state_;
  }
  int Synced() {
    platform::concurrency::ScopedLock l(mu_);
    return synced_;
  }

 private:
  platform::concurrency::Mutex mu_;
  std::optional<state::State> state_;
  int synced_ = -1;
  int calls_ = 0;
};

// A node's stores, state and executor: a copy of `source` (serving) or empty at genesis.
struct Stores {
  TempDir dir;
  std::shared_ptr<state::testing::KVApp> app = std::make_shared<state::testing::KVApp>();
  std::shared_ptr<platform::kv::DB> stateDB;
  std::shared_ptr<store::BlockStore> store;
  std::shared_ptr<state::BlockExecutor> exec;
  state::State st;

  explicit Stores(types::GenesisDoc doc = OneValidatorGenesis()) {
    state::InitCodec();
    stateDB = state::testing::OpenDB(dir, "state");
    store = store::NewBlockStore(state::testing::OpenDB(dir, "blockstore"));
    auto s = state::LoadStateFromDBOrGenesisDoc(*stateDB, doc);
    if (!s) throw platform::Panic(s.error().Text());
    st = std::move(*s);
    exec = std::make_shared<state::BlockExecutor>(stateDB, nullptr, state::testing::ConsensusConn(app),
                                                  std::make_shared<mempool::mock::Mempool>(),
                                                  std::make_shared<state::MockEvidencePool>());
  }
};

// A p2p test node with `reactor` as "BLOCKCHAIN" and a SwitchRecorder as "CONSENSUS", started.
template <class R>
struct BcNode {
  std::unique_ptr<R> reactor;
  std::unique_ptr<SwitchRecorder> cons = std::make_unique<SwitchRecorder>();
  std::unique_ptr<p2p::testing::Node> node;

  explicit BcNode(std::unique_ptr<R> r) : reactor(std::move(r)) {
    // ZULN_TEST_LOG=1 shows the reactor's log on standard error.
    if (std::getenv("ZULN_TEST_LOG")) {
      reactor->SetLogger(libs::log::NewTMLogger(libs::log::NewSyncWriter(libs::log::NewFdWriter(2))));
    }
    node = std::make_unique<p2p::testing::Node>(
        "copyright", p2p::testing::TestP2PConfig(),
        p2p::NodeKey{std::make_shared<crypto::ed25519::PrivKeyEd25519>(crypto::ed25519::GenPrivKey())},
        std::vector<p2p::conn::ChannelDescriptor>{{0x41, 1, 10}}, std::vector<uint8_t>{0x40});
    node->sw->AddReactor("BLOCKCHAIN", reactor.get());
    node->sw->AddReactor("CONSENSUS", cons.get());
    EXPECT_TRUE(node->sw->Start());
  }
  ~BcNode() { node.reset(); }
};

// A plain node that records what arrives on channel 0x40 and answers nothing.
inline std::unique_ptr<p2p::testing::Node> Listener() {
  auto n = std::make_unique<p2p::testing::Node>(
      "copyright", p2p::testing::TestP2PConfig(),
      p2p::NodeKey{std::make_shared<crypto::ed25519::PrivKeyEd25519>(crypto::ed25519::GenPrivKey())},
      std::vector<p2p::conn::ChannelDescriptor>{{0x40, 10, 1000, 204800, 104857605}});
  EXPECT_TRUE(n->sw->Start());
  return n;
}

}  // namespace engine::blockchain::testing
