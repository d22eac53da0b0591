// Two basic hosts over real swarms on loopback TCP (ports chosen at run time): connecting,
// identify in both directions, protocol deltas, stream opening with and without a known
// protocol, inbound negotiation limits and DNS resolution bounds.
#include "p2p/host/basic/basic_host.h"

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <optional>
#include <thread>

#include "p2p/core/peerstore/peerstore.h"
#include "p2p/nat/testing.h"
#include "p2p/swarm/testing.h"
#include "platform/concurrency/executor.h"
#include "platform/log/core.h"
#include "platform/log/formats.h"
#include "platform/log/sink.h"
#include "multiaddr/net/ip.h"
#include "multiaddr/protocol.h"
#include "platform/testing/log_capture.h"

namespace p2p::host::basic {
namespace {

using platform::testing::LogCapture;

namespace cc = platform::concurrency;
namespace network = core::network;
namespace identify = protocol::identify;
using namespace std::chrono_literals;
using multiaddr::Multiaddr;

// Polls `cond` for up to 20 s.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}


struct TestHost {
  explicit TestHost(HostOpts opts = {}, platform::log::Logger log = {})
      : n(swarm::testing::MakeNode(swarm::testing::Security::Plaintext)) {
    h = *BasicHost::NewHost(cc::Background(), n.sw, std::move(opts), std::move(log));
  }
  ~TestHost() { (void)h->Close(); }
  core::peer::AddrInfo Info() const { return {n.id, n.sw->ListenAddresses()}; }
  std::vector<std::string> ProtocolsOf(const core::peer::ID& p) const { return *n.ps->GetProtocols(p); }
  bool Speaks(const core::peer::ID& p, const std::string& proto) const {
    auto ps = ProtocolsOf(p);
    return std::find(ps.begin(), ps.end(), proto) != ps.end();
  }
  std::string Meta(const core::peer::ID& p, const std::string& key) const {
    auto v = n.ps->Get(p, key);
    return v ? std::any_cast<std::string>(*v) : "<none>";
  }

