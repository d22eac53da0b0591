#include <gtest/gtest.h>

#include "quic/internal/congestion/cubic_sender.h"
#include "quic/internal/congestion/rtt_stats.h"

namespace quic::congestion {
namespace {

using namespace std::chrono_literals;

TEST(RTTStats, SamplesAndProbeTimeout) {
  RTTStats r;
  EXPECT_EQ(r.PTO(false), 200ms);
  EXPECT_EQ(r.PTO(true), 200ms);
  for (Duration bad : {Duration(0), Duration(-5), InfDuration}) r.UpdateRTT(bad, 0ns);
  EXPECT_EQ(r.MinRTT(), 0ns);
  r.UpdateRTT(100ms, 0ns);
  EXPECT_EQ(r.MinRTT(), 100ms);
  EXPECT_EQ(r.LatestRTT(), 100ms);
  EXPECT_EQ(r.SmoothedRTT(), 100ms);
  EXPECT_EQ(r.MeanDeviation(), 50ms);
  EXPECT_EQ(r.PTO(false), 300ms);
  r.UpdateRTT(200ms, 0ns);
  EXPECT_EQ(r.MeanDeviation(), 62500us);
  EXPECT_EQ(r.SmoothedRTT(), 112500us);
  r.SetMaxAckDelay(25ms);
  EXPECT_EQ(r.PTO(true), r.PTO(false) + 25ms);
  r.OnConnectionMigration();
  EXPECT_EQ(r.SmoothedRTT(), 0ns);
  EXPECT_EQ(r.MaxAckDelay(), 25ms);
}

TEST(RTTStats, AckDelayCorrectionNeverBelowMinRTT) {
  RTTStats r;
  r.UpdateRTT(100ms, 0ns);
  r.UpdateRTT(110ms, 20ms);  // 110 - 100 < 20: taken uncorrected
  EXPECT_EQ(r.LatestRTT(), 110ms);
  r.UpdateRTT(130ms, 20ms);
  EXPECT_EQ(r.LatestRTT(), 110ms);
  r.UpdateRTT(90ms, 50ms);
  EXPECT_EQ(r.MinRTT(), 90ms);  // the raw value
  RTTStats tiny;
  tiny.UpdateRTT(100us, 0ns);
  tiny.UpdateRTT(100us, 0ns);
  EXPECT_EQ(tiny.PTO(false), tiny.SmoothedRTT() + 1ms);
}

struct Fixture {
  DefaultClock clock;
  RTTStats rtt;
  cubicSender s{&clock, &rtt, true};
  PacketNumber next = 1;
  ByteCount inFlight = 0;
  Time now = Time{} + 1s;

