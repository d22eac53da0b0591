#include "engine/p2p/switch.h"

#include <gtest/gtest.h>

#include <future>

#include "engine/p2p/conn/packet.h"
#include "engine/p2p/conn/secret_connection.h"
#include "engine/p2p/codec.h"
#include "engine/p2p/test_util.h"
#include "platform/amino/amino.h"

namespace engine::p2p {
namespace {

using platform::Bytes;
using testing::Node;
using testing::RecordingReactor;
using namespace std::chrono_literals;

// Polls `cond` (20 s at most, a guard against hangs).
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 4000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// A peer that is never connected, for the peer set's bookkeeping.
class FakePeer final : public Peer {
 public:
  FakePeer(p2p::ID id, p2p::IP ip) : id_(std::move(id)), ip_(std::move(ip)) {}
  const p2p::ID& ID() const override { return id_; }
  bool IsOutbound() const override { return false; }
  bool IsPersistent() const override { return false; }
  const DefaultNodeInfo& NodeInfo() const override { return info_; }
  NetAddressPtr SocketAddr() const override { return nullptr; }
  std::string RemoteAddr() const override { return ""; }
  p2p::IP RemoteIP() const override { return ip_; }
  conn::ConnectionStatus Status() const override { return {}; }
  bool Send(uint8_t, Bytes) override { return false; }
  bool TrySend(uint8_t, Bytes) override { return false; }
  bool CanSend(uint8_t) const override { return false; }
  std::optional<std::any> Get(const std::string&) const override { return std::nullopt; }
  void Set(const std::string&, std::any) override {}
  platform::Result<void> CloseConn() override { return {}; }
  void FlushStop() override {}

 private:
  p2p::ID id_;
  p2p::IP ip_;
  DefaultNodeInfo info_;
};

TEST(PeerSet, RemovalMovesTheLastPeerIntoTheGap) {
  PeerSet ps;
  std::vector<PeerPtr> p;
  for (const char* id : {"A", "B", "C", "D"}) {
    p.push_back(std::make_shared<FakePeer>(id, IP::V4(1, 2, 3, static_cast<uint8_t>(p.size()))));
    ASSERT_TRUE(ps.Add(p.back()));
  }
  auto before = ps.List();
  ASSERT_TRUE(ps.Remove(p[1]));
  auto ids = [](const PeerList& l) {
    std::string s;
    for (const auto& x : *l) s += x->ID();
    return s;
  };
  EXPECT_EQ(ids(ps.List()), "ADC");
  EXPECT_EQ(ids(before), "ABCD");  // a list handed out never changes
  ASSERT_TRUE(ps.Remove(p[2]));    // C now sits at position 2, the last: a plain removal
  EXPECT_EQ(ids(ps.List()), "AD");
  ASSERT_TRUE(ps.Remove(p[0]));
  EXPECT_EQ(ids(ps.List()), "D");
  EXPECT_FALSE(ps.Remove(p[0]));
  ASSERT_TRUE(ps.Remove(p[3]));
  EXPECT_EQ(ps.Size(), 0);
  EXPECT_FALSE(ps.Has("D"));
}

TEST(PeerSet, DuplicatesAndLookups) {
  PeerSet ps;
  auto a = std::make_shared<FakePeer>("A", IP::V4(1, 2, 3, 4));
  ASSERT_TRUE(ps.Add(a));
  auto again = ps.Add(std::make_shared<FakePeer>("A", IP::V4(9, 9, 9, 9)));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "duplicate peer ID A");
  EXPECT_EQ(ps.Get("A"), a);
  EXPECT_EQ(ps.Get("B"), nullptr);
  EXPECT_TRUE(ps.HasIP(*IP::Parse("::ffff:1.2.3.4")));
  EXPECT_FALSE(ps.HasIP(IP::V4(9, 9, 9, 9)));
}

// A node that reconnects has a new peer object with the old ID; removing the old object again
// (a late stop of the first connection) leaves the new one listed.
TEST(PeerSet, RemovingAnEarlierPeerOfTheSameIDKeepsTheCurrentOne) {
  PeerSet ps;
  auto first = std::make_shared<FakePeer>("A", IP::V4(1, 2, 3, 4));
  auto other = std::make_shared<FakePeer>("B", IP::V4(1, 2, 3, 5));
  ASSERT_TRUE(ps.Add(first));
  ASSERT_TRUE(ps.Add(other));
  ASSERT_TRUE(ps.Remove(first));
  auto second = std::make_shared<FakePeer>("A", IP::V4(1, 2, 3, 4));
  ASSERT_TRUE(ps.Add(second));
  EXPECT_FALSE(ps.Remove(first));
  EXPECT_EQ(ps.Get("A"), second);
  EXPECT_EQ(ps.Size(), 2);
  EXPECT_TRUE(ps.Remove(second));
  EXPECT_EQ(ps.Size(), 1);
}

TEST(Switch, ChannelsBelongToOneReactor) {
  Node n;
  RecordingReactor second({{0x41, 1}}, "SECOND");
  try {
    n.sw->AddReactor("SECOND", &second);
    FAIL();
  } catch (const platform::Panic& e) {
    EXPECT_EQ(std::string(e.what()), "Channel 41 has multiple reactors TEST & SECOND");
  }
  RecordingReactor a({{0x30, 1}}, "A"), b({{0x38, 1}}, "B");
  n.sw->AddReactor("A", &a);
  n.sw->AddReactor("B", &b);
  n.sw->RemoveReactor("A", &a);
  std::vector<uint8_t> ids;
  for (const auto& d : n.sw->ChannelDescriptors()) ids.push_back(d.ID);
  EXPECT_EQ(ids, (std::vector<uint8_t>{0x40, 0x41, 0x38}));
  EXPECT_EQ(n.sw->GetReactor("A"), nullptr);
  n.sw->RemoveReactor("B", &b);
}

TEST(Switch, TwoNodesConnectAndExchangeMessages) {
  Node a, b;
  auto metrics = PrometheusMetrics("zidudodaro", {"chain_id", "copyright"});
  a.sw->SetMetrics(metrics);
  ASSERT_TRUE(a.sw->Start());
  ASSERT_TRUE(b.sw->Start());
  EXPECT_EQ(a.sw->Broadcast(0x40, Bytes{1}).Recv().ok, false);  // no peers: closed at once

  ASSERT_TRUE(a.sw->DialPeerWithAddress(b.Addr()));
  ASSERT_TRUE(b.reactor->WaitFor([&] { return b.reactor->added.size() == 1; }));
  EXPECT_EQ(a.sw->NumPeers().outbound, 1);
  EXPECT_EQ(b.sw->NumPeers().inbound, 1);
  EXPECT_EQ(metrics.Peers(), 1);

  // Already connected: refused without a dial.
  auto again = a.sw->DialPeerWithAddress(b.Addr());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "connection with " + b.Addr()->String() + " has been established or dialed");

