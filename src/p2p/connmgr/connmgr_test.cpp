// The basic connection manager: trimming the least-valued unprotected peers to the low mark,
// the grace period for new peers and new connections, the silence period, the trim its own
// thread runs after the high mark is crossed, and tags and protection.
#include "p2p/connmgr/connmgr.h"

#include <gtest/gtest.h>

#include <thread>

namespace p2p::connmgr {
namespace {

using namespace std::chrono_literals;
using core::peer::ID;

// Moves time by hand.
struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> ns = std::make_shared<std::atomic<int64_t>>(1'000'000'000'000);
  Options Opts(Clock::duration tick = 1h, Clock::duration silence = 0s) const {
    Options o;
    o.tick = tick;
    o.silencePeriod = silence;
    o.now = [ns = ns] { return Clock::time_point(std::chrono::nanoseconds(ns->load())); };
    return o;
  }
  void Advance(Clock::duration d) { *ns += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }
};

// The swarm's side: a connection that, once closed, tells the manager it is gone.
struct FakeConn final : core::network::Conn {
  FakeConn(ID p, int n, BasicConnMgr& cm) : peer(std::move(p)), n(n), cm(cm) {}
  platform::Result<void> Close() override {
    if (!closed.exchange(true)) cm.Notifee().Disconnected(Net(), *this);
    return {};
  }
  ID LocalPeer() const override { return {}; }
  ID RemotePeer() const override { return peer; }
  multiaddr::Multiaddr LocalMultiaddr() const override { return {}; }
  multiaddr::Multiaddr RemoteMultiaddr() const override {
    return multiaddr::StringCast("/ip4/10.0.0.1/tcp/" + std::to_string(1000 + n));
  }
  platform::concurrency::Task<platform::Result<core::network::StreamPtr>> AsyncNewStream() override {
    co_return platform::Err("no streams here");
  }
  platform::Result<core::network::StreamPtr> NewStream() override { return platform::Err("no streams here"); }
  std::vector<core::network::StreamPtr> GetStreams() override { return {}; }
  // The manager never looks at the network it is told about.
  static core::network::Network& Net() {
    static char placeholder;
    return *reinterpret_cast<core::network::Network*>(&placeholder);
  }

