// Dial synchronisation, limiter and backoff, driven by scripted dial functions.
#include "p2p/swarm/dial_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "p2p/swarm/backoff.h"
#include "p2p/swarm/limiter.h"
#include "platform/concurrency/executor.h"

namespace p2p::swarm {
namespace {

namespace cc = platform::concurrency;
using namespace std::chrono_literals;
using core::peer::ID;

// Polls `cond` for up to 30 s (a loaded CI machine is slow, never this slow).
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 3000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

multiaddr::Multiaddr MA(std::string_view s) {
  auto m = multiaddr::NewMultiaddr(s);
  EXPECT_TRUE(m.has_value()) << s;
  return *m;
}

class FakeConn : public core::network::Conn {
 public:
  explicit FakeConn(ID p) : peer_(std::move(p)) {}
  platform::Result<void> Close() override { return {}; }
  ID LocalPeer() const override { return ID::FromRaw("local"); }
  ID RemotePeer() const override { return peer_; }
  multiaddr::Multiaddr LocalMultiaddr() const override { return {}; }
  multiaddr::Multiaddr RemoteMultiaddr() const override { return {}; }
  platform::concurrency::Task<platform::Result<core::network::StreamPtr>> AsyncNewStream() override {
    co_return platform::Err("no streams here");
  }
  platform::Result<core::network::StreamPtr> NewStream() override { return platform::Err("no streams here"); }
  std::vector<core::network::StreamPtr> GetStreams() override { return {}; }

 private:
  ID peer_;
};

// A dial function whose dials wait until the test releases them (or their context ends).
struct GatedDial {
  std::atomic<int> calls{0};
  std::atomic<int> cancelled{0};
  cc::Chan<bool> release = cc::Chan<bool>::Make(16);  // true: succeed, false: fail

