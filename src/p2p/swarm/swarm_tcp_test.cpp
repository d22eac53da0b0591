// Two swarms of one process over real TCP on 127.0.0.1 (ports chosen at run time), with
// plaintext or secio and yamux: dialling, streams both ways, merged concurrent dials, closing
// while a dial hangs, peers that lie or never finish their handshake, the order of
// notifications under load, and hundreds of connections without a thread each.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "p2p/core/network/closure.h"
#include "p2p/swarm/testing.h"
#include "platform/concurrency/executor.h"
#include "platform/net/tcp.h"

namespace p2p::swarm {
namespace {

using namespace std::chrono_literals;
using testing::Introduce;
using testing::MakeNode;
using testing::Node;
using testing::Security;

template <class F>
bool Eventually(F cond, std::chrono::seconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// Echoes everything until the end of the peer's data, then closes.
Task<void> Echo(network::StreamPtr s) {
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto rd = s->AsyncRead(std::span<uint8_t>(buf));
    Result<size_t> n = co_await std::move(rd);
    if (!n) break;
    auto wr = s->AsyncWrite(platform::ByteView(buf.data(), *n));
    Result<size_t> w = co_await std::move(wr);
    if (!w) {
      (void)s->Reset();
      co_return;
    }
  }
  (void)s->Close();
}

// Writes `data`, closes, and reads the whole echo back.
platform::Bytes RoundTrip(network::NetStream& s, const platform::Bytes& data) {
  EXPECT_TRUE(s.Write(data).has_value());
  EXPECT_TRUE(s.Close().has_value());
  platform::Bytes out;
  uint8_t buf[16384];
  for (;;) {
    auto n = s.Read(buf);
    if (!n) break;
    out.insert(out.end(), buf, buf + *n);
  }
  return out;
}

class TwoSwarms : public ::testing::TestWithParam<Security> {};

TEST_P(TwoSwarms, DialAndStreamsBothWays) {
  Node a = MakeNode(GetParam()), b = MakeNode(GetParam());
  a.sw->SetStreamHandler(Echo);
  b.sw->SetStreamHandler(Echo);
  Introduce(a, b);
  auto c = cc::BlockOn(a.sw->DialPeer(cc::Background(), b.id));
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ((*c)->RemotePeer(), b.id);
  EXPECT_EQ((*c)->Stat().Direction, network::DirOutbound);
  ASSERT_TRUE(Eventually([&] { return b.sw->Connectedness(a.id) == network::Connected; }));
  EXPECT_EQ(b.sw->ConnsToPeer(a.id).at(0)->Stat().Direction, network::DirInbound);
  // The authenticated key of each side reached the other's peer store.
  ASSERT_NE(b.ps->PubKey(a.id), nullptr);
  EXPECT_TRUE(b.ps->PubKey(a.id)->Equals(*a.key->GetPublic()));

  platform::Bytes data = transport::testing::Pattern(100000, 7);
  auto s1 = cc::BlockOn(a.sw->NewStream(cc::Background(), b.id));
  ASSERT_TRUE(s1.has_value()) << s1.error().Text();
  EXPECT_EQ(RoundTrip(**s1, data), data);
  // The other way, on the same connection (no new dial).
  auto s2 = cc::BlockOn(b.sw->NewStream(network::WithNoDial(cc::Background(), "test"), a.id));
  ASSERT_TRUE(s2.has_value()) << s2.error().Text();
  EXPECT_EQ(RoundTrip(**s2, data), data);
  EXPECT_EQ(a.sw->Conns().size(), 1u);
  EXPECT_EQ(b.sw->Conns().size(), 1u);
  std::string text = static_cast<Stream&>(**s1).String();
  EXPECT_EQ(text.rfind("<swarm.Stream[TCP] /ip4/127.0.0.1/tcp/", 0), 0u) << text;

  // Closing the peer on one side ends it on the other.
  ASSERT_TRUE(a.sw->ClosePeer(b.id).has_value());
  EXPECT_EQ(a.sw->Connectedness(b.id), network::NotConnected);
  ASSERT_TRUE(Eventually([&] { return b.sw->Conns().empty(); }));
}

TEST_P(TwoSwarms, ThirtyTwoConcurrentDialsMakeOneConnection) {
  Node a = MakeNode(GetParam()), b = MakeNode(GetParam());
  Introduce(a, b);
  std::vector<std::thread> ts;
  std::vector<network::ConnPtr> got(32);
  std::atomic<int> failures{0};
  for (int i = 0; i < 32; ++i) {
    ts.emplace_back([&, i] {
      auto c = cc::BlockOn(a.sw->DialPeer(cc::Background(), b.id));
      if (c) {
        got[i] = *c;
      } else {
        ++failures;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures, 0);
  for (auto& c : got) EXPECT_EQ(c.get(), got[0].get());
  EXPECT_EQ(a.sw->ConnsToPeer(b.id).size(), 1u);
  ASSERT_TRUE(Eventually([&] { return b.sw->ConnsToPeer(a.id).size() == 1; }));
}

TEST_P(TwoSwarms, APeerClaimingAnotherIdentityCostsOneDial) {
  Node a = MakeNode(GetParam()), b = MakeNode(GetParam());
  // `a` believes b's address belongs to someone else.
  auto other = MakeNode(GetParam(), false);
  a.ps->AddAddrs(other.id, b.sw->ListenAddresses(), core::peerstore::PermanentAddrTTL);
  auto c = cc::BlockOn(a.sw->DialPeer(cc::Background(), other.id));
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Is(ErrAllDialsFailed())) << c.error().Text();
  EXPECT_TRUE(a.sw->Conns().empty());
  ASSERT_TRUE(Eventually([&] { return a.sw->limiter().fdConsuming() == 0; }));
  EXPECT_EQ(a.sw->limiter().activeForPeer(other.id), 0);
  ASSERT_TRUE(Eventually([&] { return b.sw->Conns().empty(); }));
  // The real peer is still reachable.
  Introduce(a, b);
  auto ok = cc::BlockOn(a.sw->DialPeer(cc::Background(), b.id));
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
}

// A TCP server that accepts and never says a word; it records when its clients go away.
struct SilentServer {
  std::shared_ptr<platform::net::TcpListener> l =
      *platform::net::TcpListener::Listen(platform::net::TcpEndpoint(boost::asio::ip::address_v4::loopback(), 0));
  std::atomic<int> accepted{0}, gone{0};
  std::thread th;

  SilentServer() {
    th = std::thread([this] {
      for (;;) {
        auto c = cc::BlockOn(l->Accept());
        if (!c) return;
        ++accepted;
        // Waits (on the pool) for the client to give up.
        cc::Spawn(cc::ExecutorPool::Network().Executor(),
                  [](std::shared_ptr<platform::net::TcpConn> c, std::atomic<int>* gone) -> Task<void> {
                    uint8_t buf[256];
                    for (;;) {
                      auto op = c->Read(std::span<uint8_t>(buf));
                      auto n = co_await std::move(op);
                      if (!n) break;
                    }
                    ++*gone;
                  }(*c, &gone));
      }
    });
  }
  ~SilentServer() {
    l->Close();
    th.join();
  }
  multiaddr::Multiaddr Addr() const {
    return multiaddr::StringCast("/ip4/127.0.0.1/tcp/" + std::to_string(l->LocalEndpoint().port()));
  }
};

TEST_P(TwoSwarms, AHandshakeThatNeverEndsCostsOneDialSlot) {
  SilentServer srv;
  Node a = MakeNode(GetParam());
  auto silent = MakeNode(GetParam(), false);
  a.ps->AddAddr(silent.id, srv.Addr(), core::peerstore::PermanentAddrTTL);
  // The caller gives up after a second; being the last caller, it ends the dial too.
  auto ctx = network::WithDialPeerTimeout(cc::Background(), 1s);
  auto c = cc::BlockOn(a.sw->DialPeer(ctx, silent.id));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(), "context deadline exceeded");
  ASSERT_TRUE(Eventually([&] { return srv.gone == 1; }));
  ASSERT_TRUE(Eventually([&] { return a.sw->limiter().fdConsuming() == 0; }));
  EXPECT_EQ(a.sw->limiter().activeForPeer(silent.id), 0);
  EXPECT_EQ(a.sw->dialSync().ActiveDials(), 0u);
  // A cancelled dial puts nobody into backoff.
  EXPECT_FALSE(a.sw->Backoff().Backoff(silent.id));
}

TEST_P(TwoSwarms, CloseWhileDialling) {
  SilentServer srv;
  Node a = MakeNode(GetParam());
  auto silent = MakeNode(GetParam(), false);
  a.ps->AddAddr(silent.id, srv.Addr(), core::peerstore::PermanentAddrTTL);
  std::atomic<bool> done{false};
  std::optional<platform::Error> err;
  std::thread dialer([&] {
    auto c = cc::BlockOn(a.sw->DialPeer(cc::Background(), silent.id));
    if (!c) err = c.error();
    done = true;
  });
  ASSERT_TRUE(Eventually([&] { return srv.accepted == 1; }));
  ASSERT_TRUE(a.sw->Close().has_value());
  ASSERT_TRUE(Eventually([&] { return done.load(); }));
  dialer.join();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "context canceled");
  ASSERT_TRUE(Eventually([&] { return srv.gone == 1; }));
  EXPECT_TRUE(a.sw->ListenAddresses().empty());
}

INSTANTIATE_TEST_SUITE_P(Security, TwoSwarms, ::testing::Values(Security::Plaintext, Security::Secio),
                         [](const auto& info) { return info.param == Security::Plaintext ? "Plaintext" : "Secio"; });

// Checks, as events arrive, that each connection's and stream's opening event was delivered
// to every receiver before its closing event reaches any. An object's address is reused only
// after its closing events (they hold it), so addresses identify the live ones.
class OrderChecker {
 public:
  explicit OrderChecker(int receivers) : receivers_(receivers) {}