  swarm::testing::Node n;
  std::shared_ptr<BasicHost> h;
};

HostOpts Agent(std::string ua) {
  HostOpts o;
  o.UserAgent = std::move(ua);
  o.EnablePing = true;
  return o;
}

// A host made under a context that has already ended (a node stopped while it was being built)
// closes itself at once: its teardown then meets a host that is whole.
TEST(BasicHostLife, AContextThatEndedBeforeTheHostWasMadeClosesAWholeHost) {
  for (int i = 0; i < 20; ++i) {
    auto n = swarm::testing::MakeNode(swarm::testing::Security::Plaintext);
    auto [ctx, cancel] = cc::WithCancel(cc::Background());
    cancel();
    HostOpts o = Agent("ended/0.1");
    auto h = BasicHost::NewHost(ctx, n.sw, std::move(o));
    ASSERT_TRUE(h.has_value());
    ASSERT_TRUE((*h)->Close().has_value());
  }
}


// Reads everything until the end of `s` (blocking).
std::string ReadAll(network::NetStream& s) {
  std::string out;
  uint8_t buf[256];
  for (;;) {
    auto r = s.Read(buf);
    if (!r) return out;
    out.append(reinterpret_cast<char*>(buf), *r);
  }
}

network::StreamHandler Echo() {
  return [](network::StreamPtr s) -> cc::Task<void> {
    uint8_t buf[256];
    for (;;) {
      auto op = s->AsyncRead(buf);
      auto n = co_await std::move(op);
      if (!n) break;
      auto w = s->AsyncWrite(platform::ByteView(buf, *n));
      if (!co_await std::move(w)) break;
    }
    (void)s->Close();
  };
}

TEST(BasicHost, ConnectIdentifiesBothSides) {
  TestHost a(Agent("agent-a/1")), b(Agent("agent-b/2"));
  b.h->SetStreamHandler("/echo/1.0.0", Echo());
  ASSERT_TRUE(cc::BlockOn(a.h->Connect(cc::Background(), b.Info())));
  // Connect returns after identify: what B told is already stored.
  for (const char* p : {identify::ID, identify::IDPush, identify::IDDelta, protocol::ping::ID, "/echo/1.0.0"}) {
    EXPECT_TRUE(a.Speaks(b.n.id, p)) << p;
  }
  EXPECT_EQ(a.Meta(b.n.id, "ProtocolVersion"), "ipfs/0.1.0");
  EXPECT_EQ(a.Meta(b.n.id, "AgentVersion"), "agent-b/2");
  ASSERT_NE(a.n.ps->PubKey(b.n.id), nullptr);
  EXPECT_TRUE(a.n.ps->PubKey(b.n.id)->Equals(*b.n.key->GetPublic()));
  auto addrs = a.n.ps->Addrs(b.n.id);
  EXPECT_TRUE(std::any_of(addrs.begin(), addrs.end(), [&](const Multiaddr& m) { return m == b.n.Addr(); }));
  // B identifies the inbound connection on its own.
  EXPECT_TRUE(Eventually([&] { return b.Meta(a.n.id, "AgentVersion") == "agent-a/1"; }));
  EXPECT_TRUE(b.Speaks(a.n.id, identify::ID));

  // A second Connect to a connected peer records the addresses given and dials nothing.
  auto extra = multiaddr::StringCast("/ip4/127.0.0.1/tcp/9");
  ASSERT_TRUE(cc::BlockOn(a.h->Connect(cc::Background(), {b.n.id, {extra}})));
  EXPECT_EQ(a.n.sw->ConnsToPeer(b.n.id).size(), 1u);
  addrs = a.n.ps->Addrs(b.n.id);
  EXPECT_TRUE(std::any_of(addrs.begin(), addrs.end(), [&](const Multiaddr& m) { return m == extra; }));
}

TEST(BasicHost, PingThroughTheHost) {
  TestHost a(Agent("a")), b(Agent("b"));
  ASSERT_TRUE(cc::BlockOn(a.h->Connect(cc::Background(), b.Info())));
  auto [ctx, cancel] = cc::WithCancel(cc::Background());
  auto results = cc::BlockOn(a.h->Pings()->Ping(ctx, b.n.id));
  for (int i = 0; i < 3; ++i) {
    auto [r, ok] = results.Recv();
    ASSERT_TRUE(ok);
    EXPECT_FALSE(r.Error.has_value()) << r.Error->Text();
    EXPECT_GT(r.RTT.count(), 0);
  }
  cancel();
  while (results.Recv().ok) {
  }
}

TEST(BasicHost, HandlersAddedOrRemovedLaterReachConnectedPeersByDelta) {
  TestHost a, b;
  auto sub = a.h->EventBus().Subscribe<core::event::EvtPeerProtocolsUpdated>(16);
  ASSERT_TRUE(cc::BlockOn(a.h->Connect(cc::Background(), b.Info())));
  ASSERT_FALSE(a.Speaks(b.n.id, "/late/1.0.0"));

  // The next update naming the late protocol. An update from the connection's own start (the
  // identify protocol the first stream negotiated) may still arrive after Connect returned.
  const std::vector<core::protocol::ID> late{"/late/1.0.0"};
  auto next = [&](bool added) {
    for (int i = 0; i < 16; ++i) {
      auto [evt, ok] = sub->Out().Recv();
      if (!ok) break;
      if ((added ? evt.Added : evt.Removed) == late) return std::optional(evt);
    }
    return std::optional<core::event::EvtPeerProtocolsUpdated>();
  };
  b.h->SetStreamHandler("/late/1.0.0", Echo());
  EXPECT_TRUE(Eventually([&] { return a.Speaks(b.n.id, "/late/1.0.0"); }));
  auto evt = next(true);
  ASSERT_TRUE(evt);
  EXPECT_EQ(evt->Peer, b.n.id);
  EXPECT_TRUE(evt->Removed.empty());
  EXPECT_EQ(a.n.sw->ConnsToPeer(b.n.id).size(), 1u);  // no new connection for it

  b.h->RemoveStreamHandler("/late/1.0.0");
  EXPECT_TRUE(Eventually([&] { return !a.Speaks(b.n.id, "/late/1.0.0"); }));
  auto evt2 = next(false);
  ASSERT_TRUE(evt2);
  EXPECT_EQ(evt2->Peer, b.n.id);
  EXPECT_TRUE(evt2->Added.empty());
}

TEST(BasicHost, NewStreamLazilyForAKnownProtocolElseBySelection) {
  TestHost a, b;
  b.h->SetStreamHandler("/echo/2.0.0", Echo());
  swarm::testing::Introduce(a.n, b.n);

  // Unknown protocols: selection in the caller's order; the chosen one is recorded.
  auto s = cc::BlockOn(a.h->NewStream(cc::Background(), b.n.id, {"/none/1.0.0", "/echo/2.0.0"}));
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ((*s)->Protocol(), "/echo/2.0.0");
  EXPECT_TRUE(Eventually([&] { return a.Speaks(b.n.id, "/echo/2.0.0"); }));
  ASSERT_TRUE((*s)->Write(platform::Bytes{'h', 'i'}));
  ASSERT_TRUE((*s)->Close());
  EXPECT_EQ(ReadAll(**s), "hi");

  // A known protocol: the stream comes back before any byte is exchanged, protocol set.
  auto l = cc::BlockOn(a.h->NewStream(cc::Background(), b.n.id, {"/echo/2.0.0"}));
  ASSERT_TRUE(l);
  EXPECT_EQ((*l)->Protocol(), "/echo/2.0.0");
  ASSERT_TRUE((*l)->Write(platform::Bytes{'o', 'k'}));
  ASSERT_TRUE((*l)->Close());
  EXPECT_EQ(ReadAll(**l), "ok");

  // A known protocol the peer refuses surfaces at the first read.
  ASSERT_TRUE(a.n.ps->AddProtocols(b.n.id, {"/gone/1.0.0"}));
  auto g = cc::BlockOn(a.h->NewStream(cc::Background(), b.n.id, {"/gone/1.0.0"}));
  ASSERT_TRUE(g);
  ASSERT_TRUE((*g)->Write(platform::Bytes{'x'}));
  uint8_t buf[4];
  auto r = (*g)->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "protocol not supported");

