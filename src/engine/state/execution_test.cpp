// Block execution against a real in-process application and a real state database: the success
// map handed to end block, the saved results, the next state with validator and parameter
// changes, the mempool locked around the commit, the events, and the refusals.
#include "engine/state/execution.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "engine/state/test_util.h"
#include "engine/types/event_bus.h"
#include "platform/crypto/hash.h"
#include "platform/encoding/hex.h"

namespace engine::state {
namespace {

using testing::Chain;
using testing::OpenDB;
using testing::TempDir;

std::string Hash(std::string_view tx) {
  return platform::encoding::HexEncodeUpper(platform::crypto::Sha256(platform::ToBytes(tx)));
}

// Records the calls the executor makes and whether the pool is locked during Update.
class RecordingMempool final : public mempool::Mempool {
 public:
  platform::Result<void> CheckTx(const types::Tx&, mempool::CheckTxCallback, const mempool::TxInfo&) override {
    return {};
  }
  types::Txs ReapMaxBytesMaxGas(int64_t maxBytes, int64_t maxGas) override {
    reapBytes = maxBytes;
    reapGas = maxGas;
    return testing::Txs({"r1", "r2"});
  }
  types::Txs ReapMaxTxs(int) override { return {}; }
  void Lock() override { calls.push_back("lock"); ++locked; }
  void Unlock() override { calls.push_back("unlock"); --locked; }
  platform::Result<void> Update(int64_t height, const types::Txs& txs,
                                const std::vector<abci::types::ResponseDeliverTx>& res,
                                mempool::PreCheckFunc pre, mempool::PostCheckFunc post) override {
    calls.push_back(fmt::format("update {} {} {} locked={}", height, txs.size(), res.size(), locked));
    preCheck = std::move(pre);
    postCheck = std::move(post);
    if (failUpdate) return platform::Err("update failed");
    return {};
  }
  platform::Result<void> FlushAppConn() override { calls.push_back("flush"); return {}; }
  void Flush() override {}
  mempool::TxsAvailableChan TxsAvailable() override { return mempool::TxsAvailableChan::Make(0); }
  void EnableTxsAvailable() override {}
  int Size() override { return 0; }
  int64_t TxsBytes() override { return 0; }
  void InitWAL() override {}
  void CloseWAL() override {}

