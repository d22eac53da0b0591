// A validator killed at random moments must continue its chain with no fork and no double
// sign. A child process runs one validator (consensus with its write-ahead log, the block
// executor, LevelDB stores, the file private validator and an in-memory test application that
// the start-up handshake rebuilds from the stored blocks) and reports every committed height
// through a pipe. The parent ends it with SIGKILL at a random moment twenty times over on the
// same folder, then lets each crash point of the commit path end it once; each killed run must
// have committed new blocks, and at the end every block must follow the one before it and carry a commit signed
// by the validator for exactly that block.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "engine/consensus/handshake.h"
#include "engine/consensus/test_util.h"
#include "engine/types/validation.h"

namespace {

using namespace engine;
namespace fs = std::filesystem;

[[noreturn]] void RunChild(const std::string& dir, int out) {
  try {
    auto genesis = state::testing::Genesis(1);
    auto stateDB = platform::kv::NewDB("state", platform::kv::kGoLevelDBBackend, dir);
    auto blockDB = platform::kv::NewDB("blockstore", platform::kv::kGoLevelDBBackend, dir);
    if (!stateDB || !blockDB) _exit(2);
    auto blockStore = store::NewBlockStore(*blockDB);
    auto st = state::LoadStateFromDBOrGenesisDoc(**stateDB, genesis);
    if (!st) _exit(3);
    state::SaveState(**stateDB, *st);
    auto app = std::make_shared<state::testing::KVApp>();
    auto client = std::make_shared<abci::client::LocalClient>(std::make_shared<platform::concurrency::Mutex>(), app);
    proxy::AppConnQuery query(client);
    auto conn = std::make_shared<proxy::AppConnConsensus>(client);
    consensus::Handshaker hs(*stateDB, *st, blockStore, genesis);
    if (auto r = hs.Handshake(query, conn); !r) {
      std::fprintf(stderr, "handshake: %s\n", r.error().Text().c_str());
      _exit(4);
    }
    auto config = consensus::testing::ShortConfig(dir + "/data/cs.wal/wal");
    auto pv = consensus::testing::TestPV(dir, 1);
    auto mempool = std::make_shared<mempool::mock::Mempool>();
    auto evpool = std::make_shared<state::MockEvidencePool>();
    auto exec = std::make_shared<state::BlockExecutor>(*stateDB, nullptr, conn, mempool, evpool);
    consensus::State cs(config, state::LoadState(**stateDB), exec, blockStore, nullptr, evpool);
    cs.SetPrivValidator(pv);
    if (auto r = cs.Start(); !r) {
      std::fprintf(stderr, "start: %s\n", r.error().Text().c_str());
      _exit(5);
    }
    int64_t reported = blockStore->Height();
    for (;;) {
      if (cs.Failure()) {
        std::fprintf(stderr, "consensus failure: %s\n", cs.Failure()->c_str());
        _exit(6);
      }
      while (cs.StatsMsgQueue().TryRecv()) {
      }  // no reactor here to drain it
      int64_t h = blockStore->Height();
      while (reported < h) {
        ++reported;
        if (::write(out, &reported, sizeof reported) != sizeof reported) _exit(7);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "child: %s\n", e.what());
    _exit(8);
  }
}

TEST(ConsensusCrash, KilledValidatorContinuesItsChain) {
  platform::testing::TempDir tmp;
  std::string dir = tmp.path.string();
  std::mt19937 rng(std::random_device{}());
  int64_t last = 0;
  // Twenty kills at random moments, then one crash at each crossing of a crash point on the
  // commit path of the first height after a restart (own votes, saving, the end-of-height
  // record, execution and the state update).
  constexpr int kKills = 20;
  constexpr int kCrashPoints = 11;
  for (int round = 0; round < kKills + kCrashPoints; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    bool crashPoint = round >= kKills;
    int failIndex = round - kKills;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      if (crashPoint) ::setenv("FAIL_TEST_INDEX", std::to_string(failIndex).c_str(), 1);
      RunChild(dir, fds[1]);
    }
    ::close(fds[1]);
    // Wait for at least one new block, then let it run a random while more.
    int64_t h = 0;
    int64_t seen = last;
    auto readOne = [&] { return ::read(fds[0], &h, sizeof h) == static_cast<ssize_t>(sizeof h); };
    bool gotOne = false;
    while (readOne()) {
      seen = h;
      gotOne = true;
      if (seen > last) break;
    }
    if (!crashPoint) {
      ASSERT_TRUE(gotOne) << "no block before the kill";
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 150));
      ::kill(pid, SIGKILL);
    }
    while (readOne()) seen = h;
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(fds[0]);
    if (crashPoint) {
      // A crash point ends the process with its own code; anything else is a failure.
      ASSERT_TRUE(WIFEXITED(status) || WIFSIGNALED(status));
      if (WIFEXITED(status)) {
        ASSERT_NE(WEXITSTATUS(status), 0);
      }
      ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) >= 2 && WEXITSTATUS(status) <= 8)
          << "child failed with code " << WEXITSTATUS(status);
    } else {
      ASSERT_TRUE(WIFSIGNALED(status));
      ASSERT_GT(seen, last);
    }
    last = std::max(last, seen);
  }
  // The chain: every block follows the one before and carries a commit for exactly that block.
  auto blockDB = platform::kv::NewDB("blockstore", platform::kv::kGoLevelDBBackend, dir);
  ASSERT_TRUE(blockDB);
  auto bs = store::NewBlockStore(*blockDB);
  ASSERT_GE(bs->Height(), last);
  ASSERT_GE(bs->Height(), 10);
  auto vals = types::ValidatorSet::New({types::Validator::New(types::testing::Key(1).PubKey(), 10)});
  for (int64_t i = 1; i < bs->Height(); ++i) {
    auto meta = bs->LoadBlockMeta(i);
    auto next = bs->LoadBlock(i + 1);
    ASSERT_TRUE(meta && next) << i;
    EXPECT_TRUE(next->Header.LastBlockID.Equals(meta->BlockID)) << i;
    auto commit = bs->LoadBlockCommit(i);
    ASSERT_TRUE(commit) << i;
    auto ok = types::VerifyCommit(*vals, "test-chain", meta->BlockID, i, *commit);
    EXPECT_TRUE(ok) << i << ": " << (ok ? "" : ok.error().Text());
  }
}

}  // namespace