  void send(int n) {
    for (int i = 0; i < n; ++i) {
      s.OnPacketSent(now, inFlight, next++, 1460, true);
      inFlight += 1460;
    }
  }
  void ack(PacketNumber pn) {
    s.OnPacketAcked(pn, 1460, inFlight, now);
    inFlight -= 1460;
  }
};

TEST(CubicSender, NewConnectionAndPacing) {
  Fixture f;
  EXPECT_TRUE(f.s.InSlowStart());
  EXPECT_TRUE(f.s.CanSend(46719));
  EXPECT_FALSE(f.s.CanSend(46720));
  EXPECT_EQ(f.s.TimeUntilSend(0), 0ns);
  f.rtt.UpdateRTT(100ms, 0ns);
  EXPECT_EQ(f.s.TimeUntilSend(0), 1562500ns);
}

TEST(CubicSender, LossEventPRRAndRecovery) {
  {
    Fixture f;
    f.send(32);
    f.s.OnPacketLost(1, 1460, f.inFlight);
    EXPECT_EQ(f.s.GetCongestionWindow(), 32704u);
    EXPECT_EQ(f.s.GetSlowStartThreshold(), 32704u);
  }
  Fixture f;
  f.send(32);
  f.ack(5);
  EXPECT_EQ(f.s.GetCongestionWindow(), 48180u);
  f.s.OnPacketLost(1, 1460, f.inFlight);
  f.inFlight -= 1460;
  EXPECT_EQ(f.s.GetCongestionWindow(), static_cast<ByteCount>(48180 * 0.7f));
  // Right after the cut nothing was sent: PRR lets a packet out though the window is full.
  EXPECT_TRUE(f.s.CanSend(f.inFlight));
  f.s.OnPacketLost(2, 1460, f.inFlight);  // same loss event
  f.inFlight -= 1460;
  ByteCount cut = f.s.GetCongestionWindow();
  EXPECT_EQ(cut, static_cast<ByteCount>(48180 * 0.7f));
  f.ack(3);
  EXPECT_TRUE(f.s.InRecovery());
  EXPECT_EQ(f.s.GetCongestionWindow(), cut);  // acks in recovery only feed PRR
  f.send(1);  // packet 33, sent after the cut
  f.ack(33);
  EXPECT_FALSE(f.s.InRecovery());
}

TEST(CubicSender, WindowFloorAndGrowth) {
  Fixture f;
  for (int i = 0; i < 12; ++i) {
    f.send(1);
    f.s.OnPacketLost(f.next - 1, 1460, f.inFlight);
    f.inFlight -= 1460;
  }
  EXPECT_EQ(f.s.GetCongestionWindow(), defaultMinimumCongestionWindow);

  // Slow start: every acked packet adds 1460, even a small one, when window-limited.
  Fixture g;
  g.send(32);
  g.s.OnPacketAcked(1, 100, g.inFlight, g.now);
  EXPECT_EQ(g.s.GetCongestionWindow(), 46720u + 1460);
}

TEST(CubicSender, RenoAvoidanceAndHeadroom) {
  DefaultClock clock;
  RTTStats rtt;
  cubicSender s(&clock, &rtt, true, 14600, protocol::DefaultMaxCongestionWindow);
  s.ExitSlowstart();
  Time now{};
  for (int i = 1; i <= 9; ++i) s.OnPacketAcked(i, 1460, 14600, now);
  EXPECT_EQ(s.GetCongestionWindow(), 14600u);
  s.OnPacketAcked(10, 1460, 14600, now);
  EXPECT_EQ(s.GetCongestionWindow(), 16060u);
  // 5000 bytes of headroom (more than 4380): not window-limited, no growth.
  for (int i = 11; i < 40; ++i) s.OnPacketAcked(i, 1460, 16060 - 5000, now);
  EXPECT_EQ(s.GetCongestionWindow(), 16060u);
}

// An ACK that finds room in the window grows it unless the sender last ran out of data: room
// left by the pacer, or by a second ACK handled before the sender could fill what the first
// freed, is no sign that the window goes unused. Until the sender says, the window test alone
// decides (more than 4380 bytes of room: no growth).
TEST(CubicSender, RoomInTheWindowGrowsItUnlessTheSenderRanOutOfData) {
  enum Report { None, RanOut, HeldBack };
  struct Case {
    const char* name;
    Report report;
    bool slowStart;
    ByteCount room;  // window less the bytes in flight before each ACK
    ByteCount grown;
  };
  for (const Case& tc : {
           Case{"avoidance, no report, room", None, false, 5000, 0},
           Case{"avoidance, ran out, room", RanOut, false, 5000, 0},
           Case{"avoidance, held back, room", HeldBack, false, 5000, 1460},
           Case{"avoidance, held back, half the window free", HeldBack, false, 7300, 1460},
           Case{"avoidance, ran out, window full", RanOut, false, 0, 1460},
           Case{"slow start, ran out, more than half free", RanOut, true, 8000, 0},
           Case{"slow start, held back, more than half free", HeldBack, true, 8000, 10 * 1460},
       }) {
    SCOPED_TRACE(tc.name);
    DefaultClock clock;
    RTTStats rtt;
    cubicSender s(&clock, &rtt, true, 14600, protocol::DefaultMaxCongestionWindow);
    if (!tc.slowStart) s.ExitSlowstart();
    if (tc.report != None) s.SetApplicationLimited(tc.report == RanOut);
    // Ten ACKs: a window's worth of packets in congestion avoidance, one packet more per ACK in
    // slow start.
    for (PacketNumber pn = 1; pn <= 10; ++pn) s.OnPacketAcked(pn, 1460, 14600 - tc.room, Time{} + 1s);
    EXPECT_EQ(s.GetCongestionWindow(), 14600 + tc.grown);
  }
}

TEST(HybridSlowStart, ThresholdsByMinRTT) {
  struct Case {
    Duration minRTT, exitAbove;
  } cases[] = {{100ms, 112500us}, {20ms, 24ms}, {200ms, 216ms}};
  for (auto c : cases) {
    for (Duration roundMin : {c.exitAbove, c.exitAbove + 1us}) {
      HybridSlowStart h;
      bool out = false;
      for (int i = 0; i < 8; ++i) out = h.ShouldExitSlowStart(roundMin, c.minRTT, 16);
      EXPECT_EQ(out, roundMin > c.exitAbove) << c.minRTT.count() << " " << roundMin.count() << " " << h.currentMinRTT.count();
    }
  }
  // The 8th sample decides; with fewer than 16 packets of window it does not end slow start.
  HybridSlowStart small;
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(small.ShouldExitSlowStart(1s, 100ms, 15));
  EXPECT_TRUE(small.hystartFound);
}

TEST(Cubic, WindowFunction) {
  DefaultClock clock;
  Cubic c(&clock);
  EXPECT_EQ(c.CongestionWindowAfterPacketLoss(100 * 1460), static_cast<ByteCount>(146000 * 0.7f));
  Time t = Time{} + 10s;
  ByteCount w = 102200;
  // The window climbs back toward the last maximum and beyond with time.
  ByteCount prev = w;
  for (int i = 1; i <= 200; ++i) {
    ByteCount next = c.CongestionWindowAfterAck(1460, prev, 100ms, t + std::chrono::milliseconds(100 * i));
    EXPECT_GE(next, prev);
    prev = next;
  }
  EXPECT_GT(prev, 146000u);
}

}  // namespace
}  // namespace quic::congestion