  struct Case {
    std::vector<core::protocol::ID> pids;
    std::string want;
  };
  for (const Case& c : {Case{{}, "no protocols specified"}, Case{{"/x/1", "/y/1"}, "protocol not supported"}}) {
    auto e = cc::BlockOn(a.h->NewStream(cc::Background(), b.n.id, c.pids));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Text(), c.want);
  }
}

// Held inbound streams are bounded per peer and across peers, peer IDs being free: a stream past
// either bound is reset and never served, streams within them go on, and one that ends makes
// room again.
TEST(BasicHost, HeldInboundStreamsAreBoundedPerPeerAndAcrossPeers) {
  HostOpts o;
  o.MaxInboundStreamsPerPeer = 4;
  o.MaxInboundStreams = 6;
  TestHost server(o), a, b, c;
  server.h->SetStreamHandler("/echo/1.0.0", Echo());
  for (TestHost* p : {&a, &b, &c}) ASSERT_TRUE(cc::BlockOn(p->h->Connect(cc::Background(), server.Info())));
  // Identify's own streams are done before counting.
  ASSERT_TRUE(Eventually([&] { return server.h->InboundStreams() == 0; }));
  // A stream that answers its byte is served; one that was reset is not.
  auto open = [&](TestHost& from) -> network::StreamPtr {
    auto s = cc::BlockOn(from.h->NewStream(cc::Background(), server.n.id, {"/echo/1.0.0"}));
    if (!s) return nullptr;
    (void)(*s)->SetReadDeadline(std::chrono::system_clock::now() + 20s);
    uint8_t got = 0;
    if (!(*s)->Write(platform::Bytes{0x42})) return nullptr;
    auto r = (*s)->Read(std::span<uint8_t>(&got, 1));
    if (!r || *r != 1 || got != 0x42) return nullptr;
    return *s;
  };
  std::vector<network::StreamPtr> heldA, heldB;
  for (int i = 0; i < 4; ++i) {
    heldA.push_back(open(a));
    ASSERT_TRUE(heldA.back()) << "stream " << i << " within the peer's bound";
  }
  EXPECT_FALSE(open(a)) << "a stream past the peer's bound was served";
  for (int i = 0; i < 2; ++i) {
    heldB.push_back(open(b));
    ASSERT_TRUE(heldB.back()) << "another peer's stream " << i << " within the bound of all";
  }
  EXPECT_EQ(server.h->InboundStreams(), 6u);
  EXPECT_FALSE(open(b)) << "a stream past the bound of all peers was served";
  EXPECT_FALSE(open(c)) << "a stream past the bound of all peers was served";
  // Held streams still answer.
  uint8_t got = 0;
  ASSERT_TRUE(heldA[0]->Write(platform::Bytes{0x07}));
  ASSERT_TRUE(heldA[0]->Read(std::span<uint8_t>(&got, 1)));
  EXPECT_EQ(got, 0x07);
  // One ends: room for another peer's.
  ASSERT_TRUE(heldA[1]->Close());
  EXPECT_EQ(ReadAll(*heldA[1]), "");
  ASSERT_TRUE(Eventually([&] { return server.h->InboundStreams() == 5; }));
  EXPECT_TRUE(open(c));
}