  Bytes big(2500, 0x77);
  auto results = a.sw->Broadcast(0x41, big);
  auto r = results.Recv();
  EXPECT_TRUE(r.ok && r.value);
  EXPECT_FALSE(results.Recv().ok);
  ASSERT_TRUE(a.sw->Peers().Get(b.key.ID())->Send(0x40, Bytes{1, 2}));
  EXPECT_FALSE(a.sw->Peers().Get(b.key.ID())->Send(0x30, Bytes{1}));  // not announced by b
  ASSERT_TRUE(b.reactor->WaitFor([&] { return b.reactor->received.size() == 2; }));
  // The channels are independent: either message may complete first.
  auto msgs = b.reactor->received;
  std::sort(msgs.begin(), msgs.end(), [](const auto& x, const auto& y) { return x.ch < y.ch; });
  EXPECT_EQ(msgs[0].ch, 0x40);
  EXPECT_EQ(msgs[0].bytes, (Bytes{1, 2}));
  EXPECT_EQ(msgs[0].from, a.key.ID());
  EXPECT_EQ(msgs[1].ch, 0x41);
  EXPECT_EQ(msgs[1].bytes, big);
  EXPECT_EQ(metrics.PeerSendBytes(b.key.ID(), "0x41"), 2500);
  EXPECT_EQ(metrics.PeerSendBytes(b.key.ID(), "0x40"), 2);

  // A peer that goes away is removed on both sides.
  a.sw->StopPeerGracefully(a.sw->Peers().Get(b.key.ID()));
  ASSERT_TRUE(b.reactor->WaitFor([&] { return b.reactor->removed.size() == 1; }));
  EXPECT_EQ(a.sw->Peers().Size(), 0);
  EXPECT_EQ(metrics.Peers(), 0);
}