  // One of the receivers sharing this checker.
  class Receiver final : public network::Notifiee {
   public:
    explicit Receiver(OrderChecker& c) : c_(c) {}
    void Connected(network::Network&, network::Conn& c) override { c_.open(c_.conns_, &c); }
    void Disconnected(network::Network&, network::Conn& c) override { c_.close(c_.conns_, &c); }
    void OpenedStream(network::Network&, network::Stream& s) override { c_.open(c_.streams_, &s); }
    void ClosedStream(network::Network&, network::Stream& s) override { c_.close(c_.streams_, &s); }
    void Listen(network::Network&, const multiaddr::Multiaddr&) override {}
    void ListenClose(network::Network&, const multiaddr::Multiaddr&) override {}

   private:
    OrderChecker& c_;
  };

  std::atomic<int> violations{0};
  int liveConns() {
    cc::ScopedLock l(mu_);
    return int(conns_.size());
  }
  int liveStreams() {
    cc::ScopedLock l(mu_);
    return int(streams_.size());
  }

 private:
  struct Seen {
    int opened = 0;
    int closed = 0;
  };
  void open(std::map<const void*, Seen>& m, const void* k) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // widen the window
    cc::ScopedLock l(mu_);
    Seen& s = m[k];
    if (s.closed > 0) ++violations;
    ++s.opened;
  }
  void close(std::map<const void*, Seen>& m, const void* k) {
    cc::ScopedLock l(mu_);
    auto it = m.find(k);
    if (it == m.end() || it->second.opened != receivers_) {
      ++violations;
      return;
    }
    if (++it->second.closed == receivers_) m.erase(it);
  }
  const int receivers_;
  cc::Mutex mu_;
  std::map<const void*, Seen> conns_ GUARDED_BY(mu_);
  std::map<const void*, Seen> streams_ GUARDED_BY(mu_);
};

TEST(SwarmNotifications, OpeningEventsAlwaysPrecedeClosingOnesUnderLoad) {
  Node a = MakeNode(Security::Plaintext), b = MakeNode(Security::Plaintext);
  OrderChecker ac(2), bc(2);
  OrderChecker::Receiver a1(ac), a2(ac), b1(bc), b2(bc);
  for (auto* n : {&a1, &a2}) a.sw->Notify(n);
  for (auto* n : {&b1, &b2}) b.sw->Notify(n);
  // The receiving side resets half of the streams at once and echoes the rest.
  std::atomic<int> seen{0};
  b.sw->SetStreamHandler(network::Hold([&](network::StreamPtr s) -> Task<void> {
    if (++seen % 2 == 0) {
      (void)s->Reset();
      co_return;
    }
    auto op = Echo(s);
    co_await std::move(op);
  }));
  Introduce(a, b);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 10; ++i) {
          auto s = cc::BlockOn(a.sw->NewStream(cc::Background(), b.id));
          if (!s) continue;
          // Streams here may be reset by the peer or by ClosePeer of another thread: their
          // results do not matter, only the events.
          if (i % 3 == 0) {
            (void)(*s)->Reset();
          } else {
            uint8_t buf[8];
            (void)(*s)->Write(platform::Bytes{1, 2, 3});
            (void)(*s)->Close();
            while ((*s)->Read(buf)) {
            }
          }
        }
        (void)a.sw->ClosePeer(b.id);
      }
    });
  }
  for (auto& t : ts) t.join();
  a.sw->Close();
  b.sw->Close();
  for (auto* n : {&ac, &bc}) {
    EXPECT_EQ(n->violations, 0);
    EXPECT_EQ(n->liveConns(), 0);
    EXPECT_EQ(n->liveStreams(), 0);
  }
  for (auto* n : {&a1, &a2}) a.sw->StopNotify(n);
  for (auto* n : {&b1, &b2}) b.sw->StopNotify(n);
}

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(SwarmScale, FiveHundredConnectionsWithStreamsWithinTwoHundredThreads) {
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur < 4096) {
    rl.rlim_cur = std::min<rlim_t>(4096, rl.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
  }
  ASSERT_GE(rl.rlim_cur, 2100u) << "the test needs about 2,000 descriptors";
  constexpr int kConns = 500;
  Node a = MakeNode(Security::Secio), b = MakeNode(Security::Secio);
  std::atomic<int> handlersRunning{0};
  b.sw->SetStreamHandler(network::Hold([&](network::StreamPtr s) -> Task<void> {
    ++handlersRunning;
    auto op = Echo(s);
    co_await std::move(op);
    --handlersRunning;
  }));
  const multiaddr::Multiaddr baddr = b.Addr();
  std::vector<network::StreamPtr> streams(kConns);
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  constexpr int kDialers = 16;
  for (int t = 0; t < kDialers; ++t) {
    ts.emplace_back([&, t] {
      for (int i = t; i < kConns; i += kDialers) {
        // Each through the transport and addConn: the swarm's own dial would reuse the first.
        auto tc = cc::BlockOn(a.tpt->AsyncDial(cc::Background(), baddr, b.id));
        if (!tc) {
          ++failures;
          continue;
        }
        auto c = cc::BlockOn(a.sw->addConn(*tc, network::DirOutbound));
        if (!c) {
          ++failures;
          continue;
        }
        auto s = (*c)->NewStream();
        uint8_t one[1];
        if (!s || !(*s)->Write(platform::Bytes{42}) || !(*s)->Read(one)) {
          ++failures;
          continue;
        }
        streams[i] = *s;
      }
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_EQ(failures, 0);
  ASSERT_EQ(a.sw->Conns().size(), size_t(kConns));
  ASSERT_TRUE(Eventually([&] { return b.sw->Conns().size() == size_t(kConns); }));
  ASSERT_TRUE(Eventually([&] { return handlersRunning == kConns; }));
  size_t bstreams = 0;
  for (auto& c : b.sw->Conns()) bstreams += c->GetStreams().size();
  EXPECT_EQ(bstreams, size_t(kConns));
  size_t threads = ThreadCount();
  EXPECT_LE(threads, 200u) << "threads with " << kConns << " connections: " << threads;
  std::printf("threads with %d connections and %d streams each way: %zu\n", kConns, kConns, threads);
  a.sw->Close();
  b.sw->Close();
  EXPECT_EQ(handlersRunning, 0);
}

}  // namespace
}  // namespace p2p::swarm
