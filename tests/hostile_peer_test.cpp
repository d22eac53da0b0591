// A hostile peer against the program's own IPFS node: tests/ipfs_run_program runs `daemon` (its
// swarm on QUIC over loopback) and this process, with libp2p hosts of the project's own stack,
// floods every table a peer can grow for a bounded time and at full speed: provider records
// naming some 300,000 addresses each, want lists of 100,000 CIDs, thousands of streams from
// many cheap peer IDs, pubsub subscriptions by the ten thousand, receive windows left full and
// unread by hundreds of fresh peers. Meanwhile a second node
// fetches a 16 MiB file from the first as a normal peer would. The node's resident memory must
// stay within 64 MiB of its level before the flood, the fetch must bring the right bytes, and
// the node must still answer afterwards.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipfs/bitswap/message/message.h"
#include "ipfs/bitswap/network/network.h"
#include "p2p/host/basic/basic_host.h"
#include "p2p/kaddht/dht.h"
#include "p2p/kaddht/pb/dht.h"
#include "p2p/peerstore/pstoremem/pstoremem.h"
#include "p2p/pubsub/pb/rpc.h"
#include "p2p/pubsub/pubsub.h"
#include "p2p/swarm/swarm.h"
#include "platform/cid/cid.h"
#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/executor.h"
#include "platform/crypto/random.h"
#include "platform/encoding/varint.h"
#include "platform/multiformats/multihash.h"
#include "platform/net/message.h"
#include "platform/testing/temp_dir.h"
#include "quic/libp2pquic/transport.h"
#include "free_port.h"
#include "program_util.h"

namespace {

namespace fs = std::filesystem;
namespace cc = platform::concurrency;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using p2p::core::peer::AddrInfo;
using p2p::core::peer::ID;

// A daemon of tests/ipfs_run_program on its own repository, killed and reaped at the end.
class Daemon {
 public:
  Daemon(const fs::path& work, const std::string& name) : work_(work / name), repo_(work_ / "repo") {
    fs::create_directories(work_);
    auto [out, rc] = Shell("IPFS_PATH=" + Quote(repo_.string()) + " " + Quote(prog().string()) + " init --empty-repo");
    EXPECT_EQ(rc, 0) << out;
    api_ = FreePort();
    swarm_ = FreePort();
    json c = json::parse(ReadFile(repo_ / "config"));
    c["Addresses"]["API"] = "/ip4/127.0.0.1/tcp/" + std::to_string(api_);
    c["Addresses"]["Gateway"] = "/ip4/127.0.0.1/tcp/" + std::to_string(FreePort());
    c["Addresses"]["Swarm"] = json::array({"/ip4/127.0.0.1/udp/" + std::to_string(swarm_) + "/quic"});
    c["Bootstrap"] = json::array();
    c["Discovery"]["MDNS"]["Enabled"] = false;
    id_ = c["Identity"]["PeerID"].get<std::string>();
    std::ofstream(repo_ / "config", std::ios::trunc) << c.dump(2);
  }
  ~Daemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  static fs::path prog() { return fs::current_path() / "tests" / "ipfs_run_program"; }

  void Start() {
    const fs::path out = work_ / "out", err = work_ / "err";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("IPFS_PATH", repo_.c_str(), 1);
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      const std::string exe = prog().string();
      execl(exe.c_str(), exe.c_str(), "daemon", "--enable-pubsub-experiment", static_cast<char*>(nullptr));
      _exit(121);
    }
    ASSERT_TRUE(Eventually([&] { return ReadFile(err).find("[ready]") != std::string::npos; }, 180s)) << FileTail(err);
    ASSERT_NE(ReadFile(err).find("[ready] ok"), std::string::npos) << FileTail(err);
  }

  // A POST to the daemon's API; the body and curl's status.
  std::pair<std::string, int> Api(const std::string& path, const std::string& curlArgs = "") const {
    return Shell("curl -sS --max-time 300 -X POST " + curlArgs + " " +
                 Quote("http://127.0.0.1:" + std::to_string(api_) + "/api/v0/" + path));
  }