  std::vector<std::string> calls;
  int locked = 0;
  int64_t reapBytes = 0, reapGas = 0;
  bool failUpdate = false;
  mempool::PreCheckFunc preCheck;
  mempool::PostCheckFunc postCheck;
};

class RecordingBus final : public types::BlockEventPublisher {
 public:
  platform::Result<void> PublishEventNewBlock(const types::EventDataNewBlock& d) override {
    events.push_back("NewBlock " + std::to_string(d.Block->Header.Height));
    return platform::Err("nobody listens");  // ignored by the executor
  }
  platform::Result<void> PublishEventNewBlockHeader(const types::EventDataNewBlockHeader& d) override {
    events.push_back("NewBlockHeader " + std::to_string(d.NumTxs));
    return {};
  }
  platform::Result<void> PublishEventTx(const types::EventDataTx& d) override {
    events.push_back(fmt::format("Tx {} {} {}", d.TxResult.Height, d.TxResult.Index, d.TxResult.Result.Code));
    return {};
  }
  platform::Result<void> PublishEventValidatorSetUpdates(const types::EventDataValidatorSetUpdates& d) override {
    events.push_back("ValidatorSetUpdates " + types::ValidatorListString(d.ValidatorUpdates));
    return {};
  }
  std::vector<std::string> events;
};

// Codes 0, 5, 0: the map has each transaction's upper-case SHA-256 with 1, 0, 1; the results
// are saved with every answer; a repeated transaction that once succeeded stays a success.
TEST(BlockExecutorTest, SuccessMapResultsAndEvents) {
  TempDir dir;
  Chain chain(OpenDB(dir, "state"), testing::Genesis(1));
  auto bus = std::make_shared<RecordingBus>();
  chain.exec->SetEventBus(bus);

  chain.ApplyNext();  // an empty block: empty map, no results
  ASSERT_EQ(chain.app->statuses.size(), 1u);
  EXPECT_TRUE(chain.app->statuses[0].empty());
  auto r1 = LoadABCIResponses(*chain.db, 1);
  ASSERT_TRUE(r1);
  EXPECT_TRUE(r1->DeliverTxs.empty());

  chain.ApplyNext(testing::Txs({"a=1", "bad", "b=2", "a=1", "bad"}));
  const auto& status = chain.app->statuses[1];
  EXPECT_EQ(status, (abci::types::StatusMap{{Hash("a=1"), 1}, {Hash("bad"), 0}, {Hash("b=2"), 1}}));
  for (const auto& [k, v] : status) {
    EXPECT_TRUE(std::regex_match(k, std::regex("[0-9A-F]{64}"))) << k;
  }
  EXPECT_EQ(chain.app->endBlockHeights, (std::vector<int64_t>{1, 2}));
  auto r2 = LoadABCIResponses(*chain.db, 2);
  ASSERT_TRUE(r2);
  ASSERT_EQ(r2->DeliverTxs.size(), 5u) << "both answers of the repeated transaction are kept";
  EXPECT_EQ(r2->DeliverTxs[1].Code, 5u);
  EXPECT_EQ(r2->DeliverTxs[2].Data, platform::ToBytes("b"));
  EXPECT_EQ(chain.state.LastResultsHash, platform::Bytes(r2->ResultsHash()));
  EXPECT_EQ(chain.state.LastBlockHeight, 2);
  EXPECT_EQ(chain.state.AppHash, platform::Bytes(testing::AppHashAfter(3)));
  EXPECT_TRUE(LoadState(*chain.db).Equals(chain.state)) << "the state is saved after the commit";

  EXPECT_EQ(bus->events, (std::vector<std::string>{"NewBlock 1", "NewBlockHeader 0", "NewBlock 2",
                                                   "NewBlockHeader 5", "Tx 2 0 0", "Tx 2 1 5",
                                                   "Tx 2 2 0", "Tx 2 3 0", "Tx 2 4 5"}));

  // Begin block saw the block's hash, header and the last commit's votes.
  const auto& bb = chain.app->beginBlocks.back();
  EXPECT_EQ(bb.Header.Height, 2);
  ASSERT_EQ(bb.LastCommitInfo.Votes.size(), 1u);
  EXPECT_TRUE(bb.LastCommitInfo.Votes[0].SignedLastBlock);
  EXPECT_EQ(bb.LastCommitInfo.Votes[0].Validator.Power, 10);

  // The replay path hands the application the same map for the same block.
  auto replayApp = std::make_shared<testing::KVApp>();
  auto conn = testing::ConsensusConn(replayApp);
  auto block = chain.Next(testing::Txs({"a=1", "bad", "a=1"}));
  auto hash = ExecCommitBlock(*conn, *block, libs::log::NewNopLogger(), *chain.db);
  ASSERT_TRUE(hash);
  EXPECT_EQ(*hash, testing::AppHashAfter(2));
  EXPECT_EQ(replayApp->statuses.back(), (abci::types::StatusMap{{Hash("a=1"), 1}, {Hash("bad"), 0}}));
}

// Validator changes at the end of block h apply from h + 2, parameter changes from h + 1; the
// mempool is locked from the flush to the end of its update, which gets the new state's checks.
TEST(BlockExecutorTest, NextStateCommitAndMempool) {
  TempDir dir;
  Chain chain(OpenDB(dir, "state"), testing::Genesis(1));
  auto pool = std::make_shared<RecordingMempool>();
  chain.mempool = pool;
  chain.Reset();

  chain.ApplyNext();
  chain.ApplyNext(testing::Txs({"valset:5:7", "params:1000000"}));  // height 2
  const State& s = chain.state;
  EXPECT_EQ(s.LastHeightValidatorsChanged, 4);
  EXPECT_EQ(s.NextValidators->Size(), 2);
  EXPECT_EQ(s.Validators->Size(), 1);
  EXPECT_EQ(s.LastHeightConsensusParamsChanged, 3);
  EXPECT_EQ(s.ConsensusParams.Block.MaxBytes, 1000000);
  EXPECT_EQ(s.ConsensusParams.Block.TimeIotaMs, 1000) << "the time step never changes";
  auto v4 = LoadValidators(*chain.db, 4);
  ASSERT_TRUE(v4);
  EXPECT_EQ((*v4)->Size(), 2);
  auto p3 = LoadConsensusParams(*chain.db, 3);
  ASSERT_TRUE(p3);
  EXPECT_EQ(p3->Block.MaxBytes, 1000000);
  auto p2 = LoadConsensusParams(*chain.db, 2);
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->Block.MaxBytes, 22020096);

  EXPECT_EQ(pool->calls, (std::vector<std::string>{"lock", "flush", "update 1 0 0 locked=1", "unlock",
                                                    "lock", "flush", "update 2 2 2 locked=1", "unlock"}));
  // The checks passed to the update follow the new state: 1 validator, MaxBytes 1000000.
  const int64_t limit = 1000000 - 223 - 100000 - 643;
  EXPECT_TRUE(pool->preCheck(platform::Bytes(limit - 4, 0)));
  EXPECT_FALSE(pool->preCheck(platform::Bytes(limit, 0)));
  abci::types::ResponseCheckTx wants;
  wants.GasWanted = 1 << 30;
  EXPECT_TRUE(pool->postCheck(platform::Bytes{1}, wants)) << "MaxGas -1 means no limit";