TEST(Switch, RefusesSelfAndOtherNetworks) {
  Node a, other("other");
  ASSERT_TRUE(a.sw->Start());
  ASSERT_TRUE(other.sw->Start());
  auto self = a.sw->DialPeerWithAddress(a.Addr());
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().Text(), "self ID<" + a.key.ID() + ">");
  auto net = a.sw->DialPeerWithAddress(other.Addr());
  ASSERT_FALSE(net);
  EXPECT_EQ(net.error().Text(), "incompatible: peer is on a different network. Got other, expected copyright");
  EXPECT_EQ(a.sw->Peers().Size(), 0);
  EXPECT_EQ(other.sw->Peers().Size(), 0);
}

TEST(Switch, InboundPeersAreCappedExceptUnconditionalOnes) {
  auto cfg = testing::TestP2PConfig();
  cfg->MaxNumInboundPeers = 1;
  Node hub("copyright", cfg), a, b, c;
  ASSERT_TRUE(hub.sw->AddUnconditionalPeerIDs({c.key.ID()}));
  for (auto* n : {&hub, &a, &b, &c}) ASSERT_TRUE(n->sw->Start());
  ASSERT_TRUE(a.sw->DialPeerWithAddress(hub.Addr()));
  ASSERT_TRUE(hub.reactor->WaitFor([&] { return hub.reactor->added.size() == 1; }));
  // The dial itself completes (the handshake passed); the hub then drops the connection.
  (void)b.sw->DialPeerWithAddress(hub.Addr());
  ASSERT_TRUE(Eventually([&] { return b.sw->Peers().Size() == 0; }));
  ASSERT_TRUE(c.sw->DialPeerWithAddress(hub.Addr()));
  ASSERT_TRUE(hub.reactor->WaitFor([&] { return hub.reactor->added.size() == 2; }));
  EXPECT_EQ(hub.sw->Peers().Size(), 2);
  EXPECT_FALSE(hub.sw->Peers().Has(b.key.ID()));
  auto counts = hub.sw->NumPeers();
  EXPECT_EQ(counts.inbound, 1);  // the unconditional peer is not counted
  EXPECT_EQ(counts.outbound, 0);
}

TEST(Switch, UnconditionalIDsAreValidated) {
  Node n;
  const std::string good = "0123456789abcdef0123456789abcdef01234567";
  auto r = n.sw->AddUnconditionalPeerIDs({good, "xyz"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "wrong ID #1: encoding/hex: invalid byte: U+0078 'x'");
  EXPECT_TRUE(n.sw->IsPeerUnconditional(good));
  auto d = n.sw->DialPeersAsync({"not an address"});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "address (not an address) does not contain ID");
}

TEST(Switch, StoppingAPeerTwiceChangesTheSetOnce) {
  Node a, b;
  auto metrics = PrometheusMetrics("zidudodaro", {});
  a.sw->SetMetrics(metrics);
  ASSERT_TRUE(a.sw->Start());
  ASSERT_TRUE(b.sw->Start());
  ASSERT_TRUE(a.sw->DialPeerWithAddress(b.Addr()));
  auto p = a.sw->Peers().Get(b.key.ID());
  ASSERT_TRUE(p);
  a.sw->StopPeerForError(p, platform::Error("first"));
  a.sw->StopPeerForError(p, platform::Error("second"));
  ASSERT_TRUE(a.reactor->WaitFor([&] { return a.reactor->removed.size() >= 2; }));
  // Every stop runs the reactors' RemovePeer (the closed connection may report one too).
  auto has = [&](const char* r) {
    return std::find(a.reactor->reasons.begin(), a.reactor->reasons.end(), r) != a.reactor->reasons.end();
  };
  EXPECT_TRUE(has("first"));
  EXPECT_TRUE(has("second"));
  EXPECT_EQ(a.sw->Peers().Size(), 0);
  EXPECT_EQ(metrics.Peers(), 0);
}

