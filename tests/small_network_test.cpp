// A small network of three whole programs on one machine, joined as an operator joins one: A
// makes the network on its first start, B and C get A's genesis before theirs, B names A in its
// seed file and C names A as a persistent peer in `zuln.toml`. Every address is a loopback one,
// which the engine's address book refuses by default as it refuses private addresses; with
// `[p2p] addr_book_strict = false` the nodes pass each other's addresses on, so B and C peer
// with each other and not only with A, and keep that connection when A stops.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"
#include "free_port.h"
#include "program_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// One program in its own folder, its output appended to stdout.txt and stderr.txt there.
struct Member {
  std::string name;
  fs::path dir;
  uint16_t p2p = FreePort(), rpc = FreePort();
  std::string extra;  // more settings lines under [p2p]
  pid_t pid = -1;

  ~Member() { Kill(); }
  fs::path Config() const { return dir / ".data" / "config"; }

  void WriteSettings() const {
    std::ofstream(dir / "zuln.toml") << "[ports]\n"
                                     << "api = " << FreePort() << "\n"
                                     << "debug = " << FreePort() << "\n"
                                     << "gateway = " << FreePort() << "\n"
                                     << "ipfs_api = " << FreePort() << "\n"
                                     << "ipfs_swarm = " << FreePort() << "\n"
                                     << "probe = " << FreePort() << "\n"
                                     << "rpc = " << rpc << "\n"
                                     << "rest = " << FreePort() << "\n"
                                     << "prometheus = " << FreePort() << "\n"
                                     << "p2p = " << p2p << "\n"
                                     << "bittorrent = 0\n"
                                     << "[bittorrent]\n"
                                     << "port_mapping = false\n"
                                     << "[p2p]\n"
                                     << "addr_book_strict = false\n"
                                     << extra << "[consensus]\n"
                                     << "timeout_propose = \"1s\"\n"
                                     << "timeout_prevote = \"200ms\"\n"
                                     << "timeout_precommit = \"200ms\"\n"
                                     << "timeout_commit = \"300ms\"\n";
  }
  void Start() {
    const std::string exe = (fs::current_path() / "zuln").string();
    pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::chdir(dir.c_str()) != 0) _exit(120);
      int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_APPEND, 0600);
      int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      _exit(121);
    }
  }
  int Stop() {
    if (pid <= 0) return -1;
    ::kill(pid, SIGTERM);
    return WaitForChild(pid, 60s, dir / "stderr.txt", dir / "stdout.txt");
  }
  void Kill() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  json Rpc(const std::string& route) const {
    auto [out, rc] = Shell("curl -s --max-time 20 http://127.0.0.1:" + std::to_string(rpc) + "/" + route);
    auto j = json::parse(out, nullptr, false);
    return rc == 0 && !j.is_discarded() ? j : json::object();
  }
  std::string NodeId() const {
    auto st = Rpc("status");
    if (!st.contains("result")) return "";
    return st["result"]["node_info"].value("id", "");
  }
  int64_t Height() const {
    auto st = Rpc("status");
    if (!st.contains("result")) return -1;
    try {
      return std::stoll(st["result"]["sync_info"].value("latest_block_height", "-1"));
    } catch (...) {
      return -1;
    }
  }
  // The node ids of the peers this node is connected to.
  std::vector<std::string> Peers() const {
    std::vector<std::string> out;
    auto ni = Rpc("net_info");
    if (!ni.contains("result") || !ni["result"]["peers"].is_array()) return out;
    for (const auto& p : ni["result"]["peers"]) out.push_back(p["node_info"].value("id", ""));
    return out;
  }
  bool PeersWith(const std::string& id) const {
    auto peers = Peers();
    return std::find(peers.begin(), peers.end(), id) != peers.end();
  }
  std::string Logs() const {
    return "\n--- " + name + " stdout ---\n" + FileTail(dir / "stdout.txt", 4000) + "--- " + name + " stderr ---\n" +
           FileTail(dir / "stderr.txt", 4000) + "--- " + name + " net_info ---\n" + Rpc("net_info").dump() + "\n";
  }
};

TEST(SmallNetwork, NodesWithoutAStrictAddressBookPeerBeyondTheSeed) {
  ASSERT_TRUE(fs::exists(fs::current_path() / "zuln")) << "run from the build folder";
  platform::testing::TempDir root("zuln-small-net");
  Member a{"A", root.path / "A"}, b{"B", root.path / "B"}, c{"C", root.path / "C"};
  for (Member* m : {&a, &b, &c}) fs::create_directories(m->dir);

  // A makes the network; its node id and genesis are what the others join with.
  a.WriteSettings();
  a.Start();
  std::string idA;
  ASSERT_TRUE(Eventually([&] { return !(idA = a.NodeId()).empty() && a.Height() >= 1; }, 240s)) << a.Logs();
  const std::string addrA = idA + "@127.0.0.1:" + std::to_string(a.p2p);
  for (Member* m : {&b, &c}) {
    fs::create_directories(m->Config());
    fs::copy_file(a.Config() / "genesis.json", m->Config() / "genesis.json");
  }
  std::ofstream(b.Config() / "seeds") << addrA << "\n";
  c.extra = "persistent_peers = \"" + addrA + "\"\n";
  b.WriteSettings();
  c.WriteSettings();
  b.Start();
  c.Start();

  std::string idB, idC;
  ASSERT_TRUE(Eventually([&] { return !(idB = b.NodeId()).empty() && !(idC = c.NodeId()).empty(); }, 240s))
      << b.Logs() << c.Logs();
  // Both joined A's chain and follow it.
  ASSERT_TRUE(Eventually([&] { return b.Height() >= 2 && c.Height() >= 2; }, 240s)) << a.Logs() << b.Logs() << c.Logs();
  // Beyond the seed: B and C learn each other's address from A and connect.
  ASSERT_TRUE(Eventually([&] { return b.PeersWith(idC) && c.PeersWith(idB); }, 300s))
      << "B and C peer only with A" << a.Logs() << b.Logs() << c.Logs();
  EXPECT_TRUE(b.PeersWith(idA)) << b.Logs();
  EXPECT_TRUE(c.PeersWith(idA)) << c.Logs();

  // The seed goes away; the two others stay connected to each other.
  EXPECT_EQ(a.Stop(), 143) << a.Logs();
  ASSERT_TRUE(Eventually([&] { return !b.PeersWith(idA) && !c.PeersWith(idA); }, 120s)) << b.Logs() << c.Logs();
  EXPECT_TRUE(b.PeersWith(idC) && c.PeersWith(idB)) << b.Logs() << c.Logs();

  EXPECT_EQ(b.Stop(), 143) << b.Logs();
  EXPECT_EQ(c.Stop(), 143) << c.Logs();
}

}  // namespace