  ID peer;
  int n;
  BasicConnMgr& cm;
  std::atomic<bool> closed{false};
};

ID Peer(int i) { return ID::FromRaw("peer-" + std::to_string(i)); }

struct Fixture {
  explicit Fixture(int low, int high, Clock::duration grace, Options opts) : cm(low, high, grace, opts) {}
  std::shared_ptr<FakeConn> Connect(const ID& p) {
    auto c = std::make_shared<FakeConn>(p, int(conns.size()), cm);
    conns.push_back(c);
    cm.Notifee().Connected(FakeConn::Net(), *c);
    return c;
  }
  std::vector<int> Open() const {
    std::vector<int> out;
    for (const auto& c : conns)
      if (!c->closed) out.push_back(c->n);
    return out;
  }
  BasicConnMgr cm;
  std::vector<std::shared_ptr<FakeConn>> conns;
};

TEST(ConnMgr, TrimsLeastValuedUnprotectedPeersToTheLowMark) {
  FakeClock clock;
  Fixture f(3, 5, 20s, clock.Opts());
  for (int i = 0; i < 7; ++i) f.Connect(Peer(i));
  // Values: peer i is worth i, except peer 0 (worth least) is protected.
  for (int i = 0; i < 7; ++i) f.cm.TagPeer(Peer(i), "v", i);
  f.cm.Protect(Peer(0), "keep");
  clock.Advance(21s);
  f.cm.TrimOpenConns({});
  EXPECT_EQ(f.Open(), (std::vector<int>{0, 5, 6}));
  EXPECT_EQ(f.cm.ConnCount(), 3);
  // At or below the low mark nothing more is closed.
  f.cm.TrimOpenConns({});
  EXPECT_EQ(f.Open(), (std::vector<int>{0, 5, 6}));
}

TEST(ConnMgr, NeverClosesWithinTheGracePeriod) {
  FakeClock clock;
  Fixture f(1, 2, 20s, clock.Opts());
  f.Connect(Peer(1));
  f.Connect(Peer(2));
  f.Connect(Peer(3));
  clock.Advance(19s);
  f.cm.TrimOpenConns({});
  EXPECT_EQ(f.Open().size(), 3u);  // every peer is too new
  clock.Advance(2s);
  // Peer 1 gets a second connection now: the old peer's new connection stays.
  f.Connect(Peer(1));
  f.cm.TagPeer(Peer(1), "v", -1);  // least valued
  f.cm.TrimOpenConns({});
  // Four open, target 3 closes: peer 1's old connection, then peers 2 and 3.
  EXPECT_EQ(f.Open(), (std::vector<int>{3}));
  EXPECT_EQ(f.cm.ConnCount(), 1);
}

TEST(ConnMgr, SilencePeriodSpacesTrims) {
  FakeClock clock;
  Fixture f(1, 2, 0s, clock.Opts(1h, 10s));
  f.Connect(Peer(1));
  f.Connect(Peer(2));
  f.cm.TrimOpenConns({});
  EXPECT_EQ(f.Open().size(), 1u);
  f.Connect(Peer(3));
  f.Connect(Peer(4));
  f.cm.TrimOpenConns({});  // too soon after the last one
  EXPECT_EQ(f.Open().size(), 3u);
  clock.Advance(10s);
  f.cm.TrimOpenConns({});
  EXPECT_EQ(f.Open().size(), 1u);
}

TEST(ConnMgr, CrossingTheHighMarkWakesItsThreadToTrim) {
  FakeClock clock;
  Fixture f(2, 4, 0s, clock.Opts(/*tick=*/1h));
  for (int i = 0; i < 4; ++i) f.Connect(Peer(i));
  EXPECT_EQ(f.cm.ConnCount(), 4);  // at the high mark: nothing happens
  f.Connect(Peer(4));
  for (int i = 0; i < 3000 && f.cm.ConnCount() > 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f.cm.ConnCount(), 2);
  EXPECT_EQ(f.Open().size(), 2u);
  EXPECT_TRUE(f.cm.Close());
}

TEST(ConnMgr, TagsProtectionAndTagInfo) {
  FakeClock clock;
  Fixture f(0, 0, 0s, clock.Opts());
  f.cm.TagPeer(Peer(9), "ignored", 5);  // no connection: nothing is kept
  EXPECT_EQ(f.cm.GetTagInfo(Peer(9)).Value, 0);
  auto c = f.Connect(Peer(1));
  f.Connect(Peer(1));
  f.cm.TagPeer(Peer(1), "a", 5);
  f.cm.TagPeer(Peer(1), "b", 7);
  f.cm.TagPeer(Peer(1), "a", 2);  // replaces
  f.cm.UpsertTag(Peer(1), "b", [](int v) { return v * 10; });
  f.cm.UpsertTag(Peer(1), "c", [](int v) { return v + 1; });
  auto info = f.cm.GetTagInfo(Peer(1));
  EXPECT_EQ(info.Value, 2 + 70 + 1);
  EXPECT_EQ(info.Tags, (std::map<std::string, int>{{"a", 2}, {"b", 70}, {"c", 1}}));
  EXPECT_EQ(info.Conns.size(), 2u);
  EXPECT_TRUE(info.Conns.contains("/ip4/10.0.0.1/tcp/1000"));
  f.cm.UntagPeer(Peer(1), "b");
  EXPECT_EQ(f.cm.GetTagInfo(Peer(1)).Value, 3);
  // A repeated notification counts once; the peer's tags leave with its last connection.
  f.cm.Notifee().Connected(FakeConn::Net(), *c);
  EXPECT_EQ(f.cm.ConnCount(), 2);
  for (auto& x : f.conns) (void)x->Close();
  EXPECT_EQ(f.cm.ConnCount(), 0);
  EXPECT_EQ(f.cm.GetTagInfo(Peer(1)).Value, 0);
  // Marks of zero turn trimming off.
  for (int i = 0; i < 5; ++i) f.Connect(Peer(i));
  f.cm.TrimOpenConns({});
  EXPECT_EQ(f.cm.ConnCount(), 5);

  f.cm.Protect(Peer(1), "x");
  f.cm.Protect(Peer(1), "y");
  EXPECT_TRUE(f.cm.Unprotect(Peer(1), "x"));  // "y" still protects
  EXPECT_FALSE(f.cm.Unprotect(Peer(1), "y"));
  EXPECT_FALSE(f.cm.Unprotect(Peer(1), "y"));
}

}  // namespace
}  // namespace p2p::connmgr
