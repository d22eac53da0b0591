// The chain node started in process on a temporary data folder, loopback ports chosen at run
// time and short consensus time-outs: the first start's local network, blocks, the REST server,
// the status methods, the repair of the validator state file and a restart.
#include "chain/node/chain_node.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "chain/db/log.h"
#include "engine/consensus/state.h"
#include "engine/consensus/test_util.h"
#include "engine/rpc/client/http.h"
#include "framework/client/flags/flags.h"
#include "framework/x/testutil/init.h"
#include "platform/http/client.h"
#include "platform/testing/temp_dir.h"

namespace chain::node {
namespace {

namespace fs = std::filesystem;
using engine::consensus::testing::Eventually;
using namespace std::chrono_literals;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int Mode(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class ChainNodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { framework::x::testutil::InitModules(); }

  std::unique_ptr<Node> Make() {
    auto logger = CreateLogger(data_.string(), "main:debug,*:error", false);
    EXPECT_TRUE(logger.has_value());
    auto n = NewNode("vuravi1", "copyright", data_.string(), "", "0", "0", "tcp://127.0.0.1:0", "127.0.0.1:0",
                     *logger);
    EXPECT_TRUE(n.has_value());
    auto& cs = *(*n)->config->Consensus;
    cs.TimeoutPropose = 1s;
    cs.TimeoutPrevote = 200ms;
    cs.TimeoutPrecommit = 200ms;
    cs.TimeoutCommit = 200ms;
    (*n)->config->P2P->ListenAddress = "tcp://127.0.0.1:0";
    (*n)->InitLog(false, 2);
    return std::move(*n);
  }

  platform::testing::TempDir dir_;
  fs::path data_ = dir_.path / ".data";
};

// However fast lines come, a file of the engine log passes the head's limit by one line at most:
// the line that reaches the limit turns the head at once, with no wait for the checker (here it
// never looks), and no line is lost or split across files.
TEST_F(ChainNodeTest, EngineLogTurnsAtTheLimitWithoutWaitingForTheChecker) {
  constexpr int64_t kHead = 4096;
  auto logger = CreateLogger(data_.string(), "*:info", false, {kHead, int64_t{1} << 30, std::chrono::hours(1)});
  ASSERT_TRUE(logger.has_value());
  constexpr int kThreads = 4, kLines = 200;
  const std::string filler(100, 'x');
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) (*logger)->Info("burst", {"writer", t, "n", i, "fill", filler});
    });
  }
  for (auto& w : writers) w.join();
  const fs::path dir = data_ / "logs";
  std::vector<fs::path> rotated;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("logs.log.", 0) == 0) rotated.push_back(e.path());
  }
  std::sort(rotated.begin(), rotated.end());
  ASSERT_GE(rotated.size(), 20u) << "the head did not turn";
  size_t lines = 0, longest = 0;
  auto count = [&](const fs::path& f) {
    std::ifstream in(f);
    for (std::string line; std::getline(in, line);) {
      ++lines;
      longest = std::max(longest, line.size() + 1);
      EXPECT_NE(line.find("burst"), std::string::npos) << f << ": a split line: " << line;
    }
  };
  for (const auto& f : rotated) count(f);
  count(dir / "logs.log");
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
  for (const auto& f : rotated) {
    const auto size = static_cast<int64_t>(fs::file_size(f));
    EXPECT_GE(size, kHead) << f;
    EXPECT_LE(size, kHead + static_cast<int64_t>(longest)) << f << " passed the limit by more than a line";
  }
}