TEST(BasicHost, InboundNegotiationEndsOnSilenceOrEndOfStream) {
  LogCapture logs;
  HostOpts o;
  o.NegotiationTimeout = 300ms;
  TestHost a, b(o, logs.Logger());
  swarm::testing::Introduce(a.n, b.n);

  // A raw stream that proposes nothing: reset once the time-out passes.
  auto s = cc::BlockOn(a.n.sw->NewStream(cc::Background(), b.n.id));
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Write(platform::Bytes{0x13}));  // opens the stream on the wire
  uint8_t buf[64];
  platform::Result<size_t> r;
  do {
    r = (*s)->Read(buf);
  } while (r);
  EXPECT_NE(r.error().Text(), "EOF");
  EXPECT_TRUE(Eventually([&] { return logs.Has("protocol mux failed: "); }));

  // One that closes before choosing: "protocol EOF" with the peer, at debug level.
  auto s2 = cc::BlockOn(a.n.sw->NewStream(cc::Background(), b.n.id));
  ASSERT_TRUE(s2);
  ASSERT_TRUE((*s2)->Close());
  EXPECT_TRUE(Eventually([&] { return logs.Has("protocol EOF: " + a.n.id.String() + " (took "); }));
  EXPECT_TRUE(logs.Has("level=debug msg=\"protocol EOF: "));
}

// Writes one crafted identify message on a push stream from a to b.
void PushRaw(TestHost& a, TestHost& b, const platform::Bytes& payload) {
  auto s = cc::BlockOn(a.h->NewStream(cc::Background(), b.n.id, {identify::IDPush}));
  ASSERT_TRUE(s) << s.error().Text();
  platform::Bytes frame;
  platform::net::AppendVarintMessage(frame, payload);
  ASSERT_TRUE((*s)->Write(frame));
  (void)(*s)->Close();
  ReadAll(**s);
}

