#include "p2p/core/metrics/bandwidth.h"

#include <atomic>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

namespace p2p::core::metrics {
namespace {

using namespace std::chrono_literals;

// A counter on its own sweeper with a clock that moves only when told; the test samples by hand.
// The clock is read by the threads that mark bytes while the test moves it.
struct Fixture {
  std::atomic<flow::Clock::duration> now{1000s};
  std::shared_ptr<flow::Sweeper> sweeper =
      std::make_shared<flow::Sweeper>([this] { return flow::Clock::time_point() + now.load(); }, false);
  BandwidthCounter bw{sweeper};

  void Tick() {
    now.store(now.load() + 1s);
    sweeper->Sample();
  }
};

TEST(Bandwidth, NewCounterReportsZeros) {
  Fixture f;
  Stats t = f.bw.GetBandwidthTotals();
  EXPECT_EQ(t.TotalIn, 0);
  EXPECT_EQ(t.TotalOut, 0);
  EXPECT_EQ(t.RateIn, 0);
  EXPECT_TRUE(f.bw.GetBandwidthByPeer().empty());
  EXPECT_TRUE(f.bw.GetBandwidthByProtocol().empty());
}

TEST(Bandwidth, TotalsAppearAtTheNextSampleAndRatesSmooth) {
  Fixture f;
  f.bw.LogSentMessage(1000);
  EXPECT_EQ(f.bw.GetBandwidthTotals().TotalOut, 0);
  f.Tick();
  Stats s = f.bw.GetBandwidthTotals();
  EXPECT_EQ(s.TotalOut, 1000);
  EXPECT_DOUBLE_EQ(s.RateOut, 1000);
  // A quiet second: the rate decays by the smoothing factor.
  f.Tick();
  const double alpha = 1 - std::exp(-1.0);
  EXPECT_NEAR(f.bw.GetBandwidthTotals().RateOut, 1000 * (1 - alpha), 1e-9);
  // 2000 bytes in the next second.
  f.bw.LogSentMessage(2000);
  f.Tick();
  double expected = 1000 * (1 - alpha);
  expected += alpha * (2000 - expected);
  EXPECT_NEAR(f.bw.GetBandwidthTotals().RateOut, expected, 1e-9);
  EXPECT_EQ(f.bw.GetBandwidthTotals().TotalOut, 3000);

  // Long silence: the meter goes idle at rate 0, keeping its total, and resumes from it.
  for (int i = 0; i < 100; ++i) f.Tick();
  EXPECT_EQ(f.bw.GetBandwidthTotals().RateOut, 0);
  EXPECT_EQ(f.bw.GetBandwidthTotals().TotalOut, 3000);
  f.bw.LogSentMessage(500);
  f.Tick();
  EXPECT_EQ(f.bw.GetBandwidthTotals().TotalOut, 3500);
  EXPECT_DOUBLE_EQ(f.bw.GetBandwidthTotals().RateOut, 500);

  // Size 0 changes nothing.
  f.bw.LogRecvMessage(0);
  f.Tick();
  EXPECT_EQ(f.bw.GetBandwidthTotals().TotalIn, 0);
}

TEST(Bandwidth, PerPeerAndPerProtocol) {
  Fixture f;
  peer::ID a = peer::ID::FromRaw("peer-a"), b = peer::ID::FromRaw("peer-b");
  f.bw.LogSentMessageStream(100, "/x", a);
  f.bw.LogRecvMessageStream(40, "/y", b);
  f.Tick();
  EXPECT_EQ(f.bw.GetBandwidthTotals().TotalOut, 0);  // stream reports leave the totals alone

  auto by_peer = f.bw.GetBandwidthByPeer();
  ASSERT_EQ(by_peer.size(), 2u);
  EXPECT_EQ(by_peer[a].TotalOut, 100);
  EXPECT_EQ(by_peer[a].TotalIn, 0);
  EXPECT_EQ(by_peer[b].TotalIn, 40);
  EXPECT_EQ(by_peer[b].TotalOut, 0);
  EXPECT_EQ(by_peer[b].RateOut, 0);
  auto by_proto = f.bw.GetBandwidthByProtocol();
  EXPECT_EQ(by_proto["/x"].TotalOut, 100);
  EXPECT_EQ(f.bw.GetBandwidthForProtocol("/y").TotalIn, 40);

  // Asking about an unknown peer creates its empty meters.
  peer::ID c = peer::ID::FromRaw("peer-c");
  Stats sc = f.bw.GetBandwidthForPeer(c);
  EXPECT_EQ(sc.TotalIn + sc.TotalOut, 0);
  EXPECT_EQ(f.bw.GetBandwidthByPeer().size(), 3u);

  // Trimming at a later time drops the meters that did not change since.
  f.now.store(f.now.load() + 10s);
  f.bw.LogSentMessageStream(1, "/x", a);
  f.Tick();
  f.bw.TrimIdle(flow::Clock::time_point() + f.now.load() - 1s);
  auto trimmed = f.bw.GetBandwidthByPeer();
  ASSERT_EQ(trimmed.size(), 1u);
  EXPECT_EQ(trimmed.begin()->first, a);

  f.bw.LogSentMessage(7);
  f.Tick();
  f.bw.Reset();
  Stats t = f.bw.GetBandwidthTotals();
  EXPECT_EQ(t.TotalOut, 0);
  EXPECT_EQ(t.RateOut, 0);
  EXPECT_TRUE(f.bw.GetBandwidthByPeer().empty());
  EXPECT_TRUE(f.bw.GetBandwidthByProtocol().empty());
}

// A stream's meters, found once, mark what the calls by name mark (totals, its protocol, its
// peer), and after a Reset or a trim they mark the meters listed then, not the ones that went.
TEST(Bandwidth, StreamMetersMarkTheListedMeters) {
  Fixture f;
  peer::ID a = peer::ID::FromRaw("peer-a"), b = peer::ID::FromRaw("peer-b");
  auto sa = f.bw.NewStreamMeters("/x", a);
  auto sb = f.bw.NewStreamMeters("/y", b);
  ASSERT_TRUE(sa && sb);
  sa->LogSent(100);
  sa->LogRecv(30);
  sb->LogRecv(40);
  sb->LogSent(0);  // nothing, but b's meters out exist as a look-up by name makes them
  f.Tick();
  Stats t = f.bw.GetBandwidthTotals();
  EXPECT_EQ(t.TotalOut, 100);
  EXPECT_EQ(t.TotalIn, 70);
  auto by_peer = f.bw.GetBandwidthByPeer();
  EXPECT_EQ(by_peer.size(), 2u);
  EXPECT_EQ(by_peer[a].TotalOut, 100);
  EXPECT_EQ(by_peer[a].TotalIn, 30);
  EXPECT_EQ(by_peer[b].TotalIn, 40);
  EXPECT_EQ(f.bw.GetBandwidthForProtocol("/x").TotalOut, 100);
  EXPECT_EQ(f.bw.GetBandwidthForProtocol("/y").TotalIn, 40);

  // b's meters go idle and are trimmed; its stream marks again and b is listed anew.
  f.now.store(f.now.load() + 10s);
  sa->LogSent(1);
  f.Tick();
  f.bw.TrimIdle(flow::Clock::time_point() + f.now.load() - 1s);
  ASSERT_EQ(f.bw.GetBandwidthByPeer().size(), 1u);
  sb->LogRecv(5);
  f.Tick();
  EXPECT_EQ(f.bw.GetBandwidthByPeer()[b].TotalIn, 5);
  EXPECT_EQ(f.bw.GetBandwidthByProtocol()["/y"].TotalIn, 5);

  f.bw.Reset();
  sa->LogSent(9);
  f.Tick();
  EXPECT_EQ(f.bw.GetBandwidthTotals().TotalOut, 9);
  EXPECT_EQ(f.bw.GetBandwidthForPeer(a).TotalOut, 9);
  EXPECT_EQ(f.bw.GetBandwidthForProtocol("/x").TotalOut, 9);
}

TEST(Bandwidth, GlobalSweeperSamplesOnItsOwn) {
  BandwidthCounter bw;
  bw.LogRecvMessage(4096);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (bw.GetBandwidthTotals().TotalIn != 4096 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(bw.GetBandwidthTotals().TotalIn, 4096);
}

TEST(Bandwidth, ConcurrentMarkingLosesNothing) {
  Fixture f;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) f.bw.LogSentMessageStream(3, "/p", peer::ID::FromRaw("same"));
    });
  for (int i = 0; i < 5; ++i) f.Tick();
  for (auto& t : threads) t.join();
  f.Tick();
  EXPECT_EQ(f.bw.GetBandwidthForProtocol("/p").TotalOut, 4 * 10000 * 3);
}

}  // namespace
}  // namespace p2p::core::metrics
