// The program's own IPFS node holding many peer connections: tests/ipfs_run_program runs
// `daemon` as a child (swarm on a TCP loopback port chosen by the system), and this process
// connects 200 libp2p hosts of its own to it, 500 connections in all, each with a ping stream
// that has done one round and stays open. The node's thread count, read from
// /proc/<pid>/status, must stay within 200: its network layers spend no thread per
// connection, stream or peer. The whole program is reached the same way over QUIC, the one
// address its swarm listens on.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "p2p/multistream/multistream.h"
#include "p2p/swarm/testing.h"
#include "platform/concurrency/awaitable.h"
#include "quic/libp2pquic/transport.h"
#include "platform/crypto/random.h"
#include "platform/testing/temp_dir.h"
#include "free_port.h"
#include "program_util.h"

namespace {

namespace fs = std::filesystem;
namespace cc = platform::concurrency;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// The console program as a child process, killed and reaped when it goes out of scope.
class Child {
 public:
  // `repo` empty: the whole program (build/zuln), which sets up its own repository.
  Child(const fs::path& work, const fs::path& repo, std::vector<std::string> args)
      : out_(work / ("out" + std::to_string(++count_))), err_(out_.string() + ".err") {
    const std::string exe =
        repo.empty() ? (fs::current_path() / "zuln").string() : (fs::current_path() / "tests" / "ipfs_run_program").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!repo.empty()) {
        ::setenv("IPFS_PATH", repo.c_str(), 1);
        ::setenv("GOLOG_FILE", (work / "ipfs.log").c_str(), 1);
      }
      if (::chdir(work.c_str()) != 0) _exit(120);
      int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      std::vector<char*> argv{const_cast<char*>(exe.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      _exit(121);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  // The exit status (128 + signal for a signal), or -1 when it has not ended within `limit`:
  // then what it was doing is printed and it is killed.
  int Wait(std::chrono::seconds limit) { return WaitForChild(pid_, limit, err_, out_); }
  pid_t Pid() const { return pid_; }
  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }

 private:
  static inline int count_ = 0;
  fs::path out_, err_;
  pid_t pid_ = -1;
};

// The "Threads:" figure of a process's status.
int ThreadsOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// One connection's stream: "/ipfs/ping/1.0.0" selected, one round of 32 bytes echoed.
platform::Result<p2p::core::network::StreamPtr> PingStream(const std::shared_ptr<p2p::swarm::Conn>& c) {
  auto s = c->NewStream();
  if (!s) return std::unexpected(s.error());
  auto deadline = std::chrono::system_clock::now() + 120s;
  auto sel = cc::BlockOn(p2p::multistream::SelectProtoOrFail(std::string("/ipfs/ping/1.0.0"), **s, deadline));
  if (!sel) return std::unexpected(sel.error());
  platform::Bytes out = platform::crypto::RandomBytes(32), in(32);
  if (auto w = (*s)->Write(out); !w) return std::unexpected(w.error());
  size_t got = 0;
  (void)(*s)->SetReadDeadline(deadline);
  while (got < in.size()) {
    auto r = (*s)->Read(std::span<uint8_t>(in.data() + got, in.size() - got));
    if (!r) return std::unexpected(r.error());
    got += *r;
  }
  if (in != out) return platform::Err("ping answered other bytes");
  return *s;
}

// A host of this process that only dials: its swarm and the one transport it dials with.
struct Peer {
  std::shared_ptr<p2p::peerstore::pstoremem::Peerstore> ps;
  std::shared_ptr<p2p::core::transport::Transport> tpt;
  std::shared_ptr<p2p::swarm::Swarm> sw;
};

// Over TCP with secio and yamux.
Peer TcpPeer() {
  auto n = p2p::swarm::testing::MakeNode(p2p::swarm::testing::Security::Secio, false);
  return {n.ps, n.tpt, n.sw};
}

// Over QUIC, as the network's peers reach the program's swarm; its dials share one UDP socket.
Peer QuicPeer() {
  auto key = p2p::core::crypto::GenerateKeyPair(int(p2p::core::crypto::KeyType_Ed25519), 0)->first;
  const auto id = *p2p::core::peer::IDFromPrivateKey(*key);
  Peer p;
  p.ps = std::make_shared<p2p::peerstore::pstoremem::Peerstore>();
  (void)p.ps->AddPrivKey(id, key);
  (void)p.ps->AddPubKey(id, key->GetPublic());
  auto t = quic::libp2pquic::NewTransport(key);
  EXPECT_TRUE(t.has_value()) << t.error().Text();
  p.tpt = *t;
  p.sw = p2p::swarm::Swarm::NewSwarm(cc::Background(), id, p.ps);
  (void)p.sw->AddTransport(p.tpt);
  return p;
}

// Connects 500 connections from 200 hosts of this process (made by `makePeer`) to the node at
// `nodeAddr`, each with a ping stream that has had its round and stays open, then checks the
// thread count of `pid`.
void HoldConnectionsAndCountThreads(const multiaddr::Multiaddr& nodeAddr, const p2p::core::peer::ID& id, pid_t pid,
                                    const char* who, const std::function<Peer()>& makePeer) {
  constexpr int kPeers = 200, kConns = 500;
  std::vector<Peer> peers;
  for (int i = 0; i < kPeers; ++i) peers.push_back(makePeer());
  std::vector<p2p::core::network::StreamPtr> streams(kConns);
  std::atomic<int> failures{0};
  std::mutex errMu;
  std::string firstErr;
  auto fail = [&](const std::string& e) {
    ++failures;
    std::lock_guard l(errMu);
    if (firstErr.empty()) firstErr = e;
  };
  std::vector<std::thread> ts;
  constexpr int kDialers = 16;
  for (int t = 0; t < kDialers; ++t) {
    ts.emplace_back([&, t] {
      for (int i = t; i < kConns; i += kDialers) {
        auto& p = peers[i % kPeers];
        // Each through the transport and addConn: the swarm's own dial would reuse the first.
        auto tc = cc::BlockOn(p.tpt->AsyncDial(cc::Background(), nodeAddr, id));
        if (!tc) {
          fail("dial: " + tc.error().Text());
          continue;
        }
        auto conn = cc::BlockOn(p.sw->addConn(*tc, p2p::core::network::DirOutbound));
        if (!conn) {
          fail("addConn: " + conn.error().Text());
          continue;
        }
        auto s = PingStream(*conn);
        if (!s) {
          fail("ping: " + s.error().Text());
          continue;
        }
        streams[i] = *s;
      }
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_EQ(failures, 0) << firstErr;
  size_t held = 0;
  for (auto& p : peers) held += p.sw->Conns().size();
  ASSERT_EQ(held, size_t(kConns));
  // Every stream has had its round, so the node holds them all; its thread count now.
  const int threads = ThreadsOf(pid);
  EXPECT_GT(threads, 0);
  EXPECT_LE(threads, 200) << who << "'s threads with " << kConns << " connections from " << kPeers << " peers";
  std::printf("%s: threads with %d connections from %d peers, a ping stream open on each: %d\n", who, kConns, kPeers,
              threads);
  // Still all there after the count (none was dropped to reach it).
  held = 0;
  for (auto& p : peers) held += p.sw->Conns().size();
  EXPECT_EQ(held, size_t(kConns));
  streams.clear();
  for (auto& p : peers) (void)p.sw->Close();
}

TEST(ManyPeers, TheProgramsNodeHoldsFiveHundredConnectionsWithStreamsWithinTwoHundredThreads) {
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur < 8192) {
    rl.rlim_cur = std::min<rlim_t>(8192, rl.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
  }
  ASSERT_GE(rl.rlim_cur, 2100u) << "the test needs about 2,000 descriptors";
  ASSERT_TRUE(fs::exists(fs::current_path() / "tests" / "ipfs_run_program")) << "run from the build folder";
  platform::testing::TempDir dir{"manypeers"};
  const fs::path repo = dir.path / "data";
  {
    Child init(dir.path, repo, {"init", "--empty-repo"});
    ASSERT_EQ(init.Wait(120s), 0) << init.Out() << init.Err();
  }
  json c = json::parse(ReadFile(repo / "config"));
  c["Addresses"]["API"] = "/ip4/127.0.0.1/tcp/0";
  c["Addresses"]["Gateway"] = "/ip4/127.0.0.1/tcp/0";
  c["Addresses"]["Swarm"] = json::array({"/ip4/127.0.0.1/tcp/0"});
  c["Bootstrap"] = json::array();
  c["Discovery"]["MDNS"]["Enabled"] = false;
  const std::string nodeID = c["Identity"]["PeerID"];
  std::ofstream(repo / "config", std::ios::trunc) << c.dump(2);

  Child d(dir.path, repo, {"daemon"});
  ASSERT_TRUE(WaitFor([&] { return d.Err().find("[ready]") != std::string::npos; }, 180s)) << d.Out() << d.Err();
  ASSERT_NE(d.Err().find("[ready] ok\n"), std::string::npos) << d.Err();
  // The swarm's address, as the node logs it.
  std::smatch m;
  std::string log;
  const std::regex listening(R"(Swarm listening at: \[[^\]]*(/ip4/127\.0\.0\.1/tcp/[0-9]+))");
  ASSERT_TRUE(WaitFor(
      [&] {
        log = ReadFile(dir.path / "ipfs.log");
        return std::regex_search(log, m, listening);
      },
      60s))
      << log;
  const auto nodeAddr = multiaddr::StringCast(m[1].str());
  auto id = p2p::core::peer::Decode(nodeID);
  ASSERT_TRUE(id.has_value()) << id.error().Text();

  HoldConnectionsAndCountThreads(nodeAddr, *id, d.Pid(), "the node", TcpPeer);
  d.Signal(SIGINT);
  EXPECT_EQ(d.Wait(120s), 0) << d.Out() << d.Err();
}

// The same with the whole program: its chain node, IPFS node, task engine and local API, and
// 200 peers connected to its IPFS node over QUIC, where its swarm listens.
TEST(ManyPeers, TheWholeProgramStaysWithinTwoHundredThreadsWithTwoHundredPeersConnected) {
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur < 8192) {
    rl.rlim_cur = std::min<rlim_t>(8192, rl.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
  }
  ASSERT_GE(rl.rlim_cur, 2100u) << "the test needs about 2,000 descriptors";
  ASSERT_TRUE(fs::exists(fs::current_path() / "zuln")) << "run from the build folder";
  platform::testing::TempDir dir{"manypeersprog"};
  const uint16_t swarm = FreePort();
  std::ofstream(dir.path / "zuln.toml") << "[ports]\n"
                                        << "api = " << FreePort() << "\n"
                                        << "debug = " << FreePort() << "\n"
                                        << "gateway = " << FreePort() << "\n"
                                        << "ipfs_api = " << FreePort() << "\n"
                                        << "ipfs_swarm = " << swarm << "\n"
                                        << "probe = " << FreePort() << "\n"
                                        << "rpc = " << FreePort() << "\n"
                                        << "rest = " << FreePort() << "\n"
                                        << "prometheus = " << FreePort() << "\n"
                                        << "p2p = " << FreePort() << "\n"
                                        << "bittorrent = 0\n"
                                        << "[bittorrent]\n"
                                        << "port_mapping = false\n"
                                        << "[consensus]\n"
                                        << "timeout_propose = \"1s\"\n"
                                        << "timeout_prevote = \"200ms\"\n"
                                        << "timeout_precommit = \"200ms\"\n"
                                        << "timeout_commit = \"300ms\"\n";
  Child z(dir.path, fs::path(), {});
  const fs::path repo = dir.path / ".zuln" / "data";
  // The daemon writes its `api` file once it serves; the local API comes five seconds later.
  ASSERT_TRUE(WaitFor([&] { return z.Out().find("local API listening") != std::string::npos; }, 240s))
      << z.Out() << z.Err();
  const json c = json::parse(ReadFile(repo / "config"));
  auto id = p2p::core::peer::Decode(c["Identity"]["PeerID"].get<std::string>());
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  // The program's swarm listens on QUIC only.
  const auto nodeAddr = multiaddr::StringCast("/ip4/127.0.0.1/udp/" + std::to_string(swarm) + "/quic");
  HoldConnectionsAndCountThreads(nodeAddr, *id, z.Pid(), "the program", QuicPeer);
  z.Signal(SIGTERM);
  EXPECT_EQ(z.Wait(120s), 143) << z.Out() << z.Err();
}

}  // namespace