  // A failing mempool update fails the block after the application committed: its results are
  // kept, the new state is not saved.
  pool->failUpdate = true;
  auto block = chain.Next(testing::Txs({"c=3"}));
  auto before = LoadState(*chain.db);
  auto r = chain.Apply(block);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "commit failed for application: update failed");
  EXPECT_EQ(pool->locked, 0) << "unlocked on the failing path too";
  EXPECT_TRUE(LoadABCIResponses(*chain.db, 3));
  EXPECT_TRUE(LoadState(*chain.db).Equals(before));
}

TEST(BlockExecutorTest, ProposalsReapWhatFits) {
  TempDir dir;
  Chain chain(OpenDB(dir, "state"), testing::Genesis(4));
  auto pool = std::make_shared<RecordingMempool>();
  chain.mempool = pool;
  chain.Reset();
  auto [block, parts] = chain.exec->CreateProposalBlock(1, chain.state, chain.lastCommit,
                                                        chain.state.Validators->Validators[0]->Address);
  EXPECT_EQ(pool->reapBytes, 22020096 - 892 - 643);
  EXPECT_EQ(pool->reapGas, -1);
  EXPECT_EQ(block->Data.Txs, testing::Txs({"r1", "r2"}));
  EXPECT_TRUE(parts->IsComplete());
  EXPECT_TRUE(chain.exec->ValidateBlock(chain.state, *block));
}

// Refusals: an invalid block runs nothing; updates with a negative power or a key type outside
// the parameters are refused (power 0 passes whatever its type).
TEST(BlockExecutorTest, RefusedBlocksAndUpdates) {
  TempDir dir;
  Chain chain(OpenDB(dir, "state"), testing::Genesis(1));
  auto bad = chain.Next();
  bad->Header.ChainID = "other";
  auto r = chain.Apply(bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsErrInvalidBlock(r.error()));
  EXPECT_EQ(r.error().Text(), "wrong Block.Header.ChainID. Expected test-chain, got other");
  EXPECT_TRUE(chain.app->beginBlocks.empty());

  struct Case {
    std::string tx;
    std::string want;
  } cases[] = {
      {"valset:6:-1", "error in validator updates: voting power can't be negative ..."},
      {"valset:6:0", "commit failed for application: error changing validator set: ..."},
  };
  for (const auto& c : cases) {
    auto res = chain.Apply(chain.Next(testing::Txs({c.tx})));
    ASSERT_FALSE(res) << c.tx;
    EXPECT_TRUE(res.error().Text().starts_with(c.want.substr(0, c.want.size() - 3)))
        << c.tx << ": " << res.error().Text();
  }

  // With only secp256k1 keys allowed, an ed25519 addition is refused; a removal (power 0) is
  // not checked for its key type and fails later, at the set change.
  TempDir dir2;
  auto doc = testing::Genesis(1);
  auto params = types::DefaultConsensusParams();
  params.Validator.PubKeyTypes = {"secp256k1"};
  doc.ConsensusParams = params;
  Chain secp(OpenDB(dir2, "state"), doc);
  auto add = secp.Apply(secp.Next(testing::Txs({"valset:6:3"})));
  ASSERT_FALSE(add);
  EXPECT_TRUE(add.error().Text().starts_with("error in validator updates: validator "));
  EXPECT_TRUE(add.error().Text().ends_with(" is using pubkey ed25519, which is unsupported for consensus"))
      << add.error().Text();
  auto remove = secp.Apply(secp.Next(testing::Txs({"valset:6:0"})));
  ASSERT_FALSE(remove);
  EXPECT_TRUE(remove.error().Text().starts_with("commit failed for application: error changing validator set: "))
      << remove.error().Text();
}

}  // namespace
}  // namespace engine::state

namespace engine::state {
namespace {

// Each fail point of ApplyBlock ends the process at its crossing when FAIL_TEST_INDEX names it.
TEST(BlockExecutorDeathTest, FailPointsEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int index : {0, 1, 2, 3}) {
    TempDir dir;
    Chain chain(OpenDB(dir, "state"), testing::Genesis(1));
    auto block = chain.Next(testing::Txs({"a=1"}));
    EXPECT_EXIT(
        {
          ::dup2(2, 1);
          ::setenv("FAIL_TEST_INDEX", std::to_string(index).c_str(), 1);
          (void)chain.Apply(block);
          std::exit(0);
        },
        ::testing::ExitedWithCode(1), fmt::format("\\*\\*\\* fail-test {} \\*\\*\\*", index));
  }
}

}  // namespace
}  // namespace engine::state
