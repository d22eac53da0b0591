// The swarm over scripted transports: the transport registry and its choices, listening, the
// listen-address cache, dial errors and backoff, connection and stream bookkeeping and the
// order of notifications.
#include "p2p/swarm/swarm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "p2p/core/network/closure.h"
#include "p2p/peerstore/pstoremem/pstoremem.h"
#include "platform/concurrency/executor.h"

namespace p2p::swarm {
namespace {

using namespace std::chrono_literals;
using core::peer::ID;
using multiaddr::Multiaddr;
using MuxedStreamPtr = std::shared_ptr<core::transport::MuxedStream>;

template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 3000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

Multiaddr MA(std::string_view s) {
  auto m = multiaddr::NewMultiaddr(s);
  EXPECT_TRUE(m.has_value()) << s;
  return m ? *m : Multiaddr();
}

ID NewID() {
  auto key = core::crypto::GenerateKeyPair(int(core::crypto::KeyType_Ed25519), 0)->first;
  return *core::peer::IDFromPrivateKey(*key);
}

// A stream whose end of data the test decides.
class FakeStream final : public core::transport::MuxedStream {
 public:
  std::atomic<bool> eof{false};
  std::atomic<int> closes{0}, resets{0};
  Result<size_t> Read(std::span<uint8_t>) override {
    if (eof) return std::unexpected(network::ErrEOF());
    return platform::Err("nothing to read");
  }
  Task<Result<size_t>> AsyncRead(std::span<uint8_t> out) override { co_return Read(out); }
  Result<size_t> Write(platform::ByteView d) override { return d.size(); }
  Task<Result<size_t>> AsyncWrite(platform::ByteView d) override { co_return d.size(); }
  Result<void> Close() override {
    ++closes;
    return {};
  }
  Result<void> Reset() override {
    ++resets;
    return {};
  }
  Result<void> SetDeadline(core::transport::Deadline) override { return {}; }
  Result<void> SetReadDeadline(core::transport::Deadline) override { return {}; }
  core::transport::Deadline ReadDeadline() const override { return {}; }
  Result<void> SetWriteDeadline(core::transport::Deadline) override { return {}; }
};

class FakeTransport;

// A connection whose inbound streams the test pushes and whose closing it scripts.
class FakeConn final : public core::transport::CapableConn {
 public:
  FakeConn(core::transport::Transport& t, ID local, ID remote, Multiaddr raddr)
      : t_(t), local_(std::move(local)), remote_(std::move(remote)), raddr_(std::move(raddr)) {}
  Result<MuxedStreamPtr> AcceptStream() override { return cc::BlockOn(AsyncAcceptStream()); }
  Task<Result<MuxedStreamPtr>> AsyncAcceptStream() override {
    auto [s, ok] = co_await cc::AsyncRecv(inbound);
    if (!ok) co_return platform::Err("connection closed");
    co_return s;
  }
  Result<MuxedStreamPtr> OpenStream() override {
    if (IsClosed() || failOpen) return platform::Err("cannot open");
    auto s = std::make_shared<FakeStream>();
    opened.push_back(s);
    return MuxedStreamPtr(s);
  }
  Task<Result<MuxedStreamPtr>> AsyncOpenStream() override { co_return OpenStream(); }
  Result<void> Close() override {
    ++closes;
    if (!closed.exchange(true)) inbound.Close();
    if (closeErr) return platform::Err(*closeErr);
    return {};
  }
  bool IsClosed() const override { return closed || reportsClosed; }
  Multiaddr LocalMultiaddr() const override { return MA("/ip4/127.0.0.1/tcp/1"); }
  ID LocalPeer() const override { return local_; }
  core::crypto::PrivKeyPtr LocalPrivateKey() const override { return nullptr; }
  Multiaddr RemoteMultiaddr() const override { return raddr_; }
  ID RemotePeer() const override { return remote_; }
  core::crypto::PubKeyPtr RemotePublicKey() const override { return nullptr; }
  core::transport::Transport& Transport() const override { return t_; }

  cc::Chan<MuxedStreamPtr> inbound = cc::Chan<MuxedStreamPtr>::Make(16);
  std::atomic<bool> closed{false}, reportsClosed{false}, failOpen{false};
  std::atomic<int> closes{0};
  std::optional<std::string> closeErr;
  std::vector<std::shared_ptr<FakeStream>> opened;

 private:
  core::transport::Transport& t_;
  ID local_, remote_;
  Multiaddr raddr_;
};

// A listener whose accept fails when the test says so or when it is closed.
class FakeListener final : public core::transport::Listener {
 public:
  explicit FakeListener(multiaddr::Multiaddr a) : addr_(std::move(a)) {}
  Result<std::shared_ptr<core::transport::CapableConn>> Accept() override { return cc::BlockOn(AsyncAccept()); }
  Task<Result<std::shared_ptr<core::transport::CapableConn>>> AsyncAccept() override {
    auto [c, ok] = co_await cc::AsyncRecv(conns);
    if (!ok) co_return platform::Err("listener closed");
    co_return c;
  }
  std::string Addr() const override { return addr_.String(); }
  Result<void> Close() override {
    closed = true;
    Fail();
    return {};
  }
  // Makes the pending and every later Accept fail.
  void Fail() {
    if (!failed.exchange(true)) conns.Close();
  }
  multiaddr::Multiaddr Multiaddr() const override { return addr_; }
  cc::Chan<std::shared_ptr<core::transport::CapableConn>> conns =
      cc::Chan<std::shared_ptr<core::transport::CapableConn>>::Make(16);
  std::atomic<bool> closed{false}, failed{false};

 private:
  multiaddr::Multiaddr addr_;
};

// A transport for the codes it is given, with scripted dials and listens.
class FakeTransport final : public core::transport::Transport {
 public:
  using DialFn = std::function<Task<Result<std::shared_ptr<core::transport::CapableConn>>>(cc::Context, Multiaddr, ID)>;
  FakeTransport(std::vector<int> codes, bool proxy = false) : codes_(std::move(codes)), proxy_(proxy) {}
  bool CanDial(const Multiaddr&) const override { return true; }
  Result<std::shared_ptr<core::transport::CapableConn>> Dial(const cc::Context& ctx, const Multiaddr& a,
                                                             const ID& p) override {
    return cc::BlockOn(AsyncDial(ctx, a, p));
  }
  Task<Result<std::shared_ptr<core::transport::CapableConn>>> AsyncDial(cc::Context ctx, Multiaddr a, ID p) override {
    ++dials;
    if (!dialFn) co_return platform::Err("no dialer");
    auto op = dialFn(std::move(ctx), std::move(a), std::move(p));
    co_return co_await std::move(op);
  }
  Result<std::shared_ptr<core::transport::Listener>> Listen(const Multiaddr& a) override {
    if (a.String().find("/tcp/2") != std::string::npos) return platform::Err("bad port");
    auto l = std::make_shared<FakeListener>(a);
    listeners.push_back(l);
    return std::shared_ptr<core::transport::Listener>(l);
  }
  std::vector<int> Protocols() const override { return codes_; }
  bool Proxy() const override { return proxy_; }
  std::string TypeName() const override { return "*swarm.fakeTransport"; }
  std::string String() const override { return "FAKE"; }