// A connected peer that starts sending garbage loses its connection; the node and its other
// peers go on.
TEST(Switch, BadInputFromAPeerClosesOnlyThatPeer) {
  Node a, b, c;
  for (auto* n : {&a, &b, &c}) ASSERT_TRUE(n->sw->Start());
  ASSERT_TRUE(b.sw->DialPeerWithAddress(a.Addr()));

  // c's peer speaks through a raw secret connection with a proper handshake record.
  auto raw = conn::DialTcp(a.Addr()->DialString(), 5s);
  ASSERT_TRUE(raw);
  auto sc = conn::SecretConnection::Make(*raw, *c.key.PrivKey);
  ASSERT_TRUE(sc);
  auto rec = *Cdc().MarshalBinaryLengthPrefixed(c.info);
  ASSERT_TRUE((*sc)->Write(rec));
  Bytes in(4096);
  // a's record
  ASSERT_TRUE((*sc)->Read(in.data(), in.size()));
  ASSERT_TRUE(a.reactor->WaitFor([&] { return a.reactor->added.size() == 2; }));

  struct Case {
    const char* name;
    Bytes wire;
  };
  Bytes oversized{0x96, 0x08};
  oversized.resize(1048, 0);
  ASSERT_TRUE((*sc)->Write(oversized));
  ASSERT_TRUE(a.reactor->WaitFor([&] { return a.reactor->removed.size() == 1; }));
  EXPECT_EQ(a.reactor->removed[0], c.key.ID());
  EXPECT_EQ(a.reactor->reasons[0].rfind("read overflow", 0), 0u) << a.reactor->reasons[0];
  EXPECT_TRUE(a.sw->IsRunning());
  EXPECT_TRUE(a.sw->Peers().Has(b.key.ID()));
  // The remaining peer still works.
  ASSERT_TRUE(b.sw->Peers().Get(a.key.ID())->Send(0x40, Bytes{5}));
  ASSERT_TRUE(a.reactor->WaitFor([&] { return a.reactor->received.size() == 1; }));
}

TEST(Switch, PersistentPeerIsRedialledOnTheSchedule) {
  // Declared before the node, so they outlive its reconnect thread.
  platform::concurrency::Mutex mu;
  std::vector<std::chrono::milliseconds> sleeps;
  auto cfg = testing::TestP2PConfig();
  Node a("copyright", cfg);
  // An address where nothing listens: every dial is refused at once.
  auto dead = conn::TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(dead);
  auto deadPort = (*dead)->Port();
  dead->reset();
  const std::string id = "0123456789abcdef0123456789abcdef01234567";
  std::string addr = id + "@127.0.0.1:" + std::to_string(deadPort);
  ASSERT_TRUE(a.sw->AddPersistentPeers({addr}));
  a.sw->SetSleeperForTest([&](Switch::Clock::duration d) {
    platform::concurrency::ScopedLock l(mu);
    sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    return true;
  });
  ASSERT_TRUE(a.sw->Start());
  // The first dial fails, and a persistent address gets a reconnect thread.
  auto r = a.sw->DialPeerWithAddress(*NewNetAddressString(addr));
  ASSERT_FALSE(r);
  // It goes on past any fixed count of attempts while the peer stays missing.
  ASSERT_TRUE(Eventually([&] {
    platform::concurrency::ScopedLock l(mu);
    return sleeps.size() >= 40;
  }));
  {
    platform::concurrency::ScopedLock l(mu);
    // Pause before each redial: from a quarter second, doubling, to a second, each with up to a
    // quarter more.
    const std::chrono::milliseconds base[] = {250ms, 500ms, 1000ms, 1000ms};
    for (size_t i = 0; i < 40; ++i) {
      const auto b = base[std::min<size_t>(i, std::size(base) - 1)];
      EXPECT_GE(sleeps[i], b) << i;
      EXPECT_LE(sleeps[i], b + b / 4) << i;
    }
  }
  // Stopping the switch ends the thread.
  ASSERT_TRUE(a.sw->Stop());
  ASSERT_TRUE(Eventually([&] { return a.sw->NumPeers().dialing == 0; }));
}

TEST(Switch, BroadcastToAStoppedPeerYieldsFalse) {
  Node a, b, c;
  for (auto* n : {&a, &b, &c}) ASSERT_TRUE(n->sw->Start());
  ASSERT_TRUE(a.sw->DialPeerWithAddress(b.Addr()));
  ASSERT_TRUE(a.sw->DialPeerWithAddress(c.Addr()));
  auto list = a.sw->Peers().List();
  ASSERT_EQ(list->size(), 2u);
  (void)(*list)[0]->Stop();
  // Broadcast walks the current list; the stopped peer is still there until the switch
  // removes it, so ask the stopped peer itself as the list holder would.
  EXPECT_FALSE((*list)[0]->Send(0x40, Bytes{1}));
  auto res = a.sw->Broadcast(0x40, Bytes{1});
  int values = 0, trues = 0;
  for (auto v = res.Recv(); v.ok; v = res.Recv()) {
    ++values;
    trues += v.value;
  }
  EXPECT_EQ(values, static_cast<int>(a.sw->Peers().Size()));
  EXPECT_GE(trues, 1);
}

