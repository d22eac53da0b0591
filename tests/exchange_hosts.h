// IPFS daemons of the program's IPFS node (tests/ipfs_run_program), one in each host of a
// namespace mesh (tests/netns.h) on one bridge, on the node's default ports, each bootstrapped
// to the first (A): the fixture of the file exchange's multi-host tests, with the commands a
// user runs against them (`add`, `cat`, `bitswap stat`, `swarm`) and checks of what was
// fetched. Needs root; the tests skip otherwise.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "netns.h"
#include "platform/testing/temp_dir.h"
#include "program_util.h"

namespace exchange_hosts {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

inline constexpr uint64_t kMiB = 1 << 20;

inline std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

// A file of `size` bytes no other run makes (random), written in 1 MiB pieces.
inline void WriteRandomFile(const fs::path& p, uint64_t size) {
  std::mt19937_64 rng(std::random_device{}());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  std::vector<uint64_t> buf(kMiB / 8);
  for (uint64_t done = 0; done < size; done += kMiB) {
    for (auto& w : buf) w = rng();
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(std::min(kMiB, size - done)));
  }
}

// A command sent to a running daemon first prints the line "apiAddr <address>" on standard
// output, before the command's own output.
inline constexpr std::string_view kApiLine = "apiAddr ";

inline std::string WithoutApiLine(std::string out) {
  if (out.rfind(kApiLine, 0) == 0) out.erase(0, out.find('\n') == std::string::npos ? out.size() : out.find('\n') + 1);
  return out;
}

// The same for a command's output written to a file.
inline void StripApiLine(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string first;
  std::getline(in, first);
  if (first.rfind(kApiLine, 0) != 0) return;
  const fs::path tmp = p.string() + ".body";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
  }
  in.close();
  fs::rename(tmp, p);
}

inline bool SameBytes(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> p(kMiB), q(kMiB);
  for (;;) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount()) return false;
    if (x.gcount() == 0) return true;
    if (!std::equal(p.begin(), p.begin() + x.gcount(), q.begin())) return false;
  }
}

class ExchangeHosts : public ::testing::Test {
 protected:
  explicit ExchangeHosts(size_t n) : count_(n) {}

  struct Host {
    std::string name;
    fs::path dir, repo;
    std::string peerId;
    pid_t daemon = -1;
  };

  void SetUp() override {
    if (const std::string why = netns::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    program_ = fs::current_path() / "tests" / "ipfs_run_program";
    ASSERT_TRUE(fs::exists(program_)) << "run from the build folder";
    std::string err;
    mesh_ = netns::Mesh::Make(count_, &err);
    ASSERT_TRUE(mesh_) << err;
    for (size_t k = 0; k < count_; ++k) {
      Host h;
      h.name = std::string(1, static_cast<char>('A' + k));
      h.dir = root_.path / h.name;
      h.repo = h.dir / "repo";
      fs::create_directories(h.dir);
      hosts_.push_back(h);
    }
    for (size_t k = 0; k < hosts_.size(); ++k) {
      auto [out, rc] = Run(k, {"init"});
      ASSERT_EQ(rc, 0) << hosts_[k].name << " init: " << out;
      json c = json::parse(ReadFile(hosts_[k].repo / "config"));
      hosts_[k].peerId = c["Identity"]["PeerID"];
    }
    for (size_t k = 0; k < hosts_.size(); ++k) {
      json c = json::parse(ReadFile(hosts_[k].repo / "config"));
      c["Bootstrap"] = k == 0 ? json::array() : json::array({SwarmAddr(0)});
      std::ofstream(hosts_[k].repo / "config", std::ios::trunc) << c.dump(2);
      Host& h = hosts_[k];
      h.daemon = mesh_->Spawn(k, {program_.string(), "daemon"}, Env(k), h.dir / "daemon.out", h.dir / "daemon.err",
                              h.dir);
      ASSERT_GT(h.daemon, 0);
    }
    for (Host& h : hosts_) {
      ASSERT_TRUE(Eventually([&] { return ReadFile(h.dir / "daemon.err").find("[ready]") != std::string::npos; }, 300s))
          << h.name << " never started:\n" << FileTail(h.dir / "daemon.err") << FileTail(h.dir / "ipfs.log");
      ASSERT_NE(ReadFile(h.dir / "daemon.err").find("[ready] ok"), std::string::npos)
          << h.name << " failed to start:\n" << FileTail(h.dir / "daemon.err");
    }
  }

  void TearDown() override {
    for (Host& h : hosts_) {
      if (h.daemon <= 0) continue;
      ::kill(h.daemon, SIGTERM);
      if (WaitForChild(h.daemon, 60s, h.dir / "daemon.err", h.dir / "daemon.out") < 0) {
        ADD_FAILURE() << h.name << "'s daemon did not stop within a minute";
      }
    }
    mesh_.reset();
  }

  std::string SwarmAddr(size_t k) const {
    return "/ip4/" + mesh_->Addr(k) + "/udp/4001/quic/p2p/" + hosts_[k].peerId;
  }
  std::vector<std::string> Env(size_t k) const {
    return {"IPFS_PATH=" + hosts_[k].repo.string(), "GOLOG_FILE=" + (hosts_[k].dir / "ipfs.log").string()};
  }

  // Runs the console program with `args` on host k (against its daemon once that runs): its
  // standard output (or what `stdoutTo` names) and exit status; the standard error follows a
  // failure's output.
  std::pair<std::string, int> Run(size_t k, std::vector<std::string> args, const fs::path& stdoutTo = {},
                                  std::chrono::seconds limit = 300s) {
    const Host& h = hosts_[k];
    const fs::path out = stdoutTo.empty() ? h.dir / ("cmd" + std::to_string(++runs_) + ".out") : stdoutTo;
    const fs::path err = h.dir / ("cmd" + std::to_string(runs_) + ".err");
    args.insert(args.begin(), program_.string());
    pid_t pid = mesh_->Spawn(k, args, Env(k), out, err, h.dir);
    const int rc = WaitForChild(pid, limit, err, out);
    std::string text = stdoutTo.empty() ? WithoutApiLine(ReadFile(out)) : std::string();
    if (!stdoutTo.empty()) StripApiLine(stdoutTo);
    if (rc != 0) text += ReadFile(err);
    return {text, rc};
  }

  json Stat(size_t k) {
    auto [out, rc] = Run(k, {"bitswap", "stat", "--enc=json"});
    if (rc != 0) return json::object({{"error", out}});
    return json::parse(out, nullptr, false);
  }

  std::vector<std::string> SwarmPeers(size_t k) {
    auto [out, rc] = Run(k, {"swarm", "peers"});
    std::vector<std::string> ids;
    if (rc != 0) return ids;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
      const size_t p = l.rfind("/p2p/");
      if (p != std::string::npos) ids.push_back(Trim(l.substr(p + 5)));
    }
    return ids;
  }
  bool Knows(size_t k, size_t other) {
    auto ids = SwarmPeers(k);
    return std::find(ids.begin(), ids.end(), hosts_[other].peerId) != ids.end();
  }