  DialFn dialFn;
  std::atomic<int> dials{0};
  std::vector<std::shared_ptr<FakeListener>> listeners;

 private:
  std::vector<int> codes_;
  bool proxy_;
};

// Records every event, per connection and per stream, in order.
class Recorder final : public network::Notifiee {
 public:
  void Connected(network::Network&, network::Conn& c) override { add(&c, "connected"); }
  void Disconnected(network::Network&, network::Conn& c) override { add(&c, "disconnected"); }
  void OpenedStream(network::Network&, network::Stream& s) override { add(&s, "opened"); }
  void ClosedStream(network::Network&, network::Stream& s) override { add(&s, "closed"); }
  void Listen(network::Network&, const Multiaddr& a) override { add(nullptr, "listen " + a.String()); }
  void ListenClose(network::Network&, const Multiaddr& a) override { add(nullptr, "listenclose " + a.String()); }

  std::vector<std::string> of(const void* key) {
    cc::ScopedLock l(mu);
    return events[key];
  }
  int count(const std::string& what) {
    cc::ScopedLock l(mu);
    int n = 0;
    for (auto& [k, list] : events) n += int(std::count(list.begin(), list.end(), what));
    return n;
  }

 private:
  void add(const void* key, std::string what) {
    cc::ScopedLock l(mu);
    events[key].push_back(std::move(what));
  }
  cc::Mutex mu;
  std::map<const void*, std::vector<std::string>> events GUARDED_BY(mu);
};

struct Fixture {
  ID local = NewID();
  std::shared_ptr<peerstore::pstoremem::Peerstore> ps = std::make_shared<peerstore::pstoremem::Peerstore>();
  std::shared_ptr<Swarm> sw = Swarm::NewSwarm(cc::Background(), local, ps);
  Recorder rec;

  Fixture() {
    sw->Notify(&rec);
    // Tests do not depend on this machine's interfaces.
    sw->SetInterfaceAddrsFunc([] { return Result<std::vector<Multiaddr>>(std::vector<Multiaddr>{MA("/ip4/127.0.0.1")}); });
  }
  ~Fixture() { sw->Close(); }

  std::shared_ptr<FakeConn> newConn(FakeTransport& t, const ID& remote, std::string_view addr = "/ip4/10.0.0.9/tcp/7") {
    return std::make_shared<FakeConn>(t, local, remote, MA(addr));
  }
  std::shared_ptr<Conn> add(std::shared_ptr<FakeConn> c, network::Direction d = network::DirOutbound) {
    auto r = cc::BlockOn(sw->addConn(c, d));
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? *r : nullptr;
  }
  Result<network::ConnPtr> dialPeer(const ID& p) { return cc::BlockOn(sw->DialPeer(cc::Background(), p)); }
};

TEST(SwarmTransports, RegistryIsAllOrNothingAndPrintsOneLinePerCode) {
  Fixture f;
  struct Case {
    std::vector<int> codes;
    std::string err;     // "" for success
    std::string stdout_;
  };
  const Case cases[] = {
      {{multiaddr::P_TCP}, "", "add transport protocol: tcp\n"},
      {{multiaddr::P_TCP, multiaddr::P_QUIC}, "transports already registered for protocol(s): tcp", ""},
      // Nothing of the refused one was filed: quic is still free.
      {{multiaddr::P_QUIC}, "", "add transport protocol: quic\n"},
      {{multiaddr::P_TCP, multiaddr::P_QUIC}, "transports already registered for protocol(s): tcp, quic", ""},
      {{}, "useless transport handles no protocols: *swarm.fakeTransport", ""},
      {{9999}, "", "add transport protocol: \n"},
      {{9999}, "transports already registered for protocol(s): unknown (9999)", ""},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    auto r = f.sw->AddTransport(std::make_shared<FakeTransport>(c.codes));
    std::string out = ::testing::internal::GetCapturedStdout();
    if (c.err.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.err);
    }
    EXPECT_EQ(out, c.stdout_);
  }
}

TEST(SwarmTransports, FirstProxyDialsLastProxyListens) {
  Fixture f;
  EXPECT_EQ(f.sw->TransportForDialing(MA("/ip4/1.2.3.4/tcp/1")), nullptr);  // empty registry
  auto quic = std::make_shared<FakeTransport>(std::vector<int>{multiaddr::P_QUIC});
  auto circuit = std::make_shared<FakeTransport>(std::vector<int>{multiaddr::P_CIRCUIT}, true);
  auto through = std::make_shared<FakeTransport>(std::vector<int>{294}, true);
  ASSERT_TRUE(f.sw->AddTransport(quic));
  ASSERT_TRUE(f.sw->AddTransport(circuit));
  ASSERT_TRUE(f.sw->AddTransport(through));
  const std::string pid = NewID().String();
  struct Case {
    std::string addr;
    FakeTransport* dial;
    FakeTransport* listen;
  };
  const Case cases[] = {
      {"/ip4/1.2.3.4/udp/1/quic", quic.get(), quic.get()},
      {"/ip4/1.2.3.4/udp/1/quic/p2p/" + pid + "/p2p-through", through.get(), through.get()},
      {"/p2p-through", through.get(), through.get()},
      {"/ip4/1.2.3.4/udp/1/quic/p2p-circuit/p2p-through", circuit.get(), through.get()},
      {"/ip4/1.2.3.4/udp/1/quic/p2p-through/p2p-circuit", through.get(), circuit.get()},
      {"/p2p-circuit/ip4/1.2.3.4/udp/1/quic", circuit.get(), circuit.get()},
      {"/ip4/1.2.3.4/tcp/1", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.sw->TransportForDialing(MA(c.addr)).get(), c.dial) << c.addr;
    EXPECT_EQ(f.sw->TransportForListening(MA(c.addr)).get(), c.listen) << c.addr;
  }
  auto r = f.sw->AddListenAddr(MA("/ip4/1.2.3.4/tcp/1"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrNoTransport()));
}

TEST(SwarmListen, PartialFailureRulesAndEvents) {
  Fixture f;
  auto tcp = std::make_shared<FakeTransport>(std::vector<int>{multiaddr::P_TCP});
  ASSERT_TRUE(f.sw->AddTransport(tcp));
  EXPECT_TRUE(f.sw->Listen({}).has_value());
  EXPECT_TRUE(f.sw->ListenAddresses().empty());

  auto all = f.sw->Listen({MA("/ip4/127.0.0.1/tcp/2"), MA("/ip4/127.0.0.1/udp/2"), MA("/ip4/127.0.0.2/tcp/2")});
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().Text(), "failed to listen on any addresses: [bad port no transport for protocol bad port]");