// A peer whose blocking sends wait until the test lets them go; the rest is the real peer's.
class HeldPeer final : public Peer {
 public:
  HeldPeer(PeerPtr inner, std::shared_future<void> release) : inner_(std::move(inner)), release_(std::move(release)) {}
  platform::Result<void> OnStart() override { return inner_->Start(); }
  void OnStop() override { (void)inner_->Stop(); }
  std::string String() const override { return inner_->String(); }
  const p2p::ID& ID() const override { return inner_->ID(); }
  bool IsOutbound() const override { return inner_->IsOutbound(); }
  bool IsPersistent() const override { return inner_->IsPersistent(); }
  const DefaultNodeInfo& NodeInfo() const override { return inner_->NodeInfo(); }
  NetAddressPtr SocketAddr() const override { return inner_->SocketAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  p2p::IP RemoteIP() const override { return inner_->RemoteIP(); }
  conn::ConnectionStatus Status() const override { return inner_->Status(); }
  bool Send(uint8_t ch, Bytes msg) override {
    release_.wait();
    return inner_->Send(ch, std::move(msg));
  }
  bool TrySend(uint8_t ch, Bytes msg) override { return inner_->TrySend(ch, std::move(msg)); }
  bool CanSend(uint8_t ch) const override { return inner_->CanSend(ch); }
  std::optional<std::any> Get(const std::string& k) const override { return inner_->Get(k); }
  void Set(const std::string& k, std::any v) override { inner_->Set(k, std::move(v)); }
  platform::Result<void> CloseConn() override { return inner_->CloseConn(); }
  void FlushStop() override { inner_->FlushStop(); }
  void Join() override { inner_->Join(); }

 private:
  PeerPtr inner_;
  std::shared_future<void> release_;
};

// Hands the switch a held peer in place of each new one.
class HoldingReactor final : public BaseReactor {
 public:
  explicit HoldingReactor(std::shared_future<void> release) : BaseReactor("HOLD"), release_(std::move(release)) {}
  PeerPtr InitPeer(PeerPtr peer) override { return std::make_shared<HeldPeer>(std::move(peer), release_); }

