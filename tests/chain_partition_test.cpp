// Three chain nodes (tests/chain_node_program) on three hosts of a namespace mesh, every node
// naming the other two as persistent peers: A and B are the validators, C follows them. C's
// host is cut off from the others by its own firewall for 30 s while A and B go on making
// blocks; once the firewall is gone, C must make a new height again (its peers redialled on a
// short back-off while they were missing, the connections that died silently under the
// partition dropped instead of waiting out the kernel's retransmissions) and then catch up with
// the others on the same chain. How long the first new height took is printed; its speed is
// not asserted. Run from the build folder as root (CI is); skipped elsewhere.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "netns.h"
#include "platform/testing/temp_dir.h"
#include "program_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr size_t kNodes = 3;
constexpr size_t kCut = 2;  // C, the node that is cut off
constexpr int kP2P = 26656, kRPC = 26657, kRest = 1317, kMetrics = 26660;
// A liveness bound only, far above what a healthy run takes even on a loaded machine: a node
// that never heals would otherwise hang the test.
constexpr auto kHealBound = 90s;
// How long a stopped node may take to exit before it is killed: generous for a loaded machine.
constexpr auto kExitBound = 60s;
constexpr auto kPartition = 30s;

class ChainPartition : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = netns::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (Shell("command -v nft >/dev/null 2>&1").second != 0) GTEST_SKIP() << "no nftables (nft)";
    prog_ = fs::current_path() / "tests" / "chain_node_program";
    ASSERT_TRUE(fs::exists(prog_)) << "run from the build folder";
    std::string err;
    mesh_ = netns::Mesh::Make(kNodes, &err);
    ASSERT_TRUE(mesh_) << err;
    root_ = std::make_unique<platform::testing::TempDir>("chain-partition");

    // Each node's keys and local genesis; then one genesis of A's and B's validators for all.
    for (size_t k = 0; k < kNodes; ++k) {
      fs::create_directories(dir(k));
      auto [out, rc] = Shell(Quote(prog_.string()) + " init " + Quote(data(k).string()) + " " + std::to_string(kP2P) +
                             " node-" + std::string(1, static_cast<char>('A' + k)) + " 2>&1");
      ASSERT_EQ(rc, 0) << out;
      ids_[k] = out.substr(0, out.find_first_of("\r\n"));
      ASSERT_EQ(ids_[k].size(), 40u) << out;
    }
    auto genesis = ojson::parse(ReadFile(config(0) / "genesis.json"), nullptr, false);
    ASSERT_TRUE(genesis.is_object()) << "A's genesis";
    auto other = ojson::parse(ReadFile(config(1) / "genesis.json"), nullptr, false);
    ASSERT_TRUE(other.is_object()) << "B's genesis";
    for (const auto& acc : other["app_state"]["auth"]["accounts"]) genesis["app_state"]["auth"]["accounts"].push_back(acc);
    for (const auto& tx : other["app_state"]["genutil"]["gentxs"]) genesis["app_state"]["genutil"]["gentxs"].push_back(tx);
    ASSERT_EQ(genesis["app_state"]["genutil"]["gentxs"].size(), 2u);
    for (size_t k = 0; k < kNodes; ++k) std::ofstream(config(k) / "genesis.json", std::ios::trunc) << genesis.dump(2);

    for (size_t k = 0; k < kNodes; ++k) start(k);
    for (size_t k = 0; k < kNodes; ++k) {
      ASSERT_TRUE(Eventually([&] { return ReadFile(dir(k) / "out.txt").find("[ready]") != std::string::npos; }, 180s))
          << "node " << k << " never started" << logs();
    }
  }

  void TearDown() override {
    if (mesh_ && cut_) heal();
    for (size_t k = 0; k < kNodes; ++k) {
      if (pid_[k] > 0) {
        ::kill(pid_[k], SIGTERM);
        int st = 0;
        pid_t got = 0;
        const auto until = Clock::now() + kExitBound;
        while (((got = ::waitpid(pid_[k], &st, WNOHANG)) == 0 || (got < 0 && errno == EINTR)) &&
               Clock::now() < until) {
          std::this_thread::sleep_for(50ms);
        }
        if (got == 0) {
          ::kill(pid_[k], SIGKILL);
          (void)::waitpid(pid_[k], &st, 0);
          ADD_FAILURE() << "node " << k << " did not exit within " << kExitBound.count() << " s of SIGTERM" << logs();
        } else {
          EXPECT_TRUE(got == pid_[k] && WIFEXITED(st) && WEXITSTATUS(st) == 143)
              << "node " << k << " did not stop cleanly" << logs();
        }
        pid_[k] = -1;
      }
    }
    mesh_.reset();
    root_.reset();
  }

  fs::path dir(size_t k) const { return root_->path / std::string(1, static_cast<char>('A' + k)); }
  fs::path data(size_t k) const { return dir(k) / ".data"; }
  fs::path config(size_t k) const { return data(k) / "config"; }

  void start(size_t k) {
    std::string peers;
    for (size_t j = 0; j < kNodes; ++j) {
      if (j == k) continue;
      if (!peers.empty()) peers += ",";
      peers += ids_[j] + "@" + mesh_->Addr(j) + ":" + std::to_string(kP2P);
    }
    // The sensitive-word data lies in the build folder, the working folder of the tests.
    pid_[k] = mesh_->Spawn(k,
                           {prog_.string(), "run", data(k).string(), std::to_string(kP2P), std::to_string(kRPC),
                            std::to_string(kRest), std::to_string(kMetrics), peers, "1s", "200ms", "200ms", "300ms"},
                           {}, dir(k) / "out.txt", dir(k) / "err.txt", fs::current_path());
    ASSERT_GT(pid_[k], 0);
  }

  // Node k's RPC answer to `path`; an empty object when it does not answer.
  json rpc(size_t k, const std::string& path) const {
    auto [out, rc] = mesh_->Shell(k, "curl -sS --max-time 5 " + Quote("http://127.0.0.1:" + std::to_string(kRPC) + path));
    if (rc != 0) return json::object();
    auto j = json::parse(out, nullptr, false);
    return j.is_discarded() ? json::object() : j;
  }
  // Node k's latest height; -1 when it does not answer.
  int64_t height(size_t k) const {
    auto s = rpc(k, "/status");
    try {
      return std::stoll(s.at("result").at("sync_info").at("latest_block_height").get<std::string>());
    } catch (const std::exception&) {
      return -1;
    }
  }
  std::string blockHash(size_t k, int64_t h) const {
    auto b = rpc(k, "/block?height=" + std::to_string(h));
    try {
      return b.at("result").at("block_id").at("hash").get<std::string>();
    } catch (const std::exception&) {
      return "";
    }
  }

  // C's host drops everything on its link, both ways; its loopback (where the test asks it)
  // stays open.
  void cut() {
    auto [out, rc] = mesh_->Shell(
        kCut, "nft add table inet partition && "
              "nft add chain inet partition in '{ type filter hook input priority 0 ; }' && "
              "nft add chain inet partition out '{ type filter hook output priority 0 ; }' && "
              "nft add rule inet partition in iifname eth0 drop && "
              "nft add rule inet partition out oifname eth0 drop");
    ASSERT_EQ(rc, 0) << out;
    cut_ = true;
  }
  void heal() {
    auto [out, rc] = mesh_->Shell(kCut, "nft delete table inet partition");
    ASSERT_EQ(rc, 0) << out;
    cut_ = false;
  }

  std::string logs() const {
    std::string out;
    for (size_t k = 0; k < kNodes; ++k) {
      out += "\n--- node " + std::to_string(k) + " stderr:\n" + FileTail(dir(k) / "err.txt", 4096);
      out += "\n--- node " + std::to_string(k) + " log:\n" + FileTail(data(k) / "logs" / "logs.log", 6144);
    }
    return out;
  }

  fs::path prog_;
  std::unique_ptr<netns::Mesh> mesh_;
  std::unique_ptr<platform::testing::TempDir> root_;
  std::string ids_[kNodes];
  pid_t pid_[kNodes] = {-1, -1, -1};
  bool cut_ = false;
};