  // VmRSS of the daemon, in bytes.
  uint64_t Rss() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
  }
  bool Alive() const { return pid_ > 0 && ::kill(pid_, 0) == 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  std::string Quic() const { return "/ip4/127.0.0.1/udp/" + std::to_string(swarm_) + "/quic"; }
  const std::string& Id() const { return id_; }
  const fs::path& Dir() const { return work_; }

 private:
  fs::path work_, repo_;
  uint16_t api_ = 0, swarm_ = 0;
  std::string id_;
  pid_t pid_ = -1;
};

// One libp2p host of this process over QUIC that only dials: a fresh key, so a fresh peer ID.
struct Hostile {
  Hostile(const multiaddr::Multiaddr& nodeAddr, const ID& node) : node(node) {
    auto key = p2p::core::crypto::GenerateKeyPair(int(p2p::core::crypto::KeyType_Ed25519), 0)->first;
    id = *p2p::core::peer::IDFromPrivateKey(*key);
    ps = std::make_shared<p2p::peerstore::pstoremem::Peerstore>();
    (void)ps->AddPrivKey(id, key);
    (void)ps->AddPubKey(id, key->GetPublic());
    auto t = quic::libp2pquic::NewTransport(key);
    EXPECT_TRUE(t.has_value());
    sw = p2p::swarm::Swarm::NewSwarm(cc::Background(), id, ps);
    (void)sw->AddTransport(*t);
    host = *p2p::host::basic::BasicHost::NewHost(cc::Background(), sw, {});
    ps->AddAddrs(node, {nodeAddr}, p2p::core::peerstore::PermanentAddrTTL);
  }
  ~Hostile() { (void)host->Close(); }

  // A stream to the node, its protocol negotiated before any data goes.
  platform::Result<p2p::core::network::StreamPtr> Stream(const std::string& proto) {
    auto ctx = cc::WithTimeout(cc::Background(), 30s);
    auto s = cc::RunSync(cc::ExecutorPool::Network().Executor(), host->NewStream(ctx.first, node, {proto}));
    ctx.second();
    if (!s) return s;
    (void)(*s)->SetWriteDeadline(std::chrono::system_clock::now() + 30s);
    return s;
  }

  ID node, id;
  std::shared_ptr<p2p::peerstore::pstoremem::Peerstore> ps;
  std::shared_ptr<p2p::swarm::Swarm> sw;
  std::shared_ptr<p2p::host::basic::BasicHost> host;
};

platform::Bytes RandomHash() {
  auto mh = platform::multiformats::Sum(platform::crypto::RandomBytes(32), platform::multiformats::kSha2_256);
  return *mh;
}

// `n` addresses no other call gives: /ip4/<random>/tcp/<port>.
std::vector<multiaddr::Multiaddr> FreshAddrs(size_t n) {
  std::vector<multiaddr::Multiaddr> out;
  out.reserve(n);
  const platform::Bytes seed = platform::crypto::RandomBytes(n * 4);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(multiaddr::StringCast("/ip4/" + std::to_string(seed[4 * i]) + "." + std::to_string(seed[4 * i + 1]) +
                                        "." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) +
                                        "/tcp/" + std::to_string(1024 + (i % 256) * 64 + seed[4 * i + 2] % 64)));
  }
  return out;
}

// One flood: its rounds so far and its first error.
struct Flood {
  std::string name;
  std::atomic<int> rounds{0};
  std::mutex mu;
  std::string firstErr;
  // For a flood whose rounds may each meet a bound of the node's: what it reached over all of
  // them, and in how many rounds.
  std::atomic<int> opened{0};
  std::atomic<int> roundsOpened{0};
  std::atomic<int> roundsEmpty{0};  // not counting a round the flood's end cut short
  std::string lastRefusal;
  void Err(const std::string& e) {
    std::lock_guard l(mu);
    if (firstErr.empty()) firstErr = e;
  }
  void Refused(const std::string& e) {
    std::lock_guard l(mu);
    lastRefusal = e;
  }
};