  DialFunc Func() {
    return [this](cc::Context ctx, ID p) -> Task<platform::Result<SwarmConnPtr>> {
      ++calls;
      bool ok = false;
      bool released = false;
      {
        cc::Select sel;
        sel.Recv(release, [&](bool v) {
          ok = v;
          released = true;
        }).Done(ctx);
        co_await cc::AsyncRun(sel);
      }
      if (!released) {
        ++cancelled;
        co_return std::unexpected(*ctx.Err());
      }
      if (!ok) co_return platform::Err("dial failed on purpose");
      co_return std::make_shared<FakeConn>(p);
    };
  }
};

platform::Result<SwarmConnPtr> DialLockBlocking(DialSync& ds, const cc::Context& ctx, const ID& p) {
  return cc::BlockOn(ds.DialLock(ctx, p));
}

TEST(DialSync, CallersShareOneDialAndItsOutcome) {
  for (bool succeed : {true, false}) {
    GatedDial gd;
    DialSync ds(gd.Func());
    const ID p = ID::FromRaw("peer-a");
    std::vector<platform::Result<SwarmConnPtr>> out(4, platform::Err("unset"));
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) {
      ts.emplace_back([&, i] { out[i] = DialLockBlocking(ds, cc::Background(), p); });
    }
    ASSERT_TRUE(Eventually([&] { return ds.Holders(p) == 4; }));
    gd.release.Send(succeed);
    for (auto& t : ts) t.join();
    EXPECT_EQ(gd.calls.load(), 1);
    for (auto& r : out) {
      ASSERT_EQ(r.has_value(), succeed);
      if (succeed) {
        EXPECT_EQ(r->get(), out[0]->get());
      } else {
        EXPECT_EQ(r.error().Text(), "dial failed on purpose");
      }
    }
    // Everyone left: the entry is gone and the next caller dials afresh.
    EXPECT_EQ(ds.ActiveDials(), 0u);
    std::thread again([&] { (void)DialLockBlocking(ds, cc::Background(), p); });
    ASSERT_TRUE(Eventually([&] { return gd.calls.load() == 2; }));
    gd.release.Send(true);
    again.join();
  }
}

// A caller that arrives with an ended context starts no dial: a dial started for it could
// still connect the peer (a discovery handler whose node had closed connected to the peer found).
TEST(DialSync, ACallerWithAnEndedContextStartsNoDial) {
  GatedDial gd;
  DialSync ds(gd.Func());
  auto [ended, end] = cc::WithCancel(cc::Background());
  end();
  auto r = DialLockBlocking(ds, ended, ID::FromRaw("peer-e"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(cc::Canceled()));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(gd.calls.load(), 0);
  EXPECT_EQ(ds.ActiveDials(), 0u);
}

TEST(DialSync, EarlyLeaverGetsItsContextErrorAndLastLeaverCancelsTheDial) {
  GatedDial gd;
  DialSync ds(gd.Func());
  const ID p = ID::FromRaw("peer-b");
  auto [ctx1, cancel1] = cc::WithCancel(cc::Background());
  auto [ctx2, cancel2] = cc::WithCancel(cc::Background());
  platform::Result<SwarmConnPtr> r1 = platform::Err("unset"), r2 = platform::Err("unset");
  std::thread t1([&] { r1 = DialLockBlocking(ds, ctx1, p); });
  std::thread t2([&] { r2 = DialLockBlocking(ds, ctx2, p); });
  ASSERT_TRUE(Eventually([&] { return ds.Holders(p) == 2; }));
  cancel1();
  t1.join();
  ASSERT_FALSE(r1.has_value());
  EXPECT_TRUE(r1.error().Is(cc::Canceled()));
  // The dial goes on for the second caller.
  EXPECT_EQ(gd.cancelled.load(), 0);
  EXPECT_EQ(ds.ActiveDials(), 1u);
  cancel2();
  t2.join();
  EXPECT_FALSE(r2.has_value());
  ASSERT_TRUE(Eventually([&] { return gd.cancelled.load() == 1; }));
  EXPECT_EQ(ds.ActiveDials(), 0u);
}

TEST(DialSync, JoinerWhileAHolderWaitsGetsTheSameOutcomeWithoutANewDial) {
  GatedDial gd;
  DialSync ds(gd.Func());
  const ID p = ID::FromRaw("peer-d");
  platform::Result<SwarmConnPtr> r1 = platform::Err("unset"), r2 = platform::Err("unset");
  std::thread t1([&] { r1 = DialLockBlocking(ds, cc::Background(), p); });
  ASSERT_TRUE(Eventually([&] { return gd.calls.load() == 1; }));
  std::thread t2([&] { r2 = DialLockBlocking(ds, cc::Background(), p); });
  ASSERT_TRUE(Eventually([&] { return ds.Holders(p) == 2; }));
  gd.release.Send(true);
  t1.join();
  t2.join();
  ASSERT_TRUE(r1.has_value());
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(r1->get(), r2->get());
  EXPECT_EQ(gd.calls.load(), 1);
}

TEST(DialSync, CancelDialEndsTheRunningDialAndIgnoresUnknownPeers) {
  GatedDial gd;
  DialSync ds(gd.Func());
  ds.CancelDial(ID::FromRaw("nobody"));  // no dial: nothing happens
  const ID p = ID::FromRaw("peer-e");
  platform::Result<SwarmConnPtr> r = platform::Err("unset");
  std::thread t([&] { r = DialLockBlocking(ds, cc::Background(), p); });
  ASSERT_TRUE(Eventually([&] { return gd.calls.load() == 1; }));
  ds.CancelDial(p);
  t.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(cc::Canceled()));
}

// --- limiter -------------------------------------------------------------------------------

class FakeCapableConn : public core::transport::CapableConn {
 public:
  explicit FakeCapableConn(std::atomic<int>* closes) : closes_(closes) {}
  platform::Result<std::shared_ptr<core::transport::MuxedStream>> AcceptStream() override {
    return platform::Err("fake");
  }
  Task<platform::Result<std::shared_ptr<core::transport::MuxedStream>>> AsyncAcceptStream() override {
    co_return platform::Err("fake");
  }
  platform::Result<std::shared_ptr<core::transport::MuxedStream>> OpenStream() override {
    return platform::Err("fake");
  }
  Task<platform::Result<std::shared_ptr<core::transport::MuxedStream>>> AsyncOpenStream() override {
    co_return platform::Err("fake");
  }
  platform::Result<void> Close() override {
    ++*closes_;
    return {};
  }
  bool IsClosed() const override { return false; }
  multiaddr::Multiaddr LocalMultiaddr() const override { return {}; }
  ID LocalPeer() const override { return {}; }
  core::crypto::PrivKeyPtr LocalPrivateKey() const override { return nullptr; }
  multiaddr::Multiaddr RemoteMultiaddr() const override { return {}; }
  ID RemotePeer() const override { return {}; }
  core::crypto::PubKeyPtr RemotePublicKey() const override { return nullptr; }
  core::transport::Transport& Transport() const override { std::abort(); }