// The engine log is bounded: lines past the head's limit go to a new file, the old one keeps its
// lines under a numbered name, and the oldest files go once all of them pass the total limit.
TEST_F(ChainNodeTest, EngineLogRotatesAndStaysWithinItsLimits) {
  constexpr int64_t kHead = 4096, kTotal = 32768;
  auto logger = CreateLogger(data_.string(), "*:info", false, {kHead, kTotal, 20ms});
  ASSERT_TRUE(logger.has_value());
  const fs::path dir = data_ / "logs";
  auto files = [&] {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (e.path().filename().string().rfind("logs.log", 0) == 0) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  // Sizes of files that the checker may rename or remove meanwhile: a vanished one counts 0.
  auto size = [](const fs::path& f) {
    std::error_code ec;
    const auto n = fs::file_size(f, ec);
    return ec ? int64_t{0} : static_cast<int64_t>(n);
  };
  auto total = [&] {
    int64_t n = 0;
    for (const auto& f : files()) n += size(f);
    return n;
  };
  // About 40 times the head's limit, written in rounds so the checker sees each head pass it.
  const std::string filler(100, 'x');
  int line = 0;
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 45; ++i) (*logger)->Info("line", {"n", line++, "fill", filler});
    const int64_t written = (round + 1) * 45 * 100;
    ASSERT_TRUE(Eventually([&] { return size(dir / "logs.log") < kHead || written < kHead; }, 10s))
        << "round " << round;
  }
  ASSERT_TRUE(Eventually([&] { return total() <= kTotal + kHead; }, 10s)) << total();
  const auto names = files();
  // Rotated files exist and the first ones were removed.
  EXPECT_FALSE(fs::exists(dir / "logs.log.000"));
  std::string listed;
  for (const auto& f : names) listed += f.filename().string() + " " + std::to_string(size(f)) + "; ";
  EXPECT_GE(names.size(), 3u) << listed;
  // At least one rotation per round.
  int newest = -1;
  for (const auto& f : names) {
    const std::string name = f.filename().string();
    if (name.size() > 9) newest = std::max(newest, std::stoi(name.substr(9)));  // "logs.log.NNN"
  }
  EXPECT_GE(newest, 39) << listed;
  for (const auto& f : names) EXPECT_EQ(Mode(f), 0600) << f;
  // The lines are whole and in order across the files that are left, up to the newest one (each
  // reached its file as it was written).
  const std::string head = ReadFile(dir / "logs.log");
  std::string all;
  for (const auto& f : names) {
    if (f.filename() != "logs.log") all += ReadFile(f);
  }
  all += head;
  int last = -1;
  std::istringstream in(all);
  for (std::string l; std::getline(in, l);) {
    const size_t at = l.find(" n=");
    ASSERT_NE(at, std::string::npos) << l;
    const int n = std::stoi(l.substr(at + 3));
    EXPECT_EQ(n, last < 0 ? n : last + 1) << l;
    last = n;
  }
  EXPECT_EQ(last, line - 1);
}