TEST(BasicHost, PushedMessagesAreBoundedAndForeignKeysRefused) {
  LogCapture logs;
  TestHost a, b({}, logs.Logger());
  ASSERT_TRUE(cc::BlockOn(a.h->Connect(cc::Background(), b.Info())));
  ASSERT_TRUE(Eventually([&] { return b.Speaks(a.n.id, identify::ID); }));

  // One protocol text padded to give a message of exactly `size` bytes.
  auto sized = [](size_t size, const std::string& marker) {
    identify::pb::Identify m;
    m.protocols.push_back(marker + std::string(size - 3 - marker.size(), 'x'));
    EXPECT_EQ(m.Size(), size);
    return m.Marshal();
  };
  PushRaw(a, b, sized(2049, "/too-big/"));
  EXPECT_TRUE(Eventually([&] { return logs.Has("error reading identify message: message too large"); }));
  EXPECT_TRUE(b.Speaks(a.n.id, identify::ID));  // nothing replaced

  PushRaw(a, b, sized(2048, "/fits/"));
  EXPECT_TRUE(Eventually([&] {
    auto ps = b.ProtocolsOf(a.n.id);
    return ps.size() == 1 && ps[0].starts_with("/fits/");
  }));

  // A key belonging to another peer is never stored.
  auto other = core::crypto::GenerateKeyPair(int(core::crypto::KeyType_Ed25519), 0)->second;
  identify::pb::Identify m;
  m.publicKey = *other->Bytes();
  PushRaw(a, b, m.Marshal());
  EXPECT_TRUE(Eventually([&] { return logs.Has("mismatch: "); }));
  EXPECT_TRUE(b.n.ps->PubKey(a.n.id)->Equals(*a.n.key->GetPublic()));
}

// Answers every name with an error and counts the look-ups.
struct CountingBackend final : multiaddr::madns::Backend {
  std::atomic<int> lookups{0};
  platform::Result<std::vector<multiaddr::madns::IPAddr>> LookupIPAddr(const cc::Context&,
                                                                       std::string_view) override {
    ++lookups;
    return platform::Err("no such host");
  }
  platform::Result<std::vector<std::string>> LookupTXT(const cc::Context&, std::string_view) override {
    ++lookups;
    return platform::Err("no such host");
  }
};

TEST(BasicHost, ConnectResolvesAtMost31DnsAddresses) {
  LogCapture logs;
  auto backend = std::make_shared<CountingBackend>();
  multiaddr::madns::Resolver resolver(backend);
  HostOpts o;
  o.MultiaddrResolver = &resolver;
  TestHost a(o, logs.Logger()), b;
  core::peer::AddrInfo pi{b.n.id, b.n.sw->ListenAddresses()};
  for (int i = 0; i < 40; ++i) pi.Addrs.push_back(multiaddr::StringCast("/dns4/h" + std::to_string(i) + ".invalid/tcp/1"));
  // The one real address still gets the connection.
  ASSERT_TRUE(cc::BlockOn(a.h->Connect(cc::Background(), pi)));
  EXPECT_EQ(backend->lookups.load(), 31);
  EXPECT_EQ(logs.Count("asked us to resolve too many addresses"), 9u);
  EXPECT_TRUE(logs.Has("peer " + b.n.id.String() + " asked us to resolve too many addresses: 32/32"));
  EXPECT_EQ(logs.Count("error resolving /dns4/"), 31u);
}

TEST(BasicHost, AddressesAndPushOnlyWhenChanged) {
  TestHost a, b;
  ASSERT_TRUE(cc::BlockOn(a.h->Connect(cc::Background(), b.Info())));
  auto all = a.h->AllAddrs();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all, dedupAddrs(all));
  EXPECT_TRUE(sameAddrs({}, {}));
  auto x = multiaddr::StringCast("/ip4/1.2.3.4/tcp/1"), y = multiaddr::StringCast("/ip4/1.2.3.4/tcp/2");
  EXPECT_TRUE(sameAddrs({x, y}, {y, x}));
  EXPECT_FALSE(sameAddrs({x, y}, {x}));
  EXPECT_FALSE(sameAddrs({x, x}, {x, y}) && sameAddrs({x, y}, {x, x}));
  EXPECT_EQ(dedupAddrs({x, y, x}), (std::vector<Multiaddr>{x, y}));
}

TEST(BasicHost, CloseEndsEverythingAndIsRepeatable) {
  auto a = std::make_unique<TestHost>(Agent("a"));
  TestHost b;
  ASSERT_TRUE(cc::BlockOn(a->h->Connect(cc::Background(), b.Info())));
  EXPECT_TRUE(a->h->Close());
  EXPECT_TRUE(a->h->Close());
  EXPECT_TRUE(Eventually([&] { return b.n.sw->ConnsToPeer(a->n.id).empty(); }));
  a.reset();
}