  // Adds a random file of `size` bytes on host k; its CID, or "" when the add failed (with the
  // failure reported), so that no error text is taken for a CID.
  std::string AddFile(size_t k, uint64_t size, fs::path* file, const std::string& name = "source.bin") {
    *file = hosts_[k].dir / name;
    WriteRandomFile(*file, size);
    auto [out, rc] = Run(k, {"add", "-q", file->string()});
    if (rc != 0) {
      ADD_FAILURE() << hosts_[k].name << " add: " << out;
      return "";
    }
    return Trim(out);
  }

  // Host k fetches `cid` with `cat` into a file and checks its bytes against `source` and its
  // CID (the same file added there without storing gives the same CID).
  void FetchAndCheck(size_t k, const std::string& cid, const fs::path& source) {
    const fs::path got = hosts_[k].dir / ("fetched-" + cid);
    auto [out, rc] = Run(k, {"cat", cid}, got);
    ASSERT_EQ(rc, 0) << hosts_[k].name << " cat: " << out;
    ASSERT_EQ(fs::file_size(got), fs::file_size(source)) << hosts_[k].name;
    EXPECT_TRUE(SameBytes(got, source)) << hosts_[k].name << " fetched other bytes";
    auto [again, rc2] = Run(k, {"add", "-q", "--only-hash", got.string()});
    ASSERT_EQ(rc2, 0) << again;
    EXPECT_EQ(Trim(again), cid) << hosts_[k].name;
  }

  // The sum of the sizes of the blocks of `cid`'s DAG (every block once), as host k stores it.
  uint64_t DagBytes(size_t k, const std::string& cid) {
    auto [out, rc] = Run(k, {"object", "stat", "--enc=json", cid});
    EXPECT_EQ(rc, 0) << out;
    json j = json::parse(out, nullptr, false);
    return j.is_object() && j.contains("CumulativeSize") ? j["CumulativeSize"].get<uint64_t>() : 0;
  }
  uint64_t DagBlocks(size_t k, const std::string& cid) {
    auto [out, rc] = Run(k, {"refs", "-r", "-u", cid});
    EXPECT_EQ(rc, 0) << out;
    return static_cast<uint64_t>(std::count(out.begin(), out.end(), '\n')) + 1;  // and the root
  }

  // Caps host k's link at `mbit` megabits a second: what it sends, and with `both` also what
  // it receives (a token bucket on each end of its link, as a capped line would).
  void Cap(size_t k, int mbit, bool both) {
    const std::string tbf = " root tbf rate " + std::to_string(mbit) + "mbit burst 256kb latency 50ms";
    auto [out, rc] = mesh_->Shell(k, "tc qdisc replace dev eth0" + tbf);
    ASSERT_EQ(rc, 0) << "capping " << hosts_[k].name << ": " << out;
    if (!both) return;
    auto [out2, rc2] = Shell("tc qdisc replace dev " + mesh_->HostLink(k) + tbf);
    ASSERT_EQ(rc2, 0) << "capping " << hosts_[k].name << "'s downlink: " << out2;
  }
  // Bytes host k has sent and received on its link, as the bridge's end of it counts them.
  uint64_t LinkCounter(size_t k, const char* which) const {
    const std::string text = ReadFile("/sys/class/net/" + mesh_->HostLink(k) + "/statistics/" + which);
    return text.empty() ? 0 : std::stoull(text);
  }
  uint64_t SentBytes(size_t k) const { return LinkCounter(k, "rx_bytes"); }
  uint64_t ReceivedBytes(size_t k) const { return LinkCounter(k, "tx_bytes"); }

  const size_t count_;
  platform::testing::TempDir root_{"exchange-hosts"};
  std::unique_ptr<netns::Mesh> mesh_;
  std::vector<Host> hosts_;
  fs::path program_;
  int runs_ = 0;
};

}  // namespace exchange_hosts