  ASSERT_TRUE(f.sw->Listen({MA("/ip4/127.0.0.1/tcp/2"), MA("/ip4/127.0.0.1/tcp/1")}).has_value());
  ASSERT_EQ(f.sw->ListenAddresses().size(), 1u);
  EXPECT_EQ(f.sw->ListenAddresses()[0].String(), "/ip4/127.0.0.1/tcp/1");
  // The Listen event was delivered before Listen returned.
  EXPECT_EQ(f.rec.of(nullptr), std::vector<std::string>{"listen /ip4/127.0.0.1/tcp/1"});
}

TEST(SwarmListen, AFailingListenerIsDroppedAndItsClosingAnnounced) {
  Fixture f;
  auto tcp = std::make_shared<FakeTransport>(std::vector<int>{multiaddr::P_TCP});
  ASSERT_TRUE(f.sw->AddTransport(tcp));
  ASSERT_TRUE(f.sw->Listen({MA("/ip4/127.0.0.1/tcp/1"), MA("/ip4/127.0.0.1/tcp/3")}).has_value());
  // The accept of the first fails while the swarm is open.
  tcp->listeners[0]->Fail();
  ASSERT_TRUE(Eventually([&] { return f.sw->ListenAddresses().size() == 1; }));
  ASSERT_TRUE(Eventually([&] { return f.rec.count("listenclose /ip4/127.0.0.1/tcp/1") == 1; }));
  EXPECT_TRUE(tcp->listeners[0]->closed);
  // Closing the swarm closes the other, and that is announced as well before Close returns.
  f.sw->Close();
  EXPECT_EQ(f.rec.count("listenclose /ip4/127.0.0.1/tcp/3"), 1);
  EXPECT_TRUE(f.sw->ListenAddresses().empty());
  EXPECT_FALSE(f.sw->AddListenAddr(MA("/ip4/127.0.0.1/tcp/4")).has_value());
}

TEST(SwarmListen, InterfaceAddressesExpandAndAreCached) {
  Fixture f;
  auto tcp = std::make_shared<FakeTransport>(std::vector<int>{multiaddr::P_TCP});
  ASSERT_TRUE(f.sw->AddTransport(tcp));
  std::atomic<int> reads{0};
  f.sw->SetInterfaceAddrsFunc([&] {
    ++reads;
    return Result<std::vector<Multiaddr>>(std::vector<Multiaddr>{
        MA("/ip4/127.0.0.1"), MA("/ip4/192.168.1.5"), MA("/ip6/::1"), MA("/ip6/fe80::1")});
  });
  // No listener: nothing to expand.
  EXPECT_FALSE(f.sw->InterfaceListenAddresses().has_value());

  ASSERT_TRUE(f.sw->Listen({MA("/ip4/0.0.0.0/tcp/1"), MA("/ip6/::/tcp/1"), MA("/ip4/1.2.3.4/tcp/1")}).has_value());
  auto got = f.sw->InterfaceListenAddresses();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  std::set<std::string> texts;
  for (auto& a : *got) texts.insert(a.String());
  EXPECT_EQ(texts, (std::set<std::string>{"/ip4/127.0.0.1/tcp/1", "/ip4/192.168.1.5/tcp/1", "/ip6/::1/tcp/1",
                                          "/ip4/1.2.3.4/tcp/1"}));
  int before = reads;
  ASSERT_TRUE(f.sw->InterfaceListenAddresses().has_value());
  EXPECT_EQ(reads, before);  // cached
  ASSERT_TRUE(f.sw->AddListenAddr(MA("/ip4/0.0.0.0/tcp/5")));
  auto again = f.sw->InterfaceListenAddresses();
  EXPECT_EQ(reads, before + 1);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->size(), 6u);
}

// A dial function that fails every address with its own text.
Task<Result<std::shared_ptr<core::transport::CapableConn>>> FailDial(cc::Context, Multiaddr a, ID) {
  co_return platform::Err("refused " + a.String());
}

TEST(SwarmDial, TwentyFailingAddressesListSixteenAndBackOff) {
  Fixture f;
  auto tcp = std::make_shared<FakeTransport>(std::vector<int>{multiaddr::P_TCP});
  tcp->dialFn = FailDial;
  ASSERT_TRUE(f.sw->AddTransport(tcp));
  ID p = NewID();
  for (int i = 1; i <= 20; ++i) f.ps->AddAddr(p, MA("/ip4/1.2.3." + std::to_string(i) + "/tcp/1"), core::peerstore::PermanentAddrTTL);
  auto r = f.dialPeer(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrAllDialsFailed()));
  std::string text = r.error().Text();
  std::vector<std::string> lines;
  for (size_t at = 0;;) {
    size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl == std::string::npos ? nl : nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 18u) << text;
  EXPECT_EQ(lines[0], "failed to dial " + p.String() + ": all dials failed");
  for (int i = 1; i <= 16; ++i) EXPECT_EQ(lines[i].rfind("  * [/ip4/1.2.3.", 0), 0u) << lines[i];
  EXPECT_NE(lines[1].find("] refused /ip4/1.2.3."), std::string::npos) << lines[1];
  EXPECT_EQ(lines[17], "    ... skipping 4 errors ...");
  EXPECT_EQ(tcp->dials, 20);
  // Backed off: no new dial.
  auto again = f.dialPeer(p);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "dial backoff");
  EXPECT_EQ(tcp->dials, 20);
}