// A host dropped without a close is closed and freed where its last reference goes: idle, and
// while one of its stream handlers runs. Neither its own background task nor a handler keeps it
// alive; a handler that did would end with the last reference, and the host's close there would
// wait for that very handler for ever (a network thread stuck, and the process hung at exit).
TEST(BasicHost, AHostDroppedUnclosedIsClosedAndFreedEvenWhileAHandlerRuns) {
  TestHost b;
  {
    auto n = swarm::testing::MakeNode(swarm::testing::Security::Plaintext);
    auto a = *BasicHost::NewHost(cc::Background(), n.sw, {});
    ASSERT_TRUE(cc::BlockOn(a->Connect(cc::Background(), b.Info())));
    std::weak_ptr<BasicHost> wa = a;
    a.reset();
    EXPECT_TRUE(Eventually([&] { return wa.expired(); })) << "an idle host dropped unclosed is never freed";
    EXPECT_TRUE(Eventually([&] { return b.n.sw->ConnsToPeer(n.id).empty(); }));
  }
  auto n = swarm::testing::MakeNode(swarm::testing::Security::Plaintext);
  auto a = *BasicHost::NewHost(cc::Background(), n.sw, {});
  auto entered = std::make_shared<std::atomic<bool>>(false);
  a->SetStreamHandler("/hold/1.0.0", [entered](network::StreamPtr s) -> cc::Task<void> {
    entered->store(true);
    uint8_t buf[64];
    for (;;) {
      auto op = s->AsyncRead(buf);
      if (!co_await std::move(op)) break;
    }
    (void)s->Reset();
  });
  swarm::testing::Introduce(b.n, n);
  auto s = cc::BlockOn(b.h->NewStream(cc::Background(), n.id, {"/hold/1.0.0"}));
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE((*s)->Write(platform::Bytes{'x'}));
  ASSERT_TRUE(Eventually([&] { return entered->load(); }));
  std::weak_ptr<BasicHost> wa = a;
  a.reset();  // the handler still runs
  (void)(*s)->Reset();  // and now ends
  EXPECT_TRUE(Eventually([&] { return wa.expired(); })) << "a host dropped while its handler ran is never freed";
  EXPECT_TRUE(Eventually([&] { return b.n.sw->ConnsToPeer(n.id).empty(); }));
}

TEST(BasicHost, PortMappingsJoinTheAddressesAndGoWithTheHost) {
  nat::testing::NatPmpResponder gateway;
  if (!gateway.Start()) GTEST_SKIP() << "127.0.0.2:5351 is taken";
  nat::DiscoverOptions d;
  d.upnp = false;
  d.natpmpGateway = "127.0.0.2";
  d.timeout = 5s;
  HostOpts o;
  o.NATManager = [d](network::Network& n, const platform::log::Logger& log) { return NewNATManager(n, d, log); };
  auto node = swarm::testing::MakeNode(swarm::testing::Security::Plaintext, false);
  // The machine's interfaces as the host sees them: loopback and one LAN address.
  node.sw->SetInterfaceAddrsFunc([]() -> platform::Result<std::vector<Multiaddr>> {
    return std::vector<Multiaddr>{multiaddr::StringCast("/ip4/127.0.0.1"), multiaddr::StringCast("/ip4/192.168.7.20")};
  });
  auto h = *BasicHost::NewHost(cc::Background(), node.sw, o);
  ASSERT_NE(h->NATManager(), nullptr);
  h->NATManager()->Ready().Recv();
  ASSERT_NE(h->NATManager()->NAT(), nullptr);
  ASSERT_TRUE(node.sw->Listen({multiaddr::StringCast("/ip4/0.0.0.0/tcp/0")}));
  const std::string port = *node.sw->ListenAddresses().at(0).ValueForProtocol(multiaddr::P_TCP);
  const std::string external = "/ip4/198.51.100.4/tcp/" + std::to_string(std::stoi(port) + 1);
  EXPECT_TRUE(Eventually([&] {
    auto all = h->AllAddrs();
    return std::any_of(all.begin(), all.end(), [&](const Multiaddr& m) { return m.String() == external; });
  }));
  auto all = h->AllAddrs();
  EXPECT_EQ(all.size(), 3u);  // two interface addresses and the external one, once
  auto reqs = gateway.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.front(), "tcp/" + port + " 60");
  ASSERT_TRUE(h->Close());
  EXPECT_EQ(gateway.Requests().back(), "tcp/" + port + " 0");
}