TEST_F(ChainNodeTest, NewNodeFixesTheSettings) {
  auto n = Make();
  const auto& c = *n->config;
  EXPECT_EQ(c.Moniker, "vuravi1");
  EXPECT_EQ(c.Consensus->TimeoutPropose, 1s);  // changed by the test above
  auto fresh = NewNode("vuravi1", "copyright", data_.string(), "id@1.2.3.4:26500", "26656", "26657",
                       "tcp://127.0.0.1:1317", ":26658", nullptr);
  ASSERT_TRUE(fresh.has_value());
  const auto& f = *(*fresh)->config;
  EXPECT_EQ(f.Consensus->TimeoutCommit, 20s);
  EXPECT_EQ(f.RPC->ListenAddress, "tcp://127.0.0.1:26657");
  EXPECT_EQ(f.P2P->ListenAddress, "tcp://0.0.0.0:26656");
  EXPECT_EQ(f.P2P->Seeds, "id@1.2.3.4:26500");
  EXPECT_EQ(f.Mempool->Size, 5000);
  EXPECT_EQ(f.Instrumentation->Namespace, "zidudodaro");
  auto& reg = framework::client::flags::Settings();
  EXPECT_EQ(reg.GetString("node"), "tcp://127.0.0.1:26657");
  EXPECT_EQ(reg.GetString("home"), data_.string());
  EXPECT_TRUE(reg.GetBool("trust-node"));
  EXPECT_EQ(Paths().BlockDbPath, (data_ / ".bl").string());
  EXPECT_EQ(Paths().LogfilePath, (data_ / "logs" / "block.log").string());
  EXPECT_TRUE(framework::types::GetConfig().IsSealed());
  EXPECT_EQ(Paths().ClientDbPath, (data_ / ".cl").string());
  EXPECT_THROW(framework::types::GetConfig().SetBech32PrefixForAccount("x", "xpub"), platform::Panic);
  // The logger's folders and file are private; an existing log is appended to.
  EXPECT_EQ(Mode(data_), 0700);
  EXPECT_EQ(Mode(data_ / "logs"), 0700);
  EXPECT_EQ(Mode(data_ / "logs" / "logs.log"), 0600);
  // The node names its data folder in its own log (the line format drops the key's blank).
  const std::string engineLog = ReadFile(data_ / "logs" / "logs.log");
  EXPECT_NE(engineLog.find("Debug"), std::string::npos) << engineLog;
  EXPECT_NE(engineLog.find("module=main NodeDataPath=" + data_.string() + "\n"), std::string::npos) << engineLog;
  ASSERT_TRUE(CreateLogger(data_.string(), "*:error", false).has_value());
  EXPECT_EQ(ReadFile(data_ / "logs" / "logs.log").rfind(engineLog, 0), 0u);
  EXPECT_FALSE(CreateLogger(data_.string(), "main:loud", false).has_value());

  // The module log: its file (0600) exists at every level, also at the node's level 2 which
  // keeps it silent; errors pass from level 3, informational lines (the start line among them)
  // from 6 and debug lines at 7.
  struct LevelCase {
    int level;
    bool error, info, debug;
  };
  for (const auto& c : {LevelCase{2, false, false, false}, LevelCase{3, true, false, false},
                        LevelCase{6, true, true, false}, LevelCase{7, true, true, true}}) {
    fs::remove(data_ / "logs" / "block.log");
    n->InitLog(false, c.level);
    ASSERT_TRUE(fs::exists(data_ / "logs" / "block.log")) << c.level;
    EXPECT_EQ(Mode(data_ / "logs" / "block.log"), 0600) << c.level;
    const std::string tag = std::to_string(c.level);
    chain::db::IndexLog()->Error("error line " + tag);
    chain::db::IndexLog()->Info("info line " + tag);
    chain::db::IndexLog()->Debug("debug line " + tag);
    auto text = ReadFile(data_ / "logs" / "block.log");
    EXPECT_EQ(text.find("error line " + tag) != std::string::npos, c.error) << c.level << ": " << text;
    EXPECT_EQ(text.find("info line " + tag) != std::string::npos, c.info) << c.level << ": " << text;
    EXPECT_EQ(text.find("program start...") != std::string::npos, c.info) << c.level << ": " << text;
    EXPECT_EQ(text.find("debug line " + tag) != std::string::npos, c.debug) << c.level << ": " << text;
  }
  n->InitLog(false, 2);
}