TEST(SwarmDial, RefusalsBeforeAnyAddressIsDialled) {
  Fixture f;
  auto quic = std::make_shared<FakeTransport>(std::vector<int>{multiaddr::P_QUIC});
  auto tcp = std::make_shared<FakeTransport>(std::vector<int>{multiaddr::P_TCP});
  quic->dialFn = FailDial;
  ASSERT_TRUE(f.sw->AddTransport(quic));
  ID noAddrs = NewID(), tcpOnly = NewID(), ownAddr = NewID(), ownQuic = NewID();
  f.ps->AddAddr(tcpOnly, MA("/ip4/1.2.3.4/tcp/1"), core::peerstore::PermanentAddrTTL);
  ASSERT_TRUE(f.sw->AddTransport(std::make_shared<FakeTransport>(std::vector<int>{multiaddr::P_DCCP})));
  // An own listen address of two components is never dialled; a three-component one is.
  ASSERT_TRUE(f.sw->Listen({MA("/ip4/127.0.0.1/dccp/5555"), MA("/ip4/127.0.0.1/udp/5555/quic")}));
  f.ps->AddAddr(ownAddr, MA("/ip4/127.0.0.1/dccp/5555"), core::peerstore::PermanentAddrTTL);
  f.ps->AddAddr(ownQuic, MA("/ip4/127.0.0.1/udp/5555/quic"), core::peerstore::PermanentAddrTTL);
  struct Case {
    std::string name;
    ID peer;
    std::string text;
    const platform::Error* is;
    bool backoff;
  };
  const Case cases[] = {
      {"empty", ID(), "empty peer ID", nullptr, false},
      {"self", f.local, "dial to self attempted", &ErrDialToSelf(), false},
      {"no addresses", noAddrs, "failed to dial " + noAddrs.String() + ": no addresses", &ErrNoAddresses(), true},
      {"no tcp transport", tcpOnly, "failed to dial " + tcpOnly.String() + ": no good addresses",
       &ErrNoGoodAddresses(), true},
      {"own address", ownAddr, "failed to dial " + ownAddr.String() + ": no good addresses", &ErrNoGoodAddresses(),
       true},
      {"own quic address", ownQuic,
       "failed to dial " + ownQuic.String() + ": all dials failed\n  * [/ip4/127.0.0.1/udp/5555/quic] refused "
       "/ip4/127.0.0.1/udp/5555/quic",
       &ErrAllDialsFailed(), true},
  };
  for (const auto& c : cases) {
    auto r = f.dialPeer(c.peer);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.text) << c.name;
    if (c.is) {
      EXPECT_TRUE(r.error().Is(*c.is)) << c.name;
    }
    if (!c.peer.empty()) {
      EXPECT_EQ(f.sw->Backoff().Backoff(c.peer), c.backoff) << c.name;
    }
    if (c.backoff) {
      auto again = f.dialPeer(c.peer);
      ASSERT_FALSE(again.has_value());
      EXPECT_TRUE(again.error().Is(ErrDialBackoff())) << c.name;
    }
  }
  EXPECT_EQ(tcp->dials, 0);
}

TEST(SwarmDial, TransportReachingAnotherPeerCostsOneAddress) {
  Fixture f;
  auto tcp = std::make_shared<FakeTransport>(std::vector<int>{multiaddr::P_TCP});
  ID want = NewID(), other = NewID();
  std::vector<std::shared_ptr<FakeConn>> made;
  cc::Mutex mu;
  std::atomic<int> dialling{0};
  tcp->dialFn = [&](cc::Context, Multiaddr a, ID) -> Task<Result<std::shared_ptr<core::transport::CapableConn>>> {
    ++dialling;
    // The first address reaches someone else, the second the wanted peer.
    auto c = f.newConn(*tcp, a.String().find("1.1.1.1") != std::string::npos ? other : want, a.String());
    {
      cc::ScopedLock l(mu);
      made.push_back(c);
    }
    --dialling;
    co_return std::shared_ptr<core::transport::CapableConn>(c);
  };
  ASSERT_TRUE(f.sw->AddTransport(tcp));
  f.ps->AddAddr(want, MA("/ip4/1.1.1.1/tcp/1"), core::peerstore::PermanentAddrTTL);
  auto r = f.dialPeer(want);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "failed to dial " + want.String() + ": all dials failed\n  * [/ip4/1.1.1.1/tcp/1] BUG in transport "
                              "*swarm.fakeTransport: tried to dial " + want.String() + ", dialed " + other.String());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(made[0]->closed);
  EXPECT_TRUE(f.sw->Conns().empty());
  // Once the backoff is cleared, the right address connects.
  f.sw->Backoff().Clear(want);
  f.ps->AddAddr(want, MA("/ip4/2.2.2.2/tcp/1"), core::peerstore::PermanentAddrTTL);
  auto ok = f.dialPeer(want);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ((*ok)->RemotePeer(), want);
  EXPECT_EQ((*ok)->RemoteMultiaddr().String(), "/ip4/2.2.2.2/tcp/1");
  // The other address's dial may still be running beside the one that won; it reads the IDs
  // above, so they stay until it is done.
  for (int i = 0; i < 2000 && dialling.load() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(dialling.load(), 0);
}

TEST(SwarmDial, FirstConnectionWinsAndLaterOnesAreClosed) {
  Fixture f;
  auto tcp = std::make_shared<FakeTransport>(std::vector<int>{multiaddr::P_TCP});
  ID p = NewID();
  std::vector<std::shared_ptr<FakeConn>> losers;
  cc::Mutex mu;
  cc::Chan<cc::Empty> winnerTaken = cc::Chan<cc::Empty>::Make(0);
  cc::Chan<cc::Empty> started = cc::Chan<cc::Empty>::Make(4);
  tcp->dialFn = [&](cc::Context ctx, Multiaddr a, ID) -> Task<Result<std::shared_ptr<core::transport::CapableConn>>> {
    auto c = f.newConn(*tcp, p, a.String());
    if (a.String().find("1.1.1.3") != std::string::npos) {
      // The winner answers once every other dial is under way.
      for (int i = 0; i < 4; ++i) co_await cc::AsyncRecv(started);
    } else {
      // The others connect only after the winner was taken.
      co_await cc::AsyncSend(started, cc::Empty{});
      co_await cc::AsyncRecv(winnerTaken);
      cc::ScopedLock l(mu);
      losers.push_back(c);
    }
    co_return std::shared_ptr<core::transport::CapableConn>(c);
  };
  ASSERT_TRUE(f.sw->AddTransport(tcp));
  for (int i = 1; i <= 5; ++i) f.ps->AddAddr(p, MA("/ip4/1.1.1." + std::to_string(i) + "/tcp/1"), core::peerstore::PermanentAddrTTL);
  auto r = f.dialPeer(p);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ((*r)->RemoteMultiaddr().String(), "/ip4/1.1.1.3/tcp/1");
  winnerTaken.Close();
  ASSERT_TRUE(Eventually([&] {
    cc::ScopedLock l(mu);
    return losers.size() == 4;
  }));
  ASSERT_TRUE(Eventually([&] {
    cc::ScopedLock l(mu);
    return std::all_of(losers.begin(), losers.end(), [](auto& c) { return c->closed.load(); });
  }));
  EXPECT_EQ(f.sw->ConnsToPeer(p).size(), 1u);
  // Connected now: a second dial returns it without the transport.
  auto again = f.dialPeer(p);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->get(), r->get());
  EXPECT_EQ(tcp->dials, 5);
}

