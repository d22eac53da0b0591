#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "ipfs/core/bootstrap/bootstrap.h"

namespace ipfs::core::bootstrap {
namespace {

namespace peer = p2p::core::peer;
using namespace std::chrono_literals;

peer::ID PeerN(int i) {
  auto kp = p2p::core::crypto::GenerateKeyPairWithReader(1, 0, [i](std::span<uint8_t> out) {
    for (size_t j = 0; j < out.size(); ++j) out[j] = static_cast<uint8_t>(i * 31 + j);
    return platform::Result<void>{};
  });
  return peer::IDFromPublicKey(*kp.value().second).value();
}

peer::AddrInfo InfoN(int i) {
  return peer::AddrInfo{PeerN(i), {multiaddr::NewMultiaddr("/ip4/127.0.0.1/udp/" + std::to_string(4000 + i) + "/quic").value()}};
}

// A host whose connections and dial outcomes the test decides.
class FakeHost final : public Host {
 public:
  std::mutex mu;
  std::set<std::string> connected;  // peer id texts; guarded by mu
  std::set<std::string> failing;    // dials that fail; guarded by mu
  std::vector<std::string> dialled; // guarded by mu
  std::vector<std::string> stored;  // peers whose addresses went to the peer store
  bool hang = false;                // dials wait for their context

  peer::ID ID() const override { return PeerN(1000); }
  std::vector<peer::ID> ConnectedPeers() override {
    std::lock_guard l(mu);
    std::vector<peer::ID> out;
    for (const auto& c : connected) out.push_back(peer::Decode(c).value());
    return out;
  }
  bool IsConnected(const peer::ID& p) override {
    std::lock_guard l(mu);
    return connected.count(p.String()) != 0;
  }
  void AddPermanentAddrs(const peer::ID& p, const std::vector<multiaddr::Multiaddr>&) override {
    std::lock_guard l(mu);
    stored.push_back(p.String());
  }
  Result<void> Connect(const Context& ctx, const peer::AddrInfo& pi) override {
    if (hang) {
      ctx.Done().Recv();
      return platform::Err("context deadline exceeded");
    }
    std::lock_guard l(mu);
    dialled.push_back(pi.ID.String());
    if (failing.count(pi.ID.String())) return platform::Err("dial refused");
    connected.insert(pi.ID.String());
    return {};
  }
};

BootstrapConfig Cfg(std::vector<peer::AddrInfo> peers) {
  BootstrapConfig c = DefaultBootstrapConfig();
  c.BootstrapPeers = [peers] { return peers; };
  return c;
}

TEST(Bootstrap, Defaults) {
  auto c = DefaultBootstrapConfig();
  EXPECT_EQ(c.MinPeerThreshold, 4);
  EXPECT_EQ(c.Period, 30s);
  EXPECT_EQ(c.ConnectionTimeout, 10s);
  EXPECT_FALSE(c.BootstrapPeers);
}

TEST(Bootstrap, PassTable) {
  struct Case {
    std::string name;
    int connected;            // peers 100.. already connected
    std::vector<int> list;    // bootstrap peers
    std::vector<int> failing;
    size_t dials;             // how many dials the pass makes
    std::string err;          // empty: success
  };
  const Case cases[] = {
      {"enough peers", 4, {1, 2, 3}, {}, 0, ""},
      {"two short of five", 2, {1, 2, 3, 4, 5}, {}, 2, ""},
      {"one candidate for three wanted", 1, {1}, {}, 1, ""},
      {"empty list", 0, {}, {}, 0, "not enough bootstrap peers to bootstrap"},
      {"all connected already", 2, {100, 101}, {}, 0, "not enough bootstrap peers to bootstrap"},
      {"every dial fails", 0, {1, 2}, {1, 2}, 2, "failed to bootstrap. dial refused"},
      {"one dial succeeds", 0, {1, 2}, {1}, 2, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeHost h;
    for (int i = 0; i < tc.connected; ++i) h.connected.insert(PeerN(100 + i).String());
    for (int f : tc.failing) h.failing.insert(PeerN(f).String());
    std::vector<peer::AddrInfo> list;
    for (int i : tc.list) list.push_back(InfoN(i));
    auto r = bootstrapRound(platform::concurrency::Background(), h, Cfg(list));
    EXPECT_EQ(h.dialled.size(), tc.dials);
    // Never a peer that was connected before the pass.
    for (const auto& d : h.dialled) {
      for (int i = 0; i < tc.connected; ++i) EXPECT_NE(d, PeerN(100 + i).String());
    }
    EXPECT_EQ(h.stored.size(), tc.dials);
    if (tc.err.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), tc.err);
    }
  }
}

TEST(Bootstrap, RandomSubsetChoosesDistinctPeers) {
  std::vector<peer::AddrInfo> list;
  for (int i = 0; i < 5; ++i) list.push_back(InfoN(i));
  std::set<std::string> seenFirst;
  for (int round = 0; round < 50; ++round) {
    auto s = randomSubsetOfPeers(list, 2);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_NE(s[0].ID, s[1].ID);
    seenFirst.insert(s[0].ID.String());
  }
  EXPECT_GT(seenFirst.size(), 1u);  // not always the same choice
  EXPECT_EQ(randomSubsetOfPeers(list, 9).size(), 5u);
}

TEST(Bootstrap, DialsShareThePassTimeLimit) {
  FakeHost h;
  h.hang = true;
  auto cfg = Cfg({InfoN(1), InfoN(2)});
  cfg.ConnectionTimeout = 50ms;
  auto r = bootstrapRound(platform::concurrency::Background(), h, cfg);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text().rfind("failed to bootstrap. ", 0), 0u);
}

class FakeRouter final : public Router {
 public:
  std::atomic<int> calls{0};
  bool fail = false;
  Result<void> Bootstrap(const Context&) override {
    ++calls;
    if (fail) return platform::Err("routing table refused");
    return {};
  }
};

// The first pass has ended when Bootstrap returns; later passes come every period; closing
// the process ends them. A router failure closes the process and is returned.
TEST(Bootstrap, PeriodicProcess) {
  auto parent = platform::concurrency::Process::New();
  auto host = std::make_shared<FakeHost>();
  auto router = std::make_shared<FakeRouter>();
  auto cfg = Cfg({InfoN(1), InfoN(2), InfoN(3), InfoN(4), InfoN(5), InfoN(6)});
  cfg.MinPeerThreshold = 6;
  cfg.Period = 20ms;
  // Each pass connects only some: the failing ones keep later passes busy.
  for (int i = 1; i <= 3; ++i) host->failing.insert(PeerN(i).String());
  auto p = Bootstrap(parent, host, router, cfg);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  {
    std::lock_guard l(host->mu);
    EXPECT_FALSE(host->dialled.empty());  // the first pass is done
  }
  EXPECT_EQ(router->calls, 1);
  size_t dialled = 0;
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard l(host->mu);
      dialled = host->dialled.size();
    }
    if (dialled > 6) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GT(dialled, 6u);  // later passes dialled again
  ASSERT_TRUE((*p)->Close().has_value());
  ASSERT_TRUE(parent->Close().has_value());

  auto parent2 = platform::concurrency::Process::New();
  router->fail = true;
  auto bad = Bootstrap(parent2, std::make_shared<FakeHost>(), router, Cfg({}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "routing table refused");
  ASSERT_TRUE(parent2->Close().has_value());
}

}  // namespace
}  // namespace ipfs::core::bootstrap