TEST_F(ChainNodeTest, FirstStartMakesALocalNetworkAndRestartsKeepIt) {
  std::string keyBefore, nodeKeyBefore, genesisBefore, consAddr;
  int64_t heightBefore = 0;
  {
    auto n = Make();
    ASSERT_TRUE(n->DoStart(false, false).has_value());
    ASSERT_TRUE(Eventually([&] { return n->GetBlockHeight() >= 2; }, 60s));
    auto genesis = nlohmann::json::parse(ReadFile(data_ / "config" / "genesis.json"));
    EXPECT_EQ(genesis["chain_id"], "copyright");
    EXPECT_EQ(genesis["app_state"]["genutil"]["gentxs"].size(), 1u);
    EXPECT_EQ(genesis["app_state"]["auth"]["accounts"][0]["value"]["coins"][0]["amount"], "21000000.000000");
    EXPECT_EQ(Mode(data_ / "config"), 0700);
    EXPECT_EQ(Mode(data_ / "config" / "priv_validator_key.json"), 0600);
    EXPECT_EQ(Mode(data_ / "config" / "node_key.json"), 0600);
    EXPECT_EQ(Mode(data_ / "config" / "priv_validator_state.json"), 0600);
    EXPECT_EQ(Mode(data_ / "config" / "genesis_account.txt"), 0600);
    EXPECT_EQ(Mode(data_ / "keyring-zuln"), 0700);
    EXPECT_NE(ReadFile(data_ / "config" / "genesis_account.txt").find("mnemonic: "), std::string::npos);
    // The mnemonic never reaches the engine log.
    auto secret = ReadFile(data_ / "config" / "genesis_account.txt");
    auto mnemonic = secret.substr(secret.find("mnemonic: ") + 10, 20);
    EXPECT_EQ(ReadFile(data_ / "logs" / "logs.log").find(mnemonic), std::string::npos);

    // Validator texts and status.
    EXPECT_EQ(n->GetConsAddr().rfind("zulnvalcons1", 0), 0u);
    EXPECT_EQ(n->GetConsPublicAddr().rfind("zulnvalconspub1", 0), 0u);
    EXPECT_EQ(n->GetConsHexAddr().size(), 40u);
    EXPECT_EQ(Validators().ValidatorConsAddr, n->GetConsAddr());
    EXPECT_EQ(n->GetValidatorVotingPower(), "1000000");
    // The index files are open and the replay has recorded executed heights.
    EXPECT_TRUE(fs::exists(data_ / ".bl"));
    EXPECT_TRUE(fs::exists(data_ / ".cl"));
    EXPECT_TRUE(fs::exists(data_ / ".p2"));
    ASSERT_TRUE(IndexFiles().bl());
    auto st = n->GetRunStatus();
    EXPECT_EQ(st.Id.size(), 40u);
    EXPECT_EQ(st.P2pAddr, ":0");
    EXPECT_EQ(st.OutCoons, 0);
    // Seeds: blanks around each piece go, and a text that leaves none is refused without
    // touching the list.
    const std::string seedA = std::string(40, 'a') + "@127.0.0.1:26500";
    const std::string seedB = std::string(40, 'b') + "@127.0.0.1:26501";
    ASSERT_TRUE(n->SwitchSeeds("  " + seedA + " , " + seedB + "  ").has_value());
    EXPECT_EQ(n->GetSeeds(), (std::vector<std::string>{seedA, seedB}));
    for (const char* bad : {"", ",", " , "}) {
      auto r = n->SwitchSeeds(bad);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), "seeds error");
      EXPECT_EQ(n->GetSeeds(), (std::vector<std::string>{seedA, seedB})) << "'" << bad << "'";
    }
    auto val = n->AccAddress2ValoperAddr(n->GetConsAddr());
    EXPECT_FALSE(val.has_value());
    auto op = n->AccAddress2ValoperAddr(framework::types::AccAddress(platform::Bytes(20, 3)).String());
    ASSERT_TRUE(op.has_value());
    EXPECT_EQ(op->rfind("zulnvaloper1", 0), 0u);

    // The REST server serves the node routes.
    ASSERT_TRUE(n->WaitRestListening());
    platform::http::Client http;
    auto latest = http.Get("http://" + n->RestAddr() + "/blocks/latest");
    ASSERT_TRUE(latest.has_value());
    EXPECT_EQ(latest->status, 200);
    EXPECT_FALSE(latest->header.Get("X-Server-Time").empty());

    keyBefore = ReadFile(data_ / "config" / "priv_validator_key.json");
    nodeKeyBefore = ReadFile(data_ / "config" / "node_key.json");
    genesisBefore = ReadFile(data_ / "config" / "genesis.json");
    consAddr = n->GetConsAddr();
    n->Stop();
    heightBefore = n->GetBlockHeight();
  }
  // An unreadable state file is replaced by a fresh one for the same key.
  std::ofstream(data_ / "config" / "priv_validator_state.json", std::ios::trunc) << "garbage";
  {
    auto n = Make();
    ASSERT_TRUE(n->init().has_value());
    auto state = nlohmann::json::parse(ReadFile(data_ / "config" / "priv_validator_state.json"));
    EXPECT_EQ(state["height"], "0");
    EXPECT_EQ(state["round"], "0");
    EXPECT_EQ(state["step"], 0);
    EXPECT_EQ(Mode(data_ / "config" / "priv_validator_state.json"), 0600);
    ASSERT_TRUE(n->DoStart(false, false).has_value());
    ASSERT_TRUE(Eventually([&] { return n->GetBlockHeight() > heightBefore; }, 60s));
    EXPECT_EQ(n->GetConsAddr(), consAddr);
    EXPECT_EQ(ReadFile(data_ / "config" / "priv_validator_key.json"), keyBefore);
    EXPECT_EQ(ReadFile(data_ / "config" / "node_key.json"), nodeKeyBefore);
    EXPECT_EQ(ReadFile(data_ / "config" / "genesis.json"), genesisBefore);
  }
}