 private:
  std::atomic<int>* closes_;
};

// An address dial function that records the order of starts and waits for its address to be
// released.
struct ScriptedAddrDial {
  cc::Mutex mu;
  std::vector<std::string> started GUARDED_BY(mu);
  std::map<std::string, cc::Chan<bool>> gates GUARDED_BY(mu);
  std::atomic<int> closes{0};

  cc::Chan<bool> Gate(const std::string& a) {
    cc::ScopedLock l(mu);
    auto it = gates.find(a);
    if (it == gates.end()) it = gates.emplace(a, cc::Chan<bool>::Make(1)).first;
    return it->second;
  }
  std::vector<std::string> Started() {
    cc::ScopedLock l(mu);
    return started;
  }
  AddrDialFunc Func() {
    return [this](cc::Context ctx, ID, multiaddr::Multiaddr a) -> Task<platform::Result<CapableConnPtr>> {
      const std::string s = a.String();
      {
        cc::ScopedLock l(mu);
        started.push_back(s);
      }
      auto gate = Gate(s);
      bool ok = false, released = false;
      {
        cc::Select sel;
        sel.Recv(gate, [&](bool v) {
          ok = v;
          released = true;
        }).Done(ctx);
        co_await cc::AsyncRun(sel);
      }
      if (!released) co_return std::unexpected(*ctx.Err());
      if (!ok) co_return platform::Err("refused");
      co_return std::make_shared<FakeCapableConn>(&closes);
    };
  }
};

dialJobPtr Job(const ID& p, const multiaddr::Multiaddr& a, const cc::Context& ctx,
               const cc::Chan<dialResult>& resp) {
  auto j = std::make_shared<dialJob>();
  j->addr = a;
  j->peer = p;
  j->ctx = ctx;
  j->resp = resp;
  return j;
}

std::string TcpAddr(int i) { return "/ip4/1.2.3.4/tcp/" + std::to_string(1000 + i); }

TEST(DialLimiter, PerPeerLimitQueuesTheRestInOrder) {
  ScriptedAddrDial sd;
  auto [ctx, cancel] = cc::WithCancel(cc::Background());
  auto resp = cc::Chan<dialResult>::Make(0);
  const ID p = ID::FromRaw("peer-l");
  {
    dialLimiter dl(1000, DefaultPerPeerRateLimit, sd.Func());
    for (int i = 0; i < 10; ++i) dl.AddDialJob(Job(p, MA(TcpAddr(i)), ctx, resp));
    ASSERT_TRUE(Eventually([&] { return sd.Started().size() == 8; }));
    EXPECT_EQ(dl.activeForPeer(p), 8);
    // One finishes (its result is taken): the 9th starts; then the 10th after the next.
    sd.Gate(TcpAddr(3)).Send(false);
    auto r = resp.Recv();
    EXPECT_EQ(r.value.Addr.String(), TcpAddr(3));
    ASSERT_TRUE(r.value.Err.has_value());
    EXPECT_EQ(r.value.Err->Text(), "refused");
    ASSERT_TRUE(Eventually([&] { return sd.Started().size() == 9; }));
    EXPECT_EQ(sd.Started()[8], TcpAddr(8));
    sd.Gate(TcpAddr(0)).Send(true);
    r = resp.Recv();
    EXPECT_EQ(r.value.Addr.String(), TcpAddr(0));
    EXPECT_TRUE(r.value.Conn != nullptr);
    ASSERT_TRUE(Eventually([&] { return sd.Started().size() == 10; }));
    EXPECT_EQ(sd.Started()[9], TcpAddr(9));
    cancel();  // the rest end with their context, and report nothing
    ASSERT_TRUE(Eventually([&] { return dl.activeForPeer(p) == 0; }));
  }
  EXPECT_EQ(sd.closes.load(), 0);
}

TEST(DialLimiter, FdTokensBoundTcpDialsButNotQuic) {
  ScriptedAddrDial sd;
  auto [ctx, cancel] = cc::WithCancel(cc::Background());
  auto resp = cc::Chan<dialResult>::Make(16);
  dialLimiter dl(2, DefaultPerPeerRateLimit, sd.Func());
  dl.AddDialJob(Job(ID::FromRaw("p1"), MA(TcpAddr(1)), ctx, resp));
  dl.AddDialJob(Job(ID::FromRaw("p2"), MA(TcpAddr(2)), ctx, resp));
  dl.AddDialJob(Job(ID::FromRaw("p3"), MA(TcpAddr(3)), ctx, resp));
  dl.AddDialJob(Job(ID::FromRaw("p3"), MA("/ip4/1.2.3.4/udp/4001/quic"), ctx, resp));
  ASSERT_TRUE(Eventually([&] { return sd.Started().size() == 3; }));
  EXPECT_EQ(dl.fdConsuming(), 2);
  EXPECT_EQ(dl.waitingOnFd(), 1u);
  EXPECT_EQ(dl.activeForPeer(ID::FromRaw("p3")), 2);  // the waiting TCP job holds a peer token
  sd.Gate(TcpAddr(1)).Send(true);
  ASSERT_TRUE(Eventually([&] { return sd.Started().size() == 4; }));
  EXPECT_EQ(sd.Started()[3], TcpAddr(3));
  EXPECT_EQ(dl.fdConsuming(), 2);
  cancel();
  ASSERT_TRUE(Eventually([&] { return dl.fdConsuming() == 0; }));
}

TEST(DialLimiter, CancelledAndClearedJobsNeverRunAndTheirTokensPassOn) {
  ScriptedAddrDial sd;
  auto [ctxA, cancelA] = cc::WithCancel(cc::Background());
  auto [ctxB, cancelB] = cc::WithCancel(cc::Background());
  auto resp = cc::Chan<dialResult>::Make(16);
  const ID a = ID::FromRaw("pa"), b = ID::FromRaw("pb");
  dialLimiter dl(1, 1, sd.Func());
  dl.AddDialJob(Job(a, MA(TcpAddr(1)), ctxA, resp));  // runs
  dl.AddDialJob(Job(a, MA(TcpAddr(2)), ctxA, resp));  // waits for a's peer token
  dl.AddDialJob(Job(b, MA(TcpAddr(3)), ctxB, resp));  // waits for the descriptor token
  dl.AddDialJob(Job(ID::FromRaw("pc"), MA(TcpAddr(4)), cc::Background(), resp));
  ASSERT_TRUE(Eventually([&] { return sd.Started().size() == 1; }));
  dl.clearAllPeerDials(a);
  cancelB();
  sd.Gate(TcpAddr(1)).Send(true);
  // a's second job was cleared and b's was cancelled: the token goes to pc's job.
  ASSERT_TRUE(Eventually([&] { return sd.Started().size() == 2; }));
  EXPECT_EQ(sd.Started()[1], TcpAddr(4));
  EXPECT_EQ(dl.activeForPeer(b), 0);
  sd.Gate(TcpAddr(4)).Send(true);
  ASSERT_TRUE(Eventually([&] { return dl.fdConsuming() == 0; }));
  EXPECT_EQ(resp.Len(), 2u);
  cancelA();
}

// A cancelled job waiting for a descriptor token hands its peer token to a waiting job of the
// same peer, which takes the freed descriptor token: the next job in the descriptor queue must
// then wait, or the limit is passed.
TEST(DialLimiter, PassingOnACancelledJobsPeerTokenKeepsTheDescriptorLimit) {
  ScriptedAddrDial sd;
  auto [ctxA, cancelA] = cc::WithCancel(cc::Background());
  auto resp = cc::Chan<dialResult>::Make(16);
  const ID pa = ID::FromRaw("pa");
  dialLimiter dl(2, 1, sd.Func());
  dl.AddDialJob(Job(ID::FromRaw("p1"), MA(TcpAddr(1)), cc::Background(), resp));  // runs
  dl.AddDialJob(Job(ID::FromRaw("p2"), MA(TcpAddr(2)), cc::Background(), resp));  // runs
  dl.AddDialJob(Job(pa, MA(TcpAddr(3)), ctxA, resp));                  // waits for a descriptor
  dl.AddDialJob(Job(ID::FromRaw("pb"), MA(TcpAddr(4)), cc::Background(), resp));  // likewise
  dl.AddDialJob(Job(pa, MA(TcpAddr(5)), cc::Background(), resp));      // waits for pa's token
  ASSERT_TRUE(Eventually([&] { return sd.Started().size() == 2; }));
  EXPECT_EQ(dl.waitingOnFd(), 2u);
  cancelA();
  sd.Gate(TcpAddr(1)).Send(true);
  ASSERT_TRUE(Eventually([&] { return sd.Started().size() == 3; }));
  EXPECT_EQ(sd.Started()[2], TcpAddr(5));
  EXPECT_EQ(dl.fdConsuming(), 2);
  EXPECT_EQ(dl.waitingOnFd(), 1u);
  sd.Gate(TcpAddr(2)).Send(true);
  ASSERT_TRUE(Eventually([&] { return sd.Started().size() == 4; }));
  EXPECT_EQ(sd.Started()[3], TcpAddr(4));
  EXPECT_EQ(dl.fdConsuming(), 2);
  sd.Gate(TcpAddr(5)).Send(true);
  sd.Gate(TcpAddr(4)).Send(true);
  ASSERT_TRUE(Eventually([&] { return dl.fdConsuming() == 0; }));
}

TEST(DialLimiter, ConnectionNobodyTakesIsClosed) {
  ScriptedAddrDial sd;
  auto [ctx, cancel] = cc::WithCancel(cc::Background());
  auto resp = cc::Chan<dialResult>::Make(0);  // nobody reads
  {
    dialLimiter dl(10, 8, sd.Func());
    dl.AddDialJob(Job(ID::FromRaw("p"), MA(TcpAddr(1)), ctx, resp));
    ASSERT_TRUE(Eventually([&] { return sd.Started().size() == 1; }));
    sd.Gate(TcpAddr(1)).Send(true);
    cancel();
    ASSERT_TRUE(Eventually([&] { return sd.closes.load() == 1; }));
  }
}

TEST(DialLimiter, FdLimitFromEnvironment) {
  const struct {
    const char* text;
    int want;
  } cases[] = {
      {nullptr, 160}, {"", 160},  {"abc", 160}, {"40", 40},        {"+7", 7},
      {"0", 160},     {"-5", 160}, {"4x", 160}, {"99999999999", 160}, {" 4", 160},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FdLimitFromEnv(c.text), c.want) << (c.text ? c.text : "(unset)");
  }
}