TEST(SwarmConns, RegistrationRefusalsAndListings) {
  Fixture f;
  FakeTransport t({multiaddr::P_TCP});
  ID p = NewID();
  ASSERT_TRUE(f.sw->AddAddrFilter("/ip4/10.1.0.0/ipcidr/16"));
  EXPECT_FALSE(f.sw->AddAddrFilter("/ip4/10.1.0.0").has_value());
  auto blocked = f.newConn(t, p, "/ip4/10.1.2.3/tcp/1");
  auto r = cc::BlockOn(f.sw->addConn(blocked, network::DirInbound));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrAddrFiltered()));
  EXPECT_TRUE(blocked->closed);

  auto c1 = f.add(f.newConn(t, p, "/ip4/10.0.0.1/tcp/1"));
  auto c2 = f.add(f.newConn(t, p, "/ip4/10.0.0.2/tcp/1"), network::DirInbound);
  auto c3 = f.add(f.newConn(t, p, "/ip4/10.0.0.3/tcp/1"));
  EXPECT_EQ(c2->Stat().Direction, network::DirInbound);
  EXPECT_EQ(c1->String(), "<swarm.Conn[*swarm.fakeTransport] /ip4/127.0.0.1/tcp/1 (" + f.local.String() +
                              ") <-> /ip4/10.0.0.1/tcp/1 (" + p.String() + ")>");
  ASSERT_TRUE(c2->Close());
  auto left = f.sw->ConnsToPeer(p);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].get(), c1.get());
  EXPECT_EQ(left[1].get(), c3.get());
  EXPECT_EQ(f.sw->Peers(), core::peer::IDSlice{p});
  EXPECT_EQ(f.sw->Conns().size(), 2u);

  // Connections that report closed do not count, though the peer stays listed.
  static_cast<FakeConn&>(c1->Transport()).reportsClosed = true;
  static_cast<FakeConn&>(c3->Transport()).reportsClosed = true;
  EXPECT_EQ(f.sw->Connectedness(p), network::NotConnected);
  EXPECT_EQ(f.sw->Peers().size(), 1u);

  f.sw->Close();
  auto late = f.newConn(t, p);
  auto lr = cc::BlockOn(f.sw->addConn(late, network::DirInbound));
  ASSERT_FALSE(lr.has_value());
  EXPECT_TRUE(lr.error().Is(ErrSwarmClosed()));
  EXPECT_TRUE(late->closed);
  EXPECT_TRUE(f.sw->Conns().empty());
  EXPECT_TRUE(f.sw->Peers().empty());
}