TEST_F(ChainNodeTest, MissingKeyFileOrGenesisStopsTheStart) {
  {
    auto n = Make();
    ASSERT_TRUE(n->init().has_value());
  }
  fs::remove(data_ / "config" / "priv_validator_key.json");
  auto n = Make();
  auto r = n->DoStart(false, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "private validator file " + (data_ / "config" / "priv_validator_key.json").string() +
                                  " does not exist");
}

TEST_F(ChainNodeTest, OperatorGenesisIsUsedAsGiven) {
  fs::create_directories(data_ / "config");
  {
    // A config folder without a genesis file is not repaired: the engine start fails.
    std::ofstream(data_ / "config" / "node_key.json") << "";
    auto n = Make();
    EXPECT_FALSE(n->DoStart(false, false).has_value());
    EXPECT_FALSE(fs::exists(data_ / "config" / "genesis.json"));
  }
  fs::remove_all(data_ / "config");
  fs::create_directories(data_ / "config");
  const std::string operatorGenesis = R"({"genesis_time":"2021-01-22T03:15:10.6847685Z","chain_id":"other-net",)"
                                      R"("app_hash":"","app_state":{}})";
  std::ofstream(data_ / "config" / "genesis.json") << operatorGenesis;
  auto n = Make();
  ASSERT_TRUE(n->init().has_value());
  EXPECT_EQ(ReadFile(data_ / "config" / "genesis.json"), operatorGenesis);
  EXPECT_TRUE(fs::exists(data_ / "config" / "priv_validator_key.json"));
  EXPECT_FALSE(fs::exists(data_ / "config" / "genesis_account.txt"));
}

TEST_F(ChainNodeTest, CertificateListPlacedBeforeTheFirstStartIsKept) {
  fs::create_directories(data_ / "config");
  const std::string certs = R"({"authorize_map":{"zuln2c7536e3605d9c16a7a3d7b1898e529396a65c23":""}})";
  std::ofstream(data_ / "config" / "cert_map.json") << certs;
  auto n = Make();
  ASSERT_TRUE(n->init().has_value());
  EXPECT_TRUE(fs::exists(data_ / "config" / "genesis.json"));
  EXPECT_TRUE(fs::exists(data_ / "config" / "priv_validator_key.json"));
  EXPECT_EQ(ReadFile(data_ / "config" / "cert_map.json"), certs);
}

