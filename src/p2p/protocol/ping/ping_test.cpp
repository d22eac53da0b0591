// Ping between two basic hosts on loopback TCP (plaintext, yamux).
#include "p2p/protocol/ping/ping.h"

#include <gtest/gtest.h>

#include <thread>

#include "p2p/host/basic/basic_host.h"
#include "p2p/swarm/testing.h"
#include "platform/concurrency/executor.h"
#include "platform/log/core.h"
#include "platform/log/formats.h"
#include "platform/log/sink.h"
#include "platform/testing/log_capture.h"

namespace p2p::protocol::ping {
namespace {

using platform::testing::LogCapture;

namespace cc = platform::concurrency;
namespace network = core::network;
using namespace std::chrono_literals;
using swarm::testing::Node;

// A basic host over a fresh swarm on loopback TCP (plaintext, yamux).
class TestHost {
 public:
  TestHost() : n(swarm::testing::MakeNode(swarm::testing::Security::Plaintext)) {
    h = *host::basic::BasicHost::NewHost(cc::Background(), n.sw, {});
  }
  ~TestHost() { (void)h->Close(); }
  core::peer::ID ID() const { return n.id; }
  core::peerstore::Peerstore& Peerstore() { return *n.ps; }
  void SetStreamHandler(const core::protocol::ID& pid, network::StreamHandler handler) {
    h->SetStreamHandler(pid, std::move(handler));
  }
  network::Task<platform::Result<network::StreamPtr>> NewStream(cc::Context ctx, core::peer::ID p,
                                                                std::vector<core::protocol::ID> pids) {
    return h->NewStream(std::move(ctx), std::move(p), std::move(pids));
  }
  operator core::host::Host&() { return *h; }  // NOLINT: the tests hand the host on

  Node n;
  std::shared_ptr<host::basic::BasicHost> h;
};

void Connect(TestHost& a, TestHost& b) { swarm::testing::Introduce(a.n, b.n); }

TEST(Ping, ThreeRoundTripsThenTheCallerStops) {
  TestHost a, b;
  PingService svc(*b.h);
  Connect(a, b);
  auto [ctx, cancel] = cc::WithCancel(cc::Background());
  cc::Chan<Result> results = cc::BlockOn(Ping(ctx, *a.h, b.ID()));
  for (int i = 0; i < 3; ++i) {
    auto [r, ok] = results.Recv();
    ASSERT_TRUE(ok);
    EXPECT_FALSE(r.Error.has_value()) << r.Error->Text();
    EXPECT_GT(r.RTT.count(), 0);
  }
  EXPECT_GT(a.Peerstore().LatencyEWMA(b.ID()).count(), 0);
  cancel();
  // Closed without a fourth result: the exchange under way is aborted by the reset.
  auto [r, ok] = results.Recv();
  EXPECT_FALSE(ok);
}

TEST(Ping, WrongBytesAreAnErrorAndPingingGoesOn) {
  TestHost a, b;
  b.SetStreamHandler(ID, [](network::StreamPtr s) -> cc::Task<void> {
    uint8_t buf[PingSize];
    for (;;) {
      size_t got = 0;
      while (got < PingSize) {
        auto op = s->AsyncRead(std::span<uint8_t>(buf + got, PingSize - got));
        auto n = co_await std::move(op);
        if (!n) co_return;
        got += *n;
      }
      buf[0] ^= 1;
      auto wr = s->AsyncWrite(platform::ByteView(buf, PingSize));
      if (!co_await std::move(wr)) co_return;
    }
  });
  Connect(a, b);
  auto [ctx, cancel] = cc::WithCancel(cc::Background());
  cc::Chan<Result> results = cc::BlockOn(Ping(ctx, *a.h, b.ID()));
  for (int i = 0; i < 2; ++i) {
    auto [r, ok] = results.Recv();
    ASSERT_TRUE(ok);
    ASSERT_TRUE(r.Error.has_value());
    EXPECT_EQ(r.Error->Text(), "ping packet was incorrect!");
    EXPECT_EQ(r.RTT.count(), 0);
  }
  EXPECT_EQ(a.Peerstore().LatencyEWMA(b.ID()).count(), 0);
  cancel();
  while (results.Recv().ok) {
  }
}

TEST(Ping, AStreamThatCannotOpenGivesOneError) {
  TestHost a, b;  // a knows no address of b
  cc::Chan<Result> results = cc::BlockOn(Ping(cc::Background(), *a.h, b.ID()));
  auto [r, ok] = results.Recv();
  ASSERT_TRUE(ok);
  ASSERT_TRUE(r.Error.has_value());
  EXPECT_EQ(r.Error->Text(), "failed to dial " + b.ID().String() + ": no addresses");
  EXPECT_FALSE(results.Recv().ok);
}

template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 3000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}


TEST(Ping, AnsweringSideEchoesBlocksAndResetsOnSilenceOrClose) {
  TestHost a, b;
  LogCapture logs;
  b.SetStreamHandler(ID, [log = logs.Logger()](network::StreamPtr s) {
    return PingHandlerWithTimeout(std::move(s), 300ms, log);
  });
  Connect(a, b);
  auto readN = [](network::NetStream& s, size_t n) {
    platform::Bytes out(n);
    size_t got = 0;
    while (got < n) {
      auto r = s.Read(std::span<uint8_t>(out.data() + got, n - got));
      if (!r) return std::optional<platform::Bytes>();
      got += *r;
    }
    return std::optional<platform::Bytes>(out);
  };
  // 64 bytes at once come back as two echoes.
  auto s = *cc::BlockOn(a.NewStream(cc::Background(), b.ID(), {ID}));
  platform::Bytes two(64);
  for (size_t i = 0; i < two.size(); ++i) two[i] = uint8_t(i * 7);
  ASSERT_TRUE(s->Write(two));
  EXPECT_EQ(readN(*s, 64), two);
  // 31 bytes and then silence: reset once the limit has passed.
  ASSERT_TRUE(s->Write(platform::Bytes(31, 1)));
  uint8_t buf[8];
  auto r = s->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text(), "EOF");
  EXPECT_TRUE(Eventually([&] { return logs.Count("ping timeout") == 1; })) << logs.sink->Text();
  // Closing our side after an exchange: reset at once, well before the limit.
  auto s2 = *cc::BlockOn(a.NewStream(cc::Background(), b.ID(), {ID}));
  ASSERT_TRUE(s2->Write(platform::Bytes(32, 9)));
  EXPECT_EQ(readN(*s2, 32), platform::Bytes(32, 9));
  ASSERT_TRUE(s2->Close());
  auto r2 = s2->Read(buf);
  ASSERT_FALSE(r2.has_value());
  EXPECT_NE(r2.error().Text(), "EOF");
  // The end of the peer's data is logged with its own text, at debug level, and is no time-out.
  EXPECT_TRUE(Eventually([&] { return logs.sink->Lines().size() == 2; })) << logs.sink->Text();
  EXPECT_EQ(logs.Count("ping timeout"), 1u) << logs.sink->Text();
  EXPECT_EQ(logs.Count("level=debug"), 2u) << logs.sink->Text();
  EXPECT_EQ(logs.Count("msg=EOF"), 1u) << logs.sink->Text();
}

}  // namespace
}  // namespace p2p::protocol::ping