// One remote IP address (for IPv6, one /64) keeps at most MaxInboundPerAddr inbound connections, whatever peer IDs
// (free to make) and ports they come with: the next is closed and refused, while other
// addresses, outbound connections and loopback (unless limited) are not counted; a connection
// that ends makes room again.
TEST(SwarmConns, InboundConnectionsPerAddressAreBounded) {
  Fixture f;
  FakeTransport t({multiaddr::P_TCP});
  f.sw->MaxInboundPerAddr = 2;
  auto inbound = [&](const std::string& addr) {
    auto c = f.newConn(t, NewID(), addr);
    auto r = cc::BlockOn(f.sw->addConn(c, network::DirInbound));
    return std::make_pair(r, c);
  };
  auto [a1, c1] = inbound("/ip4/203.0.113.7/tcp/1001");
  auto [a2, c2] = inbound("/ip4/203.0.113.7/tcp/1002");
  ASSERT_TRUE(a1.has_value());
  ASSERT_TRUE(a2.has_value());
  struct Case {
    const char* name;
    std::string addr;
    network::Direction dir;
    bool accepted;
  };
  const Case cases[] = {
      {"a third from the same address", "/ip4/203.0.113.7/tcp/1003", network::DirInbound, false},
      {"the same address over IPv6 is another", "/ip6/2001:db8::7/tcp/1003", network::DirInbound, true},
      {"another IPv6 address of that /64", "/ip6/2001:db8::1:7/tcp/1003", network::DirInbound, true},
      {"a third IPv6 address of that /64", "/ip6/2001:db8::ffff:ffff:1/tcp/9", network::DirInbound, false},
      {"an IPv6 address of the next /64", "/ip6/2001:db8:0:1::7/tcp/1003", network::DirInbound, true},
      {"that IPv4 host over an IPv4-mapped IPv6 address", "/ip6/::ffff:203.0.113.7/tcp/7", network::DirInbound, false},
      {"an IPv4-mapped address of another host", "/ip6/::ffff:198.51.100.1/tcp/7", network::DirInbound, true},
      {"an IPv4-mapped address of a second other host", "/ip6/::ffff:198.51.100.2/tcp/7", network::DirInbound, true},
      {"an IPv4-mapped address of a third other host", "/ip6/::ffff:198.51.100.3/tcp/7", network::DirInbound, true},
      {"another address", "/ip4/203.0.113.8/tcp/1001", network::DirInbound, true},
      {"an outbound one to the same address", "/ip4/203.0.113.7/tcp/4001", network::DirOutbound, true},
      {"loopback, not limited", "/ip4/127.0.0.1/tcp/1", network::DirInbound, true},
      {"loopback, not limited, again", "/ip4/127.0.0.1/tcp/2", network::DirInbound, true},
      {"loopback, not limited, a third", "/ip4/127.0.0.1/tcp/3", network::DirInbound, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = f.newConn(t, NewID(), c.addr);
    auto r = cc::BlockOn(f.sw->addConn(conn, c.dir));
    EXPECT_EQ(r.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_TRUE(r.error().Is(ErrTooManyFromAddr())) << r.error().Text();
      EXPECT_TRUE(conn->closed);
      EXPECT_TRUE(f.sw->ConnsToPeer(conn->RemotePeer()).empty());
    }
  }
  // One of the two ends: the address may connect once more, and only once.
  ASSERT_TRUE((*a1)->Close());
  EXPECT_TRUE(inbound("/ip4/203.0.113.7/tcp/1004").first.has_value());
  EXPECT_FALSE(inbound("/ip4/203.0.113.7/tcp/1005").first.has_value());
  // Loopback counts too when limited.
  f.sw->LimitLoopback = true;
  EXPECT_FALSE(inbound("/ip4/127.0.0.1/tcp/9").first.has_value());
}

// Whether the node ended a connection itself (then the exchange does not dial the peer back):
// a stream refused because the transport connection had already ended makes the end the
// peer's, even when the caller then closes the connection; a live connection that refuses a
// stream and is then closed, or one simply closed, ends by this node's choice.
TEST(SwarmConns, AConnectionFoundDeadOnANewStreamEndsAsThePeersDoing) {
  struct Case {
    const char* name;
    bool transportEnded, refusesStreams, closedHere;
  };
  const Case cases[] = {
      {"the transport had ended", true, false, false},
      {"a live connection refused the stream", false, true, true},
      {"closed with no stream asked", false, false, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Fixture f;
    FakeTransport t({multiaddr::P_TCP});
    auto fc = f.newConn(t, NewID());
    auto c = f.add(fc);
    fc->reportsClosed = k.transportEnded;
    fc->failOpen = k.refusesStreams;
    if (k.transportEnded || k.refusesStreams) {
      EXPECT_FALSE(cc::BlockOn(c->AsyncNewStream()).has_value());
    }
    (void)c->Close();
    EXPECT_EQ(c->ClosedHere(), k.closedHere);
  }
}

TEST(SwarmConns, CloseOnceAndClosePeerResults) {
  Fixture f;
  FakeTransport t({multiaddr::P_TCP});
  ID p = NewID(), q = NewID(), none = NewID();
  auto fc = f.newConn(t, p);
  fc->closeErr = "boom";
  auto c = f.add(fc);
  auto first = c->Close();
  auto second = c->Close();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Text(), "boom");
  EXPECT_EQ(second.error().Text(), "boom");
  EXPECT_EQ(fc->closes, 1);
  ASSERT_TRUE(Eventually([&] { return f.rec.of(c.get()).size() == 2; }));
  EXPECT_EQ(f.rec.of(c.get()), (std::vector<std::string>{"connected", "disconnected"}));

  EXPECT_TRUE(f.sw->ClosePeer(none).has_value());
  auto one = f.newConn(t, p);
  one->closeErr = "only";
  f.add(one);
  auto r1 = f.sw->ClosePeer(p);
  ASSERT_FALSE(r1.has_value());
  EXPECT_EQ(r1.error().Text(), "only");

  auto a = f.newConn(t, q);
  a->closeErr = "first";
  auto b = f.newConn(t, q);
  b->closeErr = "second";
  auto ok = f.newConn(t, q);
  f.add(a);
  f.add(b);
  f.add(ok);
  auto r2 = f.sw->ClosePeer(q);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().Text(), "when disconnecting from peer " + q.String() + ": first, second");
  EXPECT_TRUE(ok->closed);
  EXPECT_TRUE(f.sw->ConnsToPeer(q).empty());
}

// Closes every connection from inside its Connected event.
class Closer final : public network::Notifiee {
 public:
  void Connected(network::Network&, network::Conn& c) override { (void)c.Close(); }
  void Disconnected(network::Network&, network::Conn&) override {}
  void OpenedStream(network::Network&, network::Stream&) override {}
  void ClosedStream(network::Network&, network::Stream&) override {}
  void Listen(network::Network&, const Multiaddr&) override {}
  void ListenClose(network::Network&, const Multiaddr&) override {}
};

TEST(SwarmConns, ANotifieeMayCloseTheConnectionInsideConnected) {
  Fixture f;
  Closer closer;
  f.sw->Notify(&closer);
  f.sw->Notify(&closer);  // held once
  FakeTransport t({multiaddr::P_TCP});
  std::vector<std::shared_ptr<Conn>> cs;
  for (int i = 0; i < 20; ++i) cs.push_back(f.add(f.newConn(t, NewID())));
  for (auto& c : cs) {
    ASSERT_TRUE(Eventually([&] { return f.rec.of(c.get()).size() == 2; }));
    EXPECT_EQ(f.rec.of(c.get()), (std::vector<std::string>{"connected", "disconnected"}));
  }
  EXPECT_TRUE(f.sw->Conns().empty());
  f.sw->StopNotify(&closer);
}

// Ends registrations from inside its Connected event: another notifiee's, or its own.
class Stopper final : public network::Notifiee {
 public:
  Stopper(Swarm& sw, network::Notifiee* victim) : sw_(sw), victim_(victim) {}
  void Connected(network::Network&, network::Conn&) override {
    sw_.StopNotify(victim_ ? victim_ : this);
    ++stops;
  }
  void Disconnected(network::Network&, network::Conn&) override {}
  void OpenedStream(network::Network&, network::Stream&) override {}
  void ClosedStream(network::Network&, network::Stream&) override {}
  void Listen(network::Network&, const Multiaddr&) override {}
  void ListenClose(network::Network&, const Multiaddr&) override {}
  std::atomic<int> stops{0};

 private:
  Swarm& sw_;
  network::Notifiee* victim_;
};

constexpr char kOneThreadChild[] = "SWARM_ONE_NETWORK_THREAD_CHILD";