// The network's data files an operator places alone before the first start do not make the
// folder look like a node's own: the start makes the node's keys and the local network, and
// leaves the placed file as it is.
TEST_F(ChainNodeTest, NetworkDataPlacedBeforeTheFirstStartIsKept) {
  struct Case {
    std::string file;
    std::string content;
  };
  const std::vector<Case> cases = {
      {kSeedsFile, std::string(40, 'c') + "@127.0.0.1:26500\n"},
      {kTradeAccountsFile, R"({"SystemTradeAccount":"","MiningTradeAccount":"","NodeAuthTradeAccount":""})"},
  };
  for (const auto& c : cases) {
    data_ = dir_.path / ("data-" + c.file);
    fs::create_directories(data_ / "config");
    std::ofstream(data_ / "config" / c.file) << c.content;
    auto n = Make();
    auto r = n->init();
    ASSERT_TRUE(r.has_value()) << c.file << ": " << r.error().Text();
    EXPECT_TRUE(fs::exists(data_ / "config" / "priv_validator_key.json")) << c.file;
    EXPECT_TRUE(fs::exists(data_ / "config" / "node_key.json")) << c.file;
    ASSERT_TRUE(fs::exists(data_ / "config" / "genesis.json")) << c.file;
    EXPECT_EQ(nlohmann::json::parse(ReadFile(data_ / "config" / "genesis.json"))["chain_id"], "copyright") << c.file;
    EXPECT_EQ(ReadFile(data_ / "config" / c.file), c.content) << c.file;
  }
}

// A node that joins a network by its placed genesis starts on it with keys of its own; while
// its validator is not in the network's set its voting power is "0".
TEST_F(ChainNodeTest, JoiningNodeOutsideTheValidatorSetHasNoVotingPower) {
  const fs::path first = data_;
  std::string networkGenesis, firstConsAddr;
  {
    auto n = Make();
    ASSERT_TRUE(n->init().has_value());
    networkGenesis = ReadFile(first / "config" / "genesis.json");
    firstConsAddr = n->validatorConsAddr;
  }
  data_ = dir_.path / "joining";
  fs::create_directories(data_ / "config");
  std::ofstream(data_ / "config" / "genesis.json") << networkGenesis;
  auto n = Make();
  auto r = n->DoStart(false, false);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(ReadFile(data_ / "config" / "genesis.json"), networkGenesis);
  EXPECT_NE(n->GetConsAddr(), firstConsAddr);
  EXPECT_EQ(n->GetConsAddr().rfind("zulnvalcons1", 0), 0u);
  // The network's one validator is in the round's set; this node is not.
  auto rs = n->GetNode()->ConsensusState()->GetRoundState();
  ASSERT_TRUE(rs.Validators);
  EXPECT_EQ(rs.Validators->Size(), 1);
  EXPECT_EQ(n->GetValidatorVotingPower(), "0");
  EXPECT_EQ(n->GetBlockHeight(), 0);
}

// The REST server is the client's door to the chain: when it cannot serve (here a listen
// address without its scheme), the process prints the error and ends with code 1. The node
// runs in a fresh copy of the test program, since its threads must not share a fork; that copy
// works in this test's folder, named in the environment, so nothing it writes outlives the test.
TEST(ChainNodeExit, RestServerThatCannotListenEndsTheProcess) {
  constexpr const char* kFolder = "ZULN_TEST_REST_EXIT_DIR";
  std::optional<platform::testing::TempDir> dir;
  if (std::getenv(kFolder) == nullptr) {
    dir.emplace();
    ::setenv(kFolder, dir->path.c_str(), 1);
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        framework::x::testutil::InitModules();
        const std::string data = (fs::path(std::getenv(kFolder)) / ".data").string();
        auto logger = CreateLogger(data, "*:error", false);
        auto n = NewNode("vuravi1", "copyright", data, "", "0", "0", "127.0.0.1:0", "127.0.0.1:0", *logger);
        (*n)->config->Consensus->TimeoutCommit = 200ms;
        (*n)->config->P2P->ListenAddress = "tcp://127.0.0.1:0";
        (*n)->InitLog(false, 2);
        if (!(*n)->DoStart(false, false)) std::_Exit(7);
        std::this_thread::sleep_for(60s);
        std::_Exit(8);
      },
      ::testing::ExitedWithCode(1),
      "^ERROR: invalid listening address 127\\.0\\.0\\.1:0 \\(use fully formed addresses, including the "
      "tcp:// or unix:// prefix\\)\n$");
  if (dir) ::unsetenv(kFolder);
}

}  // namespace
}  // namespace chain::node