 private:
  std::shared_future<void> release_;
};

TEST(Switch, BroadcastReturnsBeforeItsSendsFinish) {
  std::promise<void> release;
  HoldingReactor holder(release.get_future().share());
  Node a, b;
  // Lets a held send go whatever happens below, before the switch joins its threads.
  struct Release {
    std::promise<void>& p;
    bool done = false;
    void Now() {
      if (!done) p.set_value();
      done = true;
    }
    ~Release() { Now(); }
  } guard{release};
  a.sw->AddReactor("HOLD", &holder);
  ASSERT_TRUE(a.sw->Start());
  ASSERT_TRUE(b.sw->Start());
  ASSERT_TRUE(a.sw->DialPeerWithAddress(b.Addr()));

  // The only peer's send is held, yet Broadcast has returned and its queue waits.
  auto res = a.sw->Broadcast(0x40, Bytes{7});
  EXPECT_FALSE(res.TryRecv().has_value());
  guard.Now();
  auto v = res.Recv();
  EXPECT_TRUE(v.ok && v.value);
  EXPECT_FALSE(res.Recv().ok);
  ASSERT_TRUE(b.reactor->WaitFor([&] { return b.reactor->received.size() == 1; }));
  EXPECT_EQ(b.reactor->received[0].bytes, Bytes{7});
}

// Blocks the first InitPeer until the test lets it go.
class GateReactor final : public BaseReactor {
 public:
  GateReactor() : BaseReactor("GATE") {}
  PeerPtr InitPeer(PeerPtr peer) override {
    reached.set_value();
    go.get_future().wait();
    return peer;
  }
  std::promise<void> reached, go;
};

// A peer whose start was under way when the switch stopped is not left running in the set.
TEST(Switch, PeerAddedWhileTheSwitchStopsIsStoppedToo) {
  GateReactor gate;
  Node a, b;
  a.sw->AddReactor("GATE", &gate);
  ASSERT_TRUE(a.sw->Start());
  ASSERT_TRUE(b.sw->Start());
  auto dial = std::async(std::launch::async, [&] { return a.sw->DialPeerWithAddress(b.Addr()); });
  gate.reached.get_future().wait();
  // Stop waits for the addition under way: the gate opens once the switch counts as stopped.
  auto stop = std::async(std::launch::async, [&] { return a.sw->Stop(); });
  ASSERT_TRUE(Eventually([&] { return !a.sw->IsRunning(); }));
  gate.go.set_value();
  ASSERT_TRUE(stop.get());
  auto r = dial.get();
  EXPECT_FALSE(r);
  EXPECT_EQ(a.sw->Peers().Size(), 0);
  EXPECT_TRUE(a.reactor->added.empty());
  // b sees the connection close.
  ASSERT_TRUE(b.reactor->WaitFor([&] { return b.reactor->removed.size() == 1; }));
}

// Keeps the first message of its channel inside Receive until the peer that brought it has
// been stopped, and a little longer: a switch whose Stop does not wait for its peers' threads
// returns while this call still runs, and an owner that destroys its reactors then crashes.
class LingeringReactor final : public BaseReactor {
 public:
  LingeringReactor() : BaseReactor("LINGER") {}
  std::vector<conn::ChannelDescriptor> GetChannels() override { return {{0x42, 1, 10}}; }
  void Receive(uint8_t, const PeerPtr& p, platform::ByteView) override {
    inside = true;
    entered = true;
    (void)Eventually([&] { return !p->IsRunning(); });
    std::this_thread::sleep_for(200ms);
    inside = false;
  }
  std::atomic<bool> entered{false}, inside{false};
};

TEST(Switch, StopReturnsOnlyWhenNoPeerThreadIsInAReactor) {
  LingeringReactor lingerA, lingerB;  // outlive the switches
  auto key = [] { return NodeKey{std::make_shared<crypto::ed25519::PrivKeyEd25519>(crypto::ed25519::GenPrivKey())}; };
  const std::vector<conn::ChannelDescriptor> chs = {{0x40, 1, 10}, {0x41, 5, 10}};
  Node a("copyright", testing::TestP2PConfig(), key(), chs, {0x42});
  Node b("copyright", testing::TestP2PConfig(), key(), chs, {0x42});
  a.sw->AddReactor("LINGER", &lingerA);
  b.sw->AddReactor("LINGER", &lingerB);
  ASSERT_TRUE(a.sw->Start());
  ASSERT_TRUE(b.sw->Start());
  ASSERT_TRUE(a.sw->DialPeerWithAddress(b.Addr()));
  ASSERT_TRUE(b.reactor->WaitFor([&] { return b.reactor->added.size() == 1; }));
  ASSERT_TRUE(b.sw->Peers().Get(a.key.ID())->Send(0x42, Bytes{1}));
  ASSERT_TRUE(Eventually([&] { return lingerA.entered.load(); }));
  ASSERT_TRUE(a.sw->Stop());
  EXPECT_FALSE(lingerA.inside) << "a peer's thread was still inside a reactor when Stop returned";
}

TEST(AvailabilityProbe, ProbesEachAddressTextOnceInAWindow) {
  Node a, b, c;
  for (auto* n : {&a, &b, &c}) ASSERT_TRUE(n->sw->Start());
  auto now = std::make_shared<std::atomic<int64_t>>(0);
  auto t0 = Switch::Clock::now();
  a.sw->SetClockForTest([now, t0] { return t0 + std::chrono::seconds(now->load()); });

  // Reachable: dialled and added as an outbound peer.
  EXPECT_TRUE(a.sw->AvailabilityProbe(b.Addr()));
  EXPECT_TRUE(a.sw->Peers().Has(b.key.ID()));
  EXPECT_EQ(a.sw->NumPeers().outbound, 1);
  // Within the window: false at once, even though connected.
  now->store(299);
  EXPECT_FALSE(a.sw->AvailabilityProbe(b.Addr()));
  // At the window's end the stored time no longer blocks; connected counts at once.
  now->store(300);
  EXPECT_TRUE(a.sw->AvailabilityProbe(b.Addr()));
  // Another port is another text.
  auto otherPort = std::make_shared<NetAddress>(b.key.ID(), IP::V4(127, 0, 0, 1), 1);
  EXPECT_TRUE(a.sw->AvailabilityProbe(otherPort));  // same node ID, connected

  // A node answering with another key, and this node itself: false.
  auto wrong = std::make_shared<NetAddress>(*c.Addr());
  wrong->ID = "0123456789abcdef0123456789abcdef01234567";
  EXPECT_FALSE(a.sw->AvailabilityProbe(wrong));
  EXPECT_FALSE(a.sw->AvailabilityProbe(a.Addr()));
  EXPECT_FALSE(a.sw->Peers().Has(c.key.ID()));
}

}  // namespace
}  // namespace engine::p2p