// Run by the test below in a process of its own whose network pool has one thread, so every
// event of a connection waits in that thread's queue while an earlier one runs. A notifiee that
// ends a registration from its event (as an owner destroyed on a network thread does) must not
// wait for an event still queued behind it: on one thread that wait never ends.
TEST(SwarmOneThreadChild, StopNotifyInsideAnEventWaitsForNoQueuedEvent) {
  if (!std::getenv(kOneThreadChild)) GTEST_SKIP() << "runs only as the child of SwarmConns tests";
  ASSERT_TRUE(cc::ExecutorPool::SetNetworkThreads(1));
  Fixture f;
  Recorder victim;
  Stopper other(*f.sw, &victim);
  Stopper self(*f.sw, nullptr);
  f.sw->Notify(&other);
  f.sw->Notify(&victim);
  f.sw->Notify(&self);
  FakeTransport t({multiaddr::P_TCP});
  auto c = f.add(f.newConn(t, NewID()));
  ASSERT_TRUE(c);
  EXPECT_EQ(f.rec.of(c.get()), (std::vector<std::string>{"connected"}));
  // The event queued for the removed notifiee was skipped, and it hears nothing later.
  EXPECT_TRUE(victim.of(c.get()).empty());
  EXPECT_EQ(other.stops.load(), 1);
  EXPECT_EQ(self.stops.load(), 1);
  auto d = f.add(f.newConn(t, NewID()));
  EXPECT_EQ(f.rec.of(d.get()), (std::vector<std::string>{"connected"}));
  EXPECT_TRUE(victim.of(d.get()).empty());
  EXPECT_EQ(self.stops.load(), 1);
  f.sw->StopNotify(&other);
}

TEST(SwarmConns, StopNotifyFromANetworkThreadDoesNotWaitForAQueuedEvent) {
  std::string exe = "/proc/self/exe", filter = "--gtest_filter=SwarmOneThreadChild.*";
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kOneThreadChild) + "=1");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 1200 && !ended; ++i) {
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(50ms);
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "the child hung: a StopNotify waited for an event queued on its own thread";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SwarmStreams, BestConnectionAndOneDialPerNewStream) {
  Fixture f;
  auto tcp = std::make_shared<FakeTransport>(std::vector<int>{multiaddr::P_TCP});
  ASSERT_TRUE(f.sw->AddTransport(tcp));
  ID p = NewID();
  auto older = f.add(f.newConn(*tcp, p));
  auto newer = f.add(f.newConn(*tcp, p));
  auto open = [&](const std::shared_ptr<Conn>& c, int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(c->NewStream().has_value());
  };
  open(older, 3);
  open(newer, 3);
  auto s = cc::BlockOn(f.sw->NewStream(cc::Background(), p));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(&(*s)->Conn(), newer.get());  // a tie goes to the newer
  open(older, 2);                          // 5 against 4
  s = cc::BlockOn(f.sw->NewStream(cc::Background(), p));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(&(*s)->Conn(), older.get());

  // Unconnected peer under the no-dial marker: no dial at all.
  ID q = NewID();
  f.ps->AddAddr(q, MA("/ip4/1.2.3.4/tcp/1"), core::peerstore::PermanentAddrTTL);
  auto nd = cc::BlockOn(f.sw->NewStream(network::WithNoDial(cc::Background(), "test"), q));
  ASSERT_FALSE(nd.has_value());
  EXPECT_EQ(nd.error().Text(), "no usable connection to peer");
  EXPECT_EQ(tcp->dials, 0);

  // A dialled connection that is closed before the stream opens: one dial only.
  tcp->dialFn = [&](cc::Context, Multiaddr a, ID) -> Task<Result<std::shared_ptr<core::transport::CapableConn>>> {
    auto c = f.newConn(*tcp, q, a.String());
    c->reportsClosed = true;
    co_return std::shared_ptr<core::transport::CapableConn>(c);
  };
  auto md = cc::BlockOn(f.sw->NewStream(cc::Background(), q));
  ASSERT_FALSE(md.has_value());
  EXPECT_EQ(md.error().Text(), "max dial attempts exceeded");
  EXPECT_EQ(tcp->dials, 1);
}

TEST(SwarmStreams, StateMachineAnnouncesEachStreamOnce) {
  Fixture f;
  FakeTransport t({multiaddr::P_TCP});
  auto fc = f.newConn(t, NewID());
  auto c = f.add(fc);
  auto mk = [&] {
    auto s = c->NewStream();
    EXPECT_TRUE(s.has_value());
    return std::static_pointer_cast<Stream>(*s);
  };
  uint8_t buf[4];
  // End of data, then Close: both sides closed, one announcement; a later Reset is passed on
  // but announces nothing.
  auto a = mk();
  auto* ams = fc->opened.back().get();
  ams->eof = true;
  EXPECT_FALSE(a->Read(buf).has_value());
  EXPECT_EQ(a->state(), Stream::CloseRead);
  EXPECT_TRUE(a->Close());
  EXPECT_EQ(a->state(), Stream::CloseBoth);
  EXPECT_TRUE(a->Reset());
  EXPECT_EQ(ams->resets, 1);
  // Close, then end of data.
  auto b = mk();
  EXPECT_TRUE(b->Close());
  fc->opened.back()->eof = true;
  EXPECT_FALSE(cc::BlockOn(b->AsyncRead(buf)).has_value());
  EXPECT_EQ(b->state(), Stream::CloseBoth);
  // Reset of an open stream.
  auto r = mk();
  EXPECT_TRUE(r->Reset());
  EXPECT_EQ(r->state(), Stream::Reset_);
  // A read error that is not the end of data changes nothing.
  auto o = mk();
  EXPECT_FALSE(o->Read(buf).has_value());
  EXPECT_EQ(o->state(), Stream::Open);
  EXPECT_EQ(c->GetStreams().size(), 1u);
  for (auto* s : {a.get(), b.get(), r.get()}) {
    ASSERT_TRUE(Eventually([&] { return f.rec.of(static_cast<network::Stream*>(s)).size() == 2; }));
    EXPECT_EQ(f.rec.of(static_cast<network::Stream*>(s)), (std::vector<std::string>{"opened", "closed"}));
  }
  EXPECT_EQ(o->Stat().Direction, network::DirOutbound);
  o->SetProtocol("/ipfs/ping/1.0.0");
  EXPECT_EQ(o->Protocol(), "/ipfs/ping/1.0.0");

  // Closing the connection resets and announces the open stream; new streams are refused.
  ASSERT_TRUE(c->Close());
  EXPECT_EQ(o->state(), Stream::Reset_);
  EXPECT_EQ(fc->opened.back()->resets, 1);
  ASSERT_TRUE(Eventually([&] { return f.rec.of(static_cast<network::Stream*>(o.get())).size() == 2; }));
  ASSERT_TRUE(Eventually([&] { return f.rec.of(c.get()).size() == 2; }));
  EXPECT_TRUE(c->GetStreams().empty());
}