TEST(BasicHost, AHostClosesWhileItsGatewaySearchGoesOn) {
  nat::testing::SilentGateway silent;
  if (!silent.Start("127.0.0.6")) GTEST_SKIP() << "127.0.0.6:5351 is taken";
  nat::DiscoverOptions d;
  d.upnp = false;
  d.natpmpGateway = "127.0.0.6";
  d.timeout = 8s;  // what the search alone would take
  HostOpts o;
  o.NATManager = [d](network::Network& n, const platform::log::Logger& log) { return NewNATManager(n, d, log); };
  auto node = swarm::testing::MakeNode(swarm::testing::Security::Plaintext, false);
  auto h = *BasicHost::NewHost(cc::Background(), node.sw, o);
  std::this_thread::sleep_for(200ms);  // the search is under way
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(h->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  EXPECT_EQ(h->NATManager()->NAT(), nullptr);
  EXPECT_FALSE(h->NATManager()->Ready().Recv().ok);  // closed: discovery ended
}

TEST(BasicHost, PushIdentifySendsOnlyChangedAddresses) {
  auto extra = std::make_shared<std::atomic<int>>(0);
  HostOpts o;
  o.AddrsFactory = [extra](std::vector<Multiaddr> as) {
    if (int n = extra->load()) as.push_back(multiaddr::StringCast("/ip4/1.2.3.4/tcp/" + std::to_string(n)));
    return as;
  };
  TestHost a(o), b;
  // B counts the pushes it receives and consumes them as identify does.
  std::atomic<int> pushes{0};
  auto* ids = &b.h->IDService();
  b.h->SetStreamHandler(identify::IDPush, [&pushes, ids](network::StreamPtr s) -> cc::Task<void> {
    auto op = ids->responseHandler(std::move(s));
    co_await std::move(op);
    ++pushes;
  });
  ASSERT_TRUE(cc::BlockOn(a.h->Connect(cc::Background(), b.Info())));
  a.h->PushIdentify();  // the first list counts as a change
  EXPECT_TRUE(Eventually([&] { return pushes.load() == 1; }));

  auto knows = [&](int port) {
    auto as = b.n.ps->Addrs(a.n.id);
    const std::string want = "/ip4/1.2.3.4/tcp/" + std::to_string(port);
    return std::any_of(as.begin(), as.end(), [&](const Multiaddr& m) { return m.String() == want; });
  };
  extra->store(7);
  a.h->PushIdentify();
  EXPECT_TRUE(Eventually([&] { return knows(7); }));
  a.h->PushIdentify();  // unchanged: nothing sent
  extra->store(8);
  a.h->PushIdentify();
  EXPECT_TRUE(Eventually([&] { return knows(8); }));
  EXPECT_EQ(pushes.load(), 3);
}

TEST(BasicHost, GlobalUnicastTable) {
  struct Case {
    const char* ip;
    bool want;
  };
  for (const Case& c : {Case{"192.168.1.2", true}, Case{"8.8.8.8", true}, Case{"10.0.0.1", true},
                        Case{"0.0.0.0", false}, Case{"127.0.0.1", false}, Case{"224.0.0.251", false},
                        Case{"169.254.3.4", false}, Case{"255.255.255.255", false}, Case{"2001:db8::1", true},
                        Case{"::", false}, Case{"::1", false}, Case{"fe80::1", false}, Case{"ff02::fb", false},
                        Case{"::ffff:127.0.0.1", false}}) {
    auto ip = multiaddr::net::ParseIP(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(IsGlobalUnicast(platform::ByteView(ip->data(), ip->size())), c.want) << c.ip;
  }
}

}  // namespace
}  // namespace p2p::host::basic