TEST_F(ChainPartition, ANodeBackFromAPartitionHasANewHeightWithinSecondsAndCatchesUp) {
  ASSERT_TRUE(Eventually([&] { return height(kCut) >= 3; }, 180s)) << "C never followed the chain" << logs();

  cut();
  const auto cutAt = Clock::now();
  const int64_t before = height(kCut);
  // A and B go on without C; C can make no height on its own.
  ASSERT_TRUE(Eventually([&] { return height(0) >= before + 5; }, 120s)) << "A stopped without C" << logs();
  std::this_thread::sleep_until(cutAt + kPartition);
  const int64_t stuck = height(kCut);
  EXPECT_LE(stuck, before + 1) << "C went on while cut off";
  const int64_t ahead = height(0);
  ASSERT_GT(ahead, stuck + 2) << "A made too few blocks meanwhile to tell a catch-up" << logs();

  heal();
  const auto healedAt = Clock::now();
  // Polled, not slept: the first answer above the height C had when it was cut off.
  int64_t first = stuck;
  while (Clock::now() - healedAt < kHealBound) {
    first = height(kCut);
    if (first > stuck) break;
    std::this_thread::sleep_for(100ms);
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - healedAt);
  ASSERT_GT(first, stuck) << "C made no new height within " << kHealBound.count() << " s of the heal" << logs();
  std::printf("[ partition ] first new height on C %lld ms after the heal (C at %lld, A at %lld)\n",
              static_cast<long long>(took.count()), static_cast<long long>(stuck), static_cast<long long>(ahead));

  // C catches up with the height A had at the heal, on the same blocks.
  ASSERT_TRUE(Eventually([&] { return height(kCut) >= ahead; }, 120s)) << "C never caught up" << logs();
  for (int64_t h : {stuck, stuck + 1, ahead}) {
    const std::string a = blockHash(0, h), c = blockHash(kCut, h);
    EXPECT_FALSE(a.empty()) << h;
    EXPECT_EQ(a, c) << "block " << h << " differs between A and C";
  }
  // And all three go on together.
  const int64_t now = height(0);
  EXPECT_TRUE(Eventually([&] { return height(kCut) > now && height(1) > now; }, 60s)) << logs();
}

}  // namespace
