// File exchange between IPFS daemons on separate hosts: three daemons of the program's IPFS node
// (tests/ipfs_run_program) in three network namespaces on one bridge (tests/netns.h), on the
// node's default ports, each bootstrapped to the first (A). A file added on A is fetched with
// the command line's `cat`, as a user would; the bytes, the CID and the block exchange's own
// statistics (`bitswap stat`) are checked. Needs root; skips otherwise.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "netns.h"
#include "platform/testing/temp_dir.h"
#include "program_util.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr uint64_t kMiB = 1 << 20;

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

// A file of `size` bytes no other run makes (random), written in 1 MiB pieces.
void WriteRandomFile(const fs::path& p, uint64_t size) {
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
constexpr std::string_view kApiLine = "apiAddr ";

std::string WithoutApiLine(std::string out) {
  if (out.rfind(kApiLine, 0) == 0) out.erase(0, out.find('\n') == std::string::npos ? out.size() : out.find('\n') + 1);
  return out;
}

// The same for a command's output written to a file.
void StripApiLine(const fs::path& p) {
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

bool SameBytes(const fs::path& a, const fs::path& b) {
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

class ExchangeMesh : public ::testing::Test {
 protected:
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
    mesh_ = netns::Mesh::Make(3, &err);
    ASSERT_TRUE(mesh_) << err;
    for (const char* n : {"A", "B", "C"}) {
      Host h;
      h.name = n;
      h.dir = root_.path / n;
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
  std::string AddFile(size_t k, uint64_t size, fs::path* file) {
    *file = hosts_[k].dir / "source.bin";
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

  platform::testing::TempDir root_{"exchange-mesh"};
  std::unique_ptr<netns::Mesh> mesh_;
  std::vector<Host> hosts_;
  fs::path program_;
  int runs_ = 0;
};

TEST_F(ExchangeMesh, AFileAddedOnOneHostIsFetchedWholeOnAnother) {
  fs::path source;
  const std::string cid = AddFile(0, 24 * kMiB, &source);
  ASSERT_FALSE(cid.empty());
  ASSERT_TRUE(Eventually([&] { return Knows(1, 0); }, 180s)) << "B never connected to A";
  FetchAndCheck(1, cid, source);
  // B holds the whole DAG now: its own blocks answer a second read without the network.
  auto st = Stat(1);
  ASSERT_TRUE(st.contains("BlocksReceived")) << st.dump();
  EXPECT_EQ(st["BlocksReceived"].get<uint64_t>() - st["DupBlksReceived"].get<uint64_t>(), DagBlocks(0, cid))
      << st.dump();
}

// C fetches from two holders that both have every block: once it knows both, each block is
// asked of one of them, so C receives about the file's bytes, not twice them, and both holders
// share the work. Every copy beyond the first of a block is counted as a duplicate, so what C
// received less its duplicates is exactly the DAG.
TEST_F(ExchangeMesh, AFetchFromTwoHoldersReceivesEachBlockAboutOnceAndCountsEveryDuplicate) {
  const uint64_t size = 48 * kMiB;
  fs::path source;
  const std::string cid = AddFile(0, size, &source);
  ASSERT_FALSE(cid.empty());
  ASSERT_TRUE(Eventually([&] { return Knows(1, 0); }, 180s)) << "B never connected to A";
  {
    auto [out, rc] = Run(1, {"pin", "add", cid});
    ASSERT_EQ(rc, 0) << "B taking the file from A: " << out;
  }
  // C knows both holders before it starts.
  ASSERT_TRUE(Eventually([&] { return Knows(2, 0); }, 180s)) << "C never connected to A";
  {
    auto [out, rc] = Run(2, {"swarm", "connect", SwarmAddr(1)});
    ASSERT_EQ(rc, 0) << "C connecting to B: " << out;
  }
  ASSERT_TRUE(Eventually([&] { return Knows(2, 1); }, 60s)) << "C never connected to B";
  const json a0 = Stat(0), b0 = Stat(1);
  ASSERT_TRUE(a0.contains("BlocksSent") && b0.contains("BlocksSent")) << a0.dump() << b0.dump();

  FetchAndCheck(2, cid, source);

  const uint64_t dagBytes = DagBytes(0, cid), dagBlocks = DagBlocks(0, cid);
  ASSERT_GT(dagBytes, size);
  // Copies still on their way when the file was complete are counted once they land.
  json c, a, b;
  auto settled = [&] {
    c = Stat(2);
    a = Stat(0);
    b = Stat(1);
    if (!c.contains("BlocksReceived") || !a.contains("BlocksSent") || !b.contains("BlocksSent")) return false;
    const uint64_t sent = a["BlocksSent"].get<uint64_t>() - a0["BlocksSent"].get<uint64_t>() +
                          b["BlocksSent"].get<uint64_t>() - b0["BlocksSent"].get<uint64_t>();
    return c["BlocksReceived"].get<uint64_t>() == sent && c["Wantlist"].empty();
  };
  EXPECT_TRUE(Eventually(settled, 120s)) << "C: " << c.dump() << "\nA: " << a.dump() << "\nB: " << b.dump();
  const uint64_t received = c["DataReceived"], blocks = c["BlocksReceived"];
  const uint64_t dups = c["DupBlksReceived"], dupBytes = c["DupDataReceived"];
  EXPECT_LE(static_cast<double>(received), 1.1 * static_cast<double>(dagBytes))
      << "C received " << received << " bytes for a DAG of " << dagBytes << ": " << c.dump();
  EXPECT_EQ(blocks - dups, dagBlocks) << c.dump();
  EXPECT_EQ(received - dupBytes, dagBytes) << c.dump();
  EXPECT_GT(a["BlocksSent"].get<uint64_t>(), a0["BlocksSent"].get<uint64_t>()) << "A sent nothing: " << a.dump();
  EXPECT_GT(b["BlocksSent"].get<uint64_t>(), b0["BlocksSent"].get<uint64_t>()) << "B sent nothing: " << b.dump();
}

// C fetches from two holders and one of them (B) is killed partway: the wants B held go to A
// (C drops B from the fetch once its connection ends, or once B stays silent through an idle
// wait), and the read completes with the right bytes. How long it took is printed for the
// notes, not checked.
TEST_F(ExchangeMesh, AFetchFromTwoHoldersCompletesWhenOneIsKilledPartway) {
  const uint64_t size = 48 * kMiB;
  fs::path source;
  const std::string cid = AddFile(0, size, &source);
  ASSERT_FALSE(cid.empty());
  ASSERT_TRUE(Eventually([&] { return Knows(1, 0); }, 180s)) << "B never connected to A";
  {
    auto [out, rc] = Run(1, {"pin", "add", cid});
    ASSERT_EQ(rc, 0) << "B taking the file from A: " << out;
  }
  ASSERT_TRUE(Eventually([&] { return Knows(2, 0); }, 180s)) << "C never connected to A";
  {
    auto [out, rc] = Run(2, {"swarm", "connect", SwarmAddr(1)});
    ASSERT_EQ(rc, 0) << "C connecting to B: " << out;
  }
  ASSERT_TRUE(Eventually([&] { return Knows(2, 1); }, 60s)) << "C never connected to B";
  const json b0 = Stat(1);
  ASSERT_TRUE(b0.contains("BlocksSent")) << b0.dump();

  Host& c = hosts_[2];
  const fs::path got = c.dir / "fetched.bin", err = c.dir / "fetch.err";
  const auto start = std::chrono::steady_clock::now();
  pid_t cat = mesh_->Spawn(2, {program_.string(), "cat", cid}, Env(2), got, err, c.dir);
  ASSERT_GT(cat, 0);
  int rc = -1;
  // B is killed once it has sent some blocks of this fetch; a fetch that is over first (a fast
  // run) still checks the bytes.
  bool killedPartway = false;
  for (int i = 0; i < 600; ++i) {
    int st = 0;
    if (::waitpid(cat, &st, WNOHANG) == cat) {
      cat = -1;
      rc = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    const json b = Stat(1);
    if (b.contains("BlocksSent") && b["BlocksSent"].get<uint64_t>() - b0["BlocksSent"].get<uint64_t>() >= 30) {
      ::kill(hosts_[1].daemon, SIGKILL);
      (void)WaitForChild(hosts_[1].daemon, 60s, hosts_[1].dir / "daemon.err", hosts_[1].dir / "daemon.out");
      hosts_[1].daemon = -1;
      killedPartway = true;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (cat > 0) rc = WaitForChild(cat, 300s, err, got);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(rc, 0) << "C cat: " << ReadFile(err);
  StripApiLine(got);
  ASSERT_EQ(fs::file_size(got), fs::file_size(source));
  EXPECT_TRUE(SameBytes(got, source)) << "C fetched other bytes";
  std::cout << "[ note ] " << size / kMiB << " MiB from A and B, B killed " << (killedPartway ? "partway" : "never")
            << ": " << seconds << " s\n";
}

}  // namespace