TEST(DialLimiter, AddressDialTimeOuts) {
  const std::string through =
      "/ip4/192.168.7.7/tcp/4001/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N/p2p-through";
  const struct {
    std::string addr;
    std::chrono::seconds want;
  } cases[] = {
      {"/ip4/192.168.1.5/udp/4001/quic", 5s},
      {"/ip4/10.0.0.1/tcp/1", 5s},
      {"/ip4/192.0.0.171/tcp/1", 5s},
      {"/ip4/240.1.2.3/tcp/1", 5s},
      {"/ip4/127.0.0.1/udp/4001/quic", 60s},
      {"/ip4/8.8.8.8/udp/4001/quic", 60s},
      {"/ip6/fd00::1/tcp/1", 60s},
      {"/dns4/example.com/tcp/1", 60s},
      {through, 5s},
  };
  for (const auto& c : cases) {
    dialJob j;
    j.addr = MA(c.addr);
    EXPECT_EQ(j.dialTimeout(), c.want) << c.addr;
  }
}

// --- backoff -------------------------------------------------------------------------------

TEST(DialBackoff, QuadraticGrowthCapClearAndExpiry) {
  auto t = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  DialBackoff b([t] { return *t; });
  const ID p = ID::FromRaw("bp");
  EXPECT_FALSE(b.Backoff(p));
  // The n-th failure in a row waits 5 + (n-1)^2 s: 5, 6, 9, 14 ...
  for (int secs : {5, 6, 9, 14}) {
    b.AddBackoff(p);
    *t += std::chrono::seconds(secs) - 1ms;
    EXPECT_TRUE(b.Backoff(p)) << secs;
    *t += 1ms;
    EXPECT_FALSE(b.Backoff(p)) << secs;  // past its end: not backed off, the entry stays
    EXPECT_EQ(b.Size(), 1u);
  }
  // ... up to 300 s from the 19th failure on.
  for (int n = 5; n <= 20; ++n) b.AddBackoff(p);
  *t += 299s;
  EXPECT_TRUE(b.Backoff(p));
  *t += 1s;
  EXPECT_FALSE(b.Backoff(p));
  // Clear starts the count again.
  b.Clear(p);
  EXPECT_EQ(b.Size(), 0u);
  b.AddBackoff(p);
  *t += 5s;
  EXPECT_FALSE(b.Backoff(p));
  // Entries whose wait ended 300 s ago are dropped, so the table does not keep every peer that
  // ever failed; a failure after that counts from 5 s again.
  for (int i = 0; i < 100; ++i) b.AddBackoff(ID::FromRaw("other-" + std::to_string(i)));
  EXPECT_EQ(b.Size(), 101u);
  *t += 306s;
  EXPECT_FALSE(b.Backoff(p));
  EXPECT_EQ(b.Size(), 0u);
  b.AddBackoff(p);
  *t += 5s;
  EXPECT_FALSE(b.Backoff(p));
}

}  // namespace
}  // namespace p2p::swarm