// Counts what the swarm reports, per protocol and peer.
class CountingReporter final : public core::metrics::Reporter {
 public:
  std::map<ID, core::metrics::Stats> GetBandwidthByPeer() override { return {}; }
  std::map<core::protocol::ID, core::metrics::Stats> GetBandwidthByProtocol() override { return {}; }
  core::metrics::Stats GetBandwidthForPeer(const ID&) override { return {}; }
  core::metrics::Stats GetBandwidthForProtocol(const core::protocol::ID&) override { return {}; }
  core::metrics::Stats GetBandwidthTotals() override { return {}; }
  void LogRecvMessage(int64_t n) override { recv += n, ++recvCalls; }
  void LogRecvMessageStream(int64_t n, const core::protocol::ID& proto, const ID& p) override {
    cc::ScopedLock l(mu);
    perStream.push_back("recv " + std::to_string(n) + " " + proto + " " + p.String());
  }
  void LogSentMessage(int64_t n) override { sent += n; }
  void LogSentMessageStream(int64_t n, const core::protocol::ID& proto, const ID& p) override {
    cc::ScopedLock l(mu);
    perStream.push_back("sent " + std::to_string(n) + " " + proto + " " + p.String());
  }
  std::atomic<int64_t> recv{0}, sent{0};
  std::atomic<int> recvCalls{0};
  cc::Mutex mu;
  std::vector<std::string> perStream GUARDED_BY(mu);
};

// A swarm reporting to `reporter`, its one outbound connection over `t` to `remote`, and one
// stream on that connection.
template <class Reporter>
auto OneStream(const std::shared_ptr<Reporter>& reporter, FakeTransport& t, const ID& local, const ID& remote) {
  auto s = Swarm::NewSwarm(cc::Background(), local, std::make_shared<peerstore::pstoremem::Peerstore>(), reporter);
  auto c = *cc::BlockOn(s->addConn(std::make_shared<FakeConn>(t, local, remote, MA("/ip4/10.0.0.1/tcp/1")),
                                    network::DirOutbound));
  auto st = *c->NewStream();
  return std::make_tuple(s, c, st);
}

TEST(SwarmStreams, EveryReadAndWriteIsReported) {
  auto rep = std::make_shared<CountingReporter>();
  ID local = NewID(), remote = NewID();
  FakeTransport t({multiaddr::P_TCP});
  auto [s, c, st] = OneStream(rep, t, local, remote);
  ASSERT_TRUE(st->Write(platform::Bytes(5, 1)));
  st->SetProtocol("/p/1");
  ASSERT_TRUE(cc::BlockOn(st->AsyncWrite(platform::Bytes(7, 1))));
  uint8_t buf[4];
  EXPECT_FALSE(st->Read(buf).has_value());  // a failed read reports 0 bytes
  EXPECT_EQ(rep->sent, 12);
  EXPECT_EQ(rep->recv, 0);
  EXPECT_EQ(rep->recvCalls, 1);
  {
    cc::ScopedLock l(rep->mu);
    EXPECT_EQ(rep->perStream, (std::vector<std::string>{"sent 5  " + remote.String(), "sent 7 /p/1 " + remote.String(),
                                                        "recv 0 /p/1 " + remote.String()}));
  }
  s->Close();
  // The stream outlives its swarm and still reports.
  s.reset();
  (void)st->Write(platform::Bytes(3, 1));
  EXPECT_EQ(rep->sent, 15);
}

// With the bandwidth counter itself, a stream's bytes land under the protocol it had when they
// moved: a protocol set later starts meters of its own.
TEST(SwarmStreams, BytesAreCountedUnderTheProtocolOfTheirTime) {
  // A clock that moves only when the test samples.
  auto now = std::make_shared<std::atomic<core::metrics::flow::Clock::duration>>(1000s);
  auto sweeper = std::make_shared<core::metrics::flow::Sweeper>(
      [now] { return core::metrics::flow::Clock::time_point() + now->load(); }, false);
  auto bw = std::make_shared<core::metrics::BandwidthCounter>(sweeper);
  ID local = NewID(), remote = NewID();
  FakeTransport t({multiaddr::P_TCP});
  auto [s, c, st] = OneStream(bw, t, local, remote);
  ASSERT_TRUE(st->Write(platform::Bytes(5, 1)));
  st->SetProtocol("/p/1");
  ASSERT_TRUE(cc::BlockOn(st->AsyncWrite(platform::Bytes(7, 1))));
  ASSERT_TRUE(st->Write(platform::Bytes(2, 1)));
  st->SetProtocol("/p/2");
  ASSERT_TRUE(st->Write(platform::Bytes(3, 1)));
  now->store(now->load() + 1s);
  sweeper->Sample();
  EXPECT_EQ(bw->GetBandwidthTotals().TotalOut, 17);
  EXPECT_EQ(bw->GetBandwidthForPeer(remote).TotalOut, 17);
  auto by_proto = bw->GetBandwidthByProtocol();
  EXPECT_EQ(by_proto[""].TotalOut, 5);
  EXPECT_EQ(by_proto["/p/1"].TotalOut, 9);
  EXPECT_EQ(by_proto["/p/2"].TotalOut, 3);
  s->Close();
}

TEST(SwarmStreams, InboundStreamsReachTheHandlerAfterTheirEvent) {
  Fixture f;
  FakeTransport t({multiaddr::P_TCP});
  std::atomic<int> handled{0};
  std::atomic<bool> orderBroken{false};
  f.sw->SetStreamHandler(network::Hold([&](network::StreamPtr s) -> Task<void> {
    // (A freed stream's address may be reused: only this stream's own events are the last.)
    auto ev = f.rec.of(static_cast<network::Stream*>(s.get()));
    if (ev.empty() || ev.back() != "opened") orderBroken = true;
    EXPECT_EQ(s->Stat().Direction, network::DirInbound);
    ++handled;
    (void)s->Reset();
    co_return;
  }));
  std::atomic<int> conns{0};
  f.sw->SetConnHandler(network::Hold([&](network::ConnPtr) -> Task<void> {
    ++conns;
    co_return;
  }));
  auto fc = f.newConn(t, NewID());
  auto c = f.add(fc, network::DirInbound);
  for (int i = 0; i < 50; ++i) fc->inbound.Send(std::make_shared<FakeStream>());
  ASSERT_TRUE(Eventually([&] { return handled == 50; }));
  EXPECT_FALSE(orderBroken);
  EXPECT_EQ(conns, 1);
  // The transport connection ends: the loop closes the swarm's connection.
  fc->Close();
  ASSERT_TRUE(Eventually([&] { return f.sw->Conns().empty(); }));
  ASSERT_TRUE(Eventually([&] { return f.rec.count("disconnected") == 1; }));
}

}  // namespace
}  // namespace p2p::swarm
