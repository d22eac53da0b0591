// Helpers of the consensus tests: a validator node in one process (real LevelDB stores, the
// block executor over the test application, the file private validator, a real write-ahead
// log) with short time-outs, test validators that sign votes and proposals with their own file
// private validators, and polling with a deadline. Included by tests only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/concurrency/select.h"

#include "engine/config/config.h"
#include "engine/consensus/state.h"
#include "engine/libs/log/tmfmt_logger.h"
#include "engine/libs/log/writer.h"
#include "engine/privval/file_pv.h"
#include "engine/state/store.h"
#include "engine/state/test_util.h"
#include "engine/store/store.h"
#include "engine/types/test_util.h"

namespace engine::consensus::testing {

using platform::testing::TempDir;

// Polls `cond` until it holds or `timeout` passes; the default is a guard against hangs,
// generous enough for a machine whose every core is busy.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

inline std::shared_ptr<config::ConsensusConfig> ShortConfig(const std::string& walFile) {
  auto c = std::make_shared<config::ConsensusConfig>(config::DefaultConsensusConfig());
  using namespace std::chrono_literals;
  c->TimeoutPropose = 400ms;
  c->TimeoutProposeDelta = 50ms;
  c->TimeoutPrevote = 100ms;
  c->TimeoutPrevoteDelta = 50ms;
  c->TimeoutPrecommit = 100ms;
  c->TimeoutPrecommitDelta = 50ms;
  c->TimeoutCommit = 20ms;
  c->SetWalFile(walFile);
  return c;
}

// A file private validator over the deterministic test key of `seed`, its files in `dir`.
inline std::shared_ptr<privval::FilePV> TestPV(const std::string& dir, uint8_t seed) {
  auto key = engine::types::testing::Key(seed);
  std::string keyFile = dir + "/pv_key_" + std::to_string(seed) + ".json";
  std::string stateFile = dir + "/pv_state_" + std::to_string(seed) + ".json";
  if (std::filesystem::exists(keyFile)) {
    return std::make_shared<privval::FilePV>(privval::LoadFilePV(keyFile, stateFile));
  }
  auto pv = std::make_shared<privval::FilePV>(privval::GenFilePV(keyFile, stateFile));
  pv->Key.PrivKey = key;
  pv->Key.PubKey = *std::dynamic_pointer_cast<const crypto::ed25519::PubKeyEd25519>(key.PubKey());
  pv->Key.Address = key.PubKey()->Address();
  pv->Save();
  return pv;
}

// One validator node's parts. Stores and the application outlive a State, so a test can stop
// the machine, build a new one on the same stores and start again (a restart).
struct Node {
  TempDir dir;
  engine::types::GenesisDoc genesis;
  std::shared_ptr<platform::kv::DB> stateDB;
  std::shared_ptr<platform::kv::DB> blockDB;
  std::shared_ptr<store::BlockStore> blockStore;
  std::shared_ptr<state::testing::KVApp> app = std::make_shared<state::testing::KVApp>();
  std::shared_ptr<proxy::AppConnConsensus> conn = state::testing::ConsensusConn(app);
  std::shared_ptr<mempool::Mempool> mempool = std::make_shared<mempool::mock::Mempool>();
  std::shared_ptr<state::EvidencePool> evpool = std::make_shared<state::MockEvidencePool>();
  std::shared_ptr<config::ConsensusConfig> config;
  std::shared_ptr<privval::FilePV> pv;
  std::shared_ptr<engine::types::EventBus> eventBus;
  std::shared_ptr<State> cs;
  // The statistics queue has no reactor to drain it here; a drainer counts what arrives.
  std::atomic<int64_t> statsSeen{0};
  platform::concurrency::Chan<platform::concurrency::Empty> drainQuit;
  platform::concurrency::Thread drainer;
  // Off when a reactor drains the statistics queue itself.
  bool drainStats = true;

  // `validators` test validators with seeds 1..n; this node signs as `seed`.
  explicit Node(int validators = 1, uint8_t seed = 1) {
    genesis = state::testing::Genesis(validators);
    stateDB = state::testing::OpenDB(dir, "state");
    blockDB = state::testing::OpenDB(dir, "blockstore");
    blockStore = store::NewBlockStore(blockDB);
    config = ShortConfig((dir.path / "data" / "cs.wal" / "wal").string());
    pv = TestPV(dir.path.string(), seed);
    auto st = state::LoadStateFromDBOrGenesisDoc(*stateDB, genesis);
    if (!st) throw platform::Panic(st.error().Text());
    state::SaveState(*stateDB, *st);
  }

  ~Node() { StopMachine(); }

  // A new machine over the stores (the state as saved last).
  State& NewMachine(std::vector<StateOption> options = {}) { return NewMachineAt(state::LoadState(*stateDB), options); }

  // A new machine over the stores that starts from `st` (e.g. one left behind by the stores).
  State& NewMachineAt(state::State st, std::vector<StateOption> options = {}) {
    StopMachine();
    auto exec = std::make_shared<state::BlockExecutor>(stateDB, nullptr, conn, mempool, evpool);
    cs = std::make_shared<State>(config, std::move(st), exec, blockStore, nullptr, evpool, std::move(options));
    eventBus = std::make_shared<engine::types::EventBus>();
    (void)eventBus->Start();
    cs->SetEventBus(eventBus);
    cs->SetPrivValidator(pv);
    if (std::getenv("CONSENSUS_TEST_LOG")) {
      cs->SetLogger(libs::log::NewTMLogger(libs::log::NewSyncWriter(libs::log::NewFdWriter(2))));
    }
    if (!drainStats) return *cs;
    drainQuit = platform::concurrency::Chan<platform::concurrency::Empty>::Make();
    drainer = platform::concurrency::Thread("stats-drain", [this, q = cs->StatsMsgQueue(), quit = drainQuit] {
      for (;;) {
        bool done = false;
        platform::concurrency::Select()
            .Recv(q, [&] { ++statsSeen; })
            .Recv(quit, [&] { done = true; })
            .Run();
        if (done) return;
      }
    });
    return *cs;
  }

  void StopMachine() {
    if (!cs) return;
    if (cs->IsRunning()) {
      (void)cs->Stop();
      cs->Wait();
    }
    if (drainer.Joinable()) {
      drainQuit.Close();
      drainer.Join();
    }
    cs.reset();
    if (eventBus) (void)eventBus->Stop();
    eventBus.reset();
  }

  std::string WalFile() const { return config->WalFile(); }
};

}  // namespace engine::consensus::testing