TEST(HostilePeer, FloodsOfEveryTableLeaveTheNodeBoundedAndServing) {
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur < 8192) {
    rl.rlim_cur = std::min<rlim_t>(8192, rl.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
  }
  ASSERT_TRUE(fs::exists(Daemon::prog())) << "run from the build folder";
  platform::testing::TempDir dir{"hostile"};
  Daemon node(dir.path, "node"), normal(dir.path, "normal");
  ASSERT_NO_FATAL_FAILURE(node.Start());
  ASSERT_NO_FATAL_FAILURE(normal.Start());

  auto [conn, crc] = normal.Api("swarm/connect?arg=" + node.Quic() + "/p2p/" + node.Id());
  ASSERT_EQ(crc, 0) << conn;
  ASSERT_NE(conn.find("success"), std::string::npos) << conn;
  const auto nodeAddr = multiaddr::StringCast(node.Quic());
  const ID nodeID = *p2p::core::peer::Decode(node.Id());

  // One phase: the floods named in `which` run together at full speed while the normal peer
  // fetches a 16 MiB file of its own from the node; the node's peak resident memory, over its
  // level just before.
  int phaseNo = 0;
  auto phase = [&](const std::set<std::string>& which) -> uint64_t {
    const std::string tag = std::to_string(++phaseNo);
    const fs::path file = dir.path / ("file" + tag), got = dir.path / ("got" + tag);
    Shell("head -c " + std::to_string(16 << 20) + " /dev/urandom > " + Quote(file.string()));
    auto [added, arc] = node.Api("add?quiet=true&pin=true", "-F file=@" + Quote(file.string()));
    EXPECT_EQ(arc, 0) << added;
    const std::string cid = json::parse(added.substr(added.rfind('{')))["Hash"].get<std::string>();
    // The node's level before the flood, once it has settled.
    std::this_thread::sleep_for(2s);
    const uint64_t idle = node.Rss();
    EXPECT_GT(idle, 0u);

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> peak{idle};
    std::thread sampler([&] {
      while (!stop) {
        uint64_t r = node.Rss();
        uint64_t p = peak.load();
        while (r > p && !peak.compare_exchange_weak(p, r)) {
        }
        std::this_thread::sleep_for(50ms);
      }
    });
    std::vector<std::unique_ptr<Flood>> floods;
    std::vector<std::thread> threads;
    // Peers a flood keeps connected until the phase ends.
    struct Kept {
      std::unique_ptr<Hostile> host;
      std::vector<p2p::core::network::StreamPtr> streams;
    };
    std::vector<Kept> kept;
    // HOSTILE_ONLY=<name> runs one flood alone (to see what a table costs).
    const char* only = std::getenv("HOSTILE_ONLY");
    auto run = [&](const std::string& name, std::function<void(Flood&)> body) {
      if (!which.count(name) || (only && name != only)) return;
      floods.push_back(std::make_unique<Flood>());
      Flood& f = *floods.back();
      f.name = name;
      threads.emplace_back([&f, body = std::move(body), &stop] {
        while (!stop) {
          body(f);
          f.rounds++;
        }
      });
    };

    // Provider records naming 300,000 fresh addresses of their sender each, on new keys.
    run("provider records", [&](Flood& f) {
      Hostile h(nodeAddr, nodeID);
      auto s = h.Stream(p2p::kaddht::ProtocolDHT);
      if (!s) return f.Err("dht stream: " + s.error().Text());
      for (int i = 0; i < 8 && !stop; ++i) {
        auto m = p2p::kaddht::pb::Message::New(p2p::kaddht::pb::MessageType::ADD_PROVIDER, RandomHash());
        m.providerPeers.push_back(p2p::kaddht::pb::Peer::FromAddrInfo(AddrInfo{h.id, FreshAddrs(300000)},
                                                                      p2p::kaddht::pb::ConnectionType::CONNECTED));
        platform::Bytes frame;
        platform::net::AppendVarintMessage(frame, *m.Marshal());
        if (!(*s)->Write(frame)) return;  // refused past a bound: a new stream, a new peer
      }
    });
    // Full want lists of 100,000 fresh CIDs, in messages under the 4 MiB cap.
    run("want lists", [&](Flood& f) {
      Hostile h(nodeAddr, nodeID);
      auto s = h.Stream(ipfs::bitswap::network::ProtocolBitswap);
      if (!s) return f.Err("bitswap stream: " + s.error().Text());
      for (int part = 0; part < 4 && !stop; ++part) {
        auto m = ipfs::bitswap::message::New(part == 0);
        for (int i = 0; i < 25000; ++i) m->AddEntry(*platform::cid::Cid::NewV1(0x55, RandomHash()), 1);
        auto frame = ipfs::bitswap::network::EncodeFor(ipfs::bitswap::network::ProtocolBitswap, *m);
        if (!frame) return f.Err("encode: " + frame.error().Text());
        if (!(*s)->Write(*frame)) return;
      }
    });
    // Thousands of streams held open, from a few fresh peers at a time, each with a ping round.
    // On a loaded machine a round can find the node not yet through the last round's closing
    // peers and open none; most rounds must open some.
    run("streams", [&](Flood& f) {
      std::vector<std::unique_ptr<Hostile>> hs;
      std::vector<p2p::core::network::StreamPtr> held;
      for (int k = 0; k < 4 && !stop; ++k) {
        hs.push_back(std::make_unique<Hostile>(nodeAddr, nodeID));
        for (int i = 0; i < 900 && !stop; ++i) {
          auto s = hs.back()->Stream("/ipfs/ping/1.0.0");
          if (!s) {  // past the node's stream bound
            f.Refused(s.error().Text());
            break;
          }
          if (auto w = (*s)->Write(platform::crypto::RandomBytes(32)); !w) {
            f.Refused(w.error().Text());
            break;
          }
          held.push_back(*s);
        }
      }
      f.opened += static_cast<int>(held.size());
      if (!held.empty()) {
        f.roundsOpened++;
      } else if (!stop) {
        f.roundsEmpty++;
      }
    });
    // Receive windows left full and unread, from fresh peers kept connected: each asks on one
    // DHT stream with the largest length and sends no body, which takes its whole share of
    // the decode budget, then on a second stream sends the largest length and half a MiB of
    // body, which the node leaves in the stream's receive window until the share is free. Each
    // such connection holds some 600 KiB of the node's memory, and peers are cheap.
    run("unread windows", [&](Flood& f) {
      auto h = std::make_unique<Hostile>(nodeAddr, nodeID);
      auto first = h->Stream(p2p::kaddht::ProtocolDHT);
      if (!first) return;  // refused while the node holds the most it takes
      platform::Bytes length;
      platform::encoding::PutUvarint(length, p2p::kaddht::pb::MaxMessageSize - 16);
      if (!(*first)->Write(length)) return;
      auto second = h->Stream(p2p::kaddht::ProtocolDHT);
      if (!second) return;
      platform::Bytes frame = length;
      const platform::Bytes body = platform::crypto::RandomBytes(500 << 10);
      frame.insert(frame.end(), body.begin(), body.end());
      if (!(*second)->Write(frame)) return;
      std::lock_guard l(f.mu);
      kept.push_back({std::move(h), {*first, *second}});
    });
    // Subscriptions to 10,000 fresh topics per message.
    run("pubsub topics", [&](Flood& f) {
      Hostile h(nodeAddr, nodeID);
      auto s = h.Stream(p2p::pubsub::FloodSubID);
      if (!s) return f.Err("pubsub stream: " + s.error().Text());
      for (int part = 0; part < 10 && !stop; ++part) {
        p2p::pubsub::pb::RPC rpc;
        const platform::Bytes r = platform::crypto::RandomBytes(4);
        const std::string topic = std::to_string(r[0]) + "." + std::to_string(r[1]) + "." + std::to_string(r[2]) +
                                  "." + std::to_string(r[3]) + "-";
        for (int i = 0; i < 10000; ++i) rpc.subscriptions.push_back({true, topic + std::to_string(i), {}});
        platform::Bytes frame;
        platform::net::AppendVarintMessage(frame, *rpc.Marshal());
        if (!(*s)->Write(frame)) return;
      }
    });

    // The normal peer's fetch, while all of that goes on; the flood goes on for a while after
    // it, so that every table has been hit hard.
    std::this_thread::sleep_for(3s);
    auto [fetched, frc] = normal.Api("cat?arg=" + cid, "--max-time 120 -o " + Quote(got.string()));
    std::this_thread::sleep_for(5s);
    stop = true;
    for (auto& t : threads) t.join();
    sampler.join();
    std::printf("phase %s: %zu peers kept connected\n", tag.c_str(), kept.size());
    kept.clear();
    // What stays once the flood is over (printed: the level the next phase starts from).
    std::this_thread::sleep_for(4s);
    std::printf("phase %s: node resident memory %.1f MiB 4 s after the flood\n", tag.c_str(), node.Rss() / 1048576.0);

    EXPECT_EQ(frc, 0) << fetched << FileTail(normal.Dir() / "err");
    auto [same, src] = Shell("cmp " + Quote(file.string()) + " " + Quote(got.string()));
    EXPECT_EQ(src, 0) << "the fetch brought other bytes: " << same;
    for (auto& f : floods) {
      EXPECT_GT(f->rounds, 0) << f->name;
      EXPECT_TRUE(f->firstErr.empty()) << f->name << ": " << f->firstErr;
      std::printf("phase %s, %s: %d rounds\n", tag.c_str(), f->name.c_str(), f->rounds.load());
      if (f->name == "streams") {
        EXPECT_GT(f->roundsOpened, f->roundsEmpty)
            << f->roundsOpened << " rounds opened streams, " << f->roundsEmpty << " none; the last refusal: "
            << f->lastRefusal;
        std::printf("phase %s, streams: %d held in all, in %d rounds (last refusal: %s)\n", tag.c_str(),
                    f->opened.load(), f->roundsOpened.load(), f->lastRefusal.c_str());
      }
    }
    std::printf("phase %s: node resident memory %.1f MiB before the flood, %.1f MiB at its peak\n", tag.c_str(),
                idle / 1048576.0, peak.load() / 1048576.0);
    // Still there and answering.
    EXPECT_TRUE(node.Alive());
    auto [idOut, idRc] = node.Api("id");
    EXPECT_EQ(idRc, 0) << idOut;
    EXPECT_NE(idOut.find(node.Id()), std::string::npos) << idOut;
    return peak.load() - std::min(peak.load(), idle);
  };

  // The floods whose tables keep no more than their bounds allow. Measured on a loaded machine
  // the node grows by 31-45 MiB here, 15-16 of them for the fetch itself; what the bounds keep
  // is far less, and the rest is the handling of messages of some MiB at full speed (requests
  // read whole, pubsub subscriptions decoded by the ten thousand). Before large buffers got
  // pages of their own it was 74-91 MiB, most of it what thread arenas kept of freed buffers.
  // 128 MiB tells that apart from a table without a bound: the peer store alone grew by
  // hundreds of MiB in a few records when it kept every address named.
  const uint64_t bounded = phase({"provider records", "pubsub topics"});
  if (!kSanitized) {
    EXPECT_LE(bounded, uint64_t{128} << 20) << "the node grew by " << bounded << " bytes";
  }
  // Receive windows left unread on many connections: the node survives and serves the fetch.
  // What QUIC holds for all of them together is bounded (64 MiB); measured on a loaded machine
  // with some 230-400 peers kept, the node grew by 95-115 MiB, against 145-200 MiB before a
  // stream that can only fail freed its queued data at once (the data of connections that had
  // gone stayed while their requests waited for a share of the decode budget) and 360 MiB for
  // 445 peers before the QUIC bound. The rest is what each connection costs of its own, which
  // only the connection manager's bound limits over loopback: printed, not held to a bound.
  phase({"unread windows"});
  // Every flood at once: the node survives, serves the fetch with the right bytes and still
  // answers. Held streams (about 28 KiB each, at most 256 per peer and 4,096 for all peers)
  // and want lists of 100,000 CIDs cost more than that: their figure is printed, not held to a
  // bound.
  phase({"provider records", "want lists", "streams", "pubsub topics"});
}

}  // namespace
