#include <gtest/gtest.h>

#include <map>

#include "platform/error.h"

#include "quic/internal/ackhandler/received_packet_handler.h"
#include "quic/internal/ackhandler/sent_packet_handler.h"

namespace quic::ackhandler {
namespace {

using namespace std::chrono_literals;
const Time T0 = Time{} + 100s;

std::vector<PacketInterval> ranges(const receivedPacketHistory& h) {
  return {h.ranges().begin(), h.ranges().end()};
}

TEST(ReceivedHistory, RangesMergeIgnoreAndCap) {
  receivedPacketHistory h;
  for (PacketNumber p : {1, 2, 3, 5}) h.ReceivedPacket(p);
  EXPECT_EQ(h.GetAckRanges(), (std::vector<wire::AckRange>{{5, 5}, {1, 3}}));
  h.ReceivedPacket(4);
  EXPECT_EQ(ranges(h), (std::vector<PacketInterval>{{1, 5}}));
  h.ReceivedPacket(4);
  EXPECT_EQ(ranges(h), (std::vector<PacketInterval>{{1, 5}}));
  h.ReceivedPacket(0);
  h.ReceivedPacket(10);
  h.ReceivedPacket(8);
  EXPECT_EQ(ranges(h), (std::vector<PacketInterval>{{0, 5}, {8, 8}, {10, 10}}));

  receivedPacketHistory g;
  for (PacketNumber p = 5; p <= 12; ++p) g.ReceivedPacket(p);
  g.DeleteBelow(10);
  EXPECT_EQ(ranges(g), (std::vector<PacketInterval>{{10, 12}}));
  EXPECT_FALSE(g.ReceivedPacket(9));

  receivedPacketHistory big;
  for (PacketNumber i = 0; i <= 500; ++i) big.ReceivedPacket(2 * i);
  EXPECT_EQ(big.ranges().size(), 500u);
  EXPECT_EQ(big.ranges().front().Start, 2);
}

struct Rcv {
  congestion::RTTStats rtt;
  receivedPacketTracker t{&rtt, utils::NewLogger(utils::LogLevelNothing)};
};

TEST(ReceivedTracker, WhenAnAckIsDue) {
  Rcv r;
  r.rtt.UpdateRTT(400ms, 0ns);  // an eighth of the minimum RTT (50 ms) is later than 25 ms
  r.t.ReceivedPacket(1, T0, false);  // the first packet is acknowledged even if not ack-eliciting
  EXPECT_TRUE(r.t.ackQueued());
  ASSERT_TRUE(r.t.GetAckFrame(T0));
  EXPECT_EQ(r.t.GetAckFrame(T0), nullptr);  // nothing due: none, nothing changes

  r.t.ReceivedPacket(2, T0, true);
  EXPECT_FALSE(r.t.ackQueued());
  EXPECT_EQ(r.t.GetAlarmTimeout(), T0 + 25ms);
  EXPECT_EQ(r.t.GetAckFrame(T0 + 24ms), nullptr);
  r.t.ReceivedPacket(3, T0 + 1ms, true);  // the second ack-eliciting packet
  EXPECT_TRUE(r.t.ackQueued());
  EXPECT_TRUE(IsZero(r.t.GetAlarmTimeout()));
  auto ack = r.t.GetAckFrame(T0 + 2ms);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->DelayTime, 1ms);

  // Above 100: the tenth queues; before it the min(quarter RTT, 25 ms) timer.
  for (PacketNumber p = 101; p <= 109; ++p) {
    r.t.ReceivedPacket(p, T0 + 3ms, true);
    EXPECT_FALSE(r.t.ackQueued()) << p;
  }
  EXPECT_EQ(r.t.GetAlarmTimeout(), T0 + 3ms + 25ms);
  r.t.ReceivedPacket(110, T0 + 3ms, true);
  EXPECT_TRUE(r.t.ackQueued());
  ASSERT_TRUE(r.t.GetAckFrame(T0 + 4ms));
  // A late packet the last ACK did not cover queues an ACK at once.
  r.t.ReceivedPacket(50, T0 + 5ms, false);
  EXPECT_TRUE(r.t.ackQueued());
  // After the threshold is raised, lower packets are neither recorded nor acknowledged.
  (void)r.t.GetAckFrame(T0 + 5ms);
  r.t.IgnoreBelow(105);
  r.t.ReceivedPacket(104, T0 + 6ms, true);
  EXPECT_FALSE(r.t.ackQueued());
  EXPECT_EQ(r.t.history().ranges().front().Start, 105);
}

TEST(ReceivedTracker, NoEmptyAckAfterEverythingIsIgnored) {
  Rcv r;
  r.t.ReceivedPacket(3, T0, true);
  EXPECT_TRUE(r.t.ackQueued());
  r.t.IgnoreBelow(10);  // removes every recorded range while an ACK is queued
  EXPECT_EQ(r.t.GetAckFrame(T0), nullptr);
  EXPECT_FALSE(r.t.ackQueued());

  // A duplicate of an acknowledged packet arms the timer; once the peer confirmed that ACK and
  // everything is ignored, the timer must not stay armed in the past.
  Rcv d;
  for (PacketNumber pn = 1; pn <= 9; ++pn) d.t.ReceivedPacket(pn, T0, true);
  ASSERT_TRUE(d.t.GetAckFrame(T0));
  d.t.ReceivedPacket(5, T0 + 1ms, true);
  EXPECT_EQ(d.t.GetAlarmTimeout(), T0 + 26ms);
  d.t.IgnoreBelow(10);
  EXPECT_EQ(d.t.GetAckFrame(T0 + 30ms), nullptr);
  EXPECT_EQ(d.t.GetAlarmTimeout(), Time{});
}

TEST(ReceivedTracker, TimersWithoutRTTSampleFireAtOnce) {
  Rcv r;
  r.t.ReceivedPacket(200, T0, true);
  ASSERT_TRUE(r.t.GetAckFrame(T0));
  r.t.ReceivedPacket(201, T0 + 1ms, true);
  EXPECT_EQ(r.t.GetAlarmTimeout(), T0 + 1ms);
  EXPECT_TRUE(r.t.GetAckFrame(T0 + 1ms));
}

TEST(ReceivedHandler, HandshakeSpacesCarryNoDelay) {
  congestion::RTTStats rtt;
  receivedPacketHandler h(&rtt, nullptr, VersionTLS);
  h.ReceivedPacket(0, EncryptionInitial, T0, true);
  h.ReceivedPacket(0, Encryption1RTT, T0, true);
  auto i = h.GetAckFrame(EncryptionInitial, T0 + 5ms);
  ASSERT_TRUE(i);
  EXPECT_EQ(i->DelayTime, 0ms);
  auto a = h.GetAckFrame(Encryption1RTT, T0 + 5ms);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->DelayTime, 5ms);
  h.DropPackets(EncryptionInitial);
  EXPECT_EQ(h.GetAckFrame(EncryptionInitial, T0), nullptr);
  EXPECT_THROW(h.DropPackets(Encryption1RTT), platform::Panic);
}

// A sent-packet handler whose packet numbers are handed out without skips unless a test asks.
struct Snd : FrameHandler {
  congestion::RTTStats rtt;
  std::vector<PacketNumber> lost, acked;
  // Which packet carried each frame, so the handler can say which packet was acked or lost.
  std::map<const wire::Frame*, PacketNumber> sentIn;
  void OnAcked(wire::FramePtr f) override { acked.push_back(sentIn.at(f.get())); }
  void OnLost(const wire::FramePtr& f) override { lost.push_back(sentIn.at(f.get())); }
  sentPacketHandler h{0, &rtt, nullptr, nullptr};
  Time now = T0;
  Snd() {
    for (auto l : {EncryptionInitial, EncryptionHandshake, Encryption1RTT}) h.spaceFor(l)->pns.setNextToSkip(1 << 30);
    h.setNowFunc([this] { return now; });
  }
  void send(EncryptionLevel l, Time at, ByteCount len = 1000) {
    Packet p;
    p.PacketNumber_ = h.PopPacketNumber(l);
    p.EncryptionLevel_ = l;
    p.Length = len;
    p.SendTime = at;
    auto ping = std::make_shared<wire::PingFrame>();
    sentIn[ping.get()] = p.PacketNumber_;
    p.Frames.push_back({ping, this});
    h.SentPacket(std::move(p));
  }
  Result<void> ack(EncryptionLevel l, std::vector<wire::AckRange> r, Time at) {
    wire::AckFrame f;
    f.AckRanges = std::move(r);
    return h.ReceivedAck(f, 0, l, at);
  }
};

TEST(SentHandler, RefusesAcksForUnsentAndSkippedNumbers) {
  Snd s;
  s.send(EncryptionInitial, T0);
  auto e = s.ack(EncryptionInitial, {{0, 1}}, T0 + 1ms);
  EXPECT_EQ(e.error().Text(), "PROTOCOL_VIOLATION: Received ACK for an unsent packet");
  EXPECT_EQ(s.h.spaceFor(EncryptionInitial)->largestAcked, InvalidPacketNumber);

  Snd k;
  k.h.spaceFor(Encryption1RTT)->pns.setNextToSkip(2);
  k.h.SetHandshakeComplete();
  for (int i = 0; i < 3; ++i) k.send(Encryption1RTT, T0);  // 0, 1, 3
  EXPECT_EQ(k.h.spaceFor(Encryption1RTT)->largestSent, 3);
  auto sk = k.ack(Encryption1RTT, {{0, 3}}, T0 + 1ms);
  EXPECT_EQ(sk.error().Text(), "PROTOCOL_VIOLATION: Received an ACK for a skipped packet number");
  EXPECT_EQ(k.h.spaceFor(Encryption1RTT)->largestAcked, 3);
  EXPECT_TRUE(k.ack(Encryption1RTT, {{3, 3}, {0, 1}}, T0 + 1ms));
}

TEST(SentHandler, PacketAndTimeThresholds) {
  Snd s;
  for (int i = 0; i < 6; ++i) s.send(EncryptionInitial, T0);  // 0..5, all sent now
  ASSERT_TRUE(s.ack(EncryptionInitial, {{5, 5}}, T0));
  EXPECT_EQ(s.lost, (std::vector<PacketNumber>{0, 1, 2}));
  EXPECT_EQ(s.acked, (std::vector<PacketNumber>{5}));
  // RTT sample 0 is refused, so the loss delay is the 1 ms floor.
  Time lossTime = s.h.spaceFor(EncryptionInitial)->lossTime;
  EXPECT_EQ(lossTime, T0 + 1ms);
  EXPECT_EQ(s.h.GetLossDetectionTimeout(), lossTime);
  s.now = T0 + 2ms;
  ASSERT_TRUE(s.h.OnLossDetectionTimeout());
  EXPECT_EQ(s.lost, (std::vector<PacketNumber>{0, 1, 2, 3, 4}));
  EXPECT_EQ(s.h.bytesInFlight(), 0u);

  // Time threshold: an old packet is lost without three later acknowledged ones.
  Snd t;
  t.send(EncryptionInitial, T0);
  t.send(EncryptionInitial, T0 + 100ms);
  ASSERT_TRUE(t.ack(EncryptionInitial, {{1, 1}}, T0 + 200ms));  // RTT 100 ms, delay 112.5 ms
  EXPECT_EQ(t.lost, (std::vector<PacketNumber>{0}));
}

void collect(const std::string& line, void* ctx) { static_cast<std::vector<std::string>*>(ctx)->push_back(line); }

// Debug lines carry durations in their usual text ("100ms"), not raw nanosecond counts, and the
// loss-timer line names the loss delay last.
TEST(SentHandler, DebugLinesShowDurations) {
  std::vector<std::string> lines;
  congestion::RTTStats rtt;
  sentPacketHandler h{0, &rtt, nullptr, utils::NewLogger(utils::LogLevelDebug, "", collect, &lines)};
  h.spaceFor(EncryptionInitial)->pns.setNextToSkip(1 << 30);
  for (Time at : {T0, T0 + 100ms, T0 + 100ms}) {
    Packet p;
    p.PacketNumber_ = h.PopPacketNumber(EncryptionInitial);
    p.EncryptionLevel_ = EncryptionInitial;
    p.Length = 1000;
    p.SendTime = at;
    p.Frames.push_back({std::make_shared<wire::PingFrame>(), nullptr});
    h.SentPacket(std::move(p));
  }
  wire::AckFrame f;
  f.AckRanges = {{2, 2}};
  ASSERT_TRUE(h.ReceivedAck(f, 0, EncryptionInitial, T0 + 200ms));
  auto has = [&](const std::string& prefix, const std::string& suffix) {
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0 && l.size() >= suffix.size() &&
          l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0)
        return true;
    return false;
  };
  EXPECT_TRUE(has("\tupdated RTT: 100ms (σ: 50ms)", "")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(has("\tsetting loss timer for packet 0x1 (Initial) to ", " (in 112.5ms)"))
      << ::testing::PrintToString(lines);
}

TEST(SentHandler, ProbeTimeoutsDouble) {
  Snd s;
  s.send(EncryptionInitial, T0);
  EXPECT_EQ(s.h.GetLossDetectionTimeout(), T0 + 200ms);
  s.now = T0 + 200ms;
  ASSERT_TRUE(s.h.OnLossDetectionTimeout());
  EXPECT_EQ(s.h.ptoCount(), 1u);
  EXPECT_EQ(s.h.SendMode_(), SendPTOInitial);
  EXPECT_EQ(s.h.ShouldSendNumPackets(), 2);
  EXPECT_TRUE(s.lost.empty());  // a probe timeout declares nothing lost
  s.send(EncryptionInitial, T0 + 200ms);
  s.send(EncryptionInitial, T0 + 200ms);
  EXPECT_EQ(s.h.numProbesToSend(), 0);
  EXPECT_EQ(s.h.GetLossDetectionTimeout(), T0 + 200ms + 400ms);
  s.now = T0 + 600ms;
  ASSERT_TRUE(s.h.OnLossDetectionTimeout());
  s.send(EncryptionInitial, T0 + 600ms);
  EXPECT_EQ(s.h.GetLossDetectionTimeout(), T0 + 600ms + 800ms);
  // New data acknowledged: the counters return to zero. The same ACK again changes nothing.
  ASSERT_TRUE(s.ack(EncryptionInitial, {{0, 0}}, T0 + 700ms));
  EXPECT_EQ(s.h.ptoCount(), 0u);
  Time alarm = s.h.GetLossDetectionTimeout();
  s.now = alarm;
  ASSERT_TRUE(s.h.OnLossDetectionTimeout());
  EXPECT_EQ(s.h.ptoCount(), 1u);
  alarm = s.h.GetLossDetectionTimeout();
  ASSERT_TRUE(s.ack(EncryptionInitial, {{0, 0}}, T0 + 900ms));
  EXPECT_EQ(s.h.ptoCount(), 1u);
  EXPECT_EQ(s.h.GetLossDetectionTimeout(), alarm);
}

TEST(SentHandler, SendModeLimits) {
  Snd s;
  s.h.SetHandshakeComplete();
  for (int i = 0; i < 2000; ++i) s.send(Encryption1RTT, T0, 1);
  EXPECT_EQ(s.h.SendMode_(), SendAck);  // max outstanding
  for (int i = 0; i < 500; ++i) s.send(Encryption1RTT, T0, 1);
  EXPECT_EQ(s.h.SendMode_(), SendNone);
  s.now = s.h.GetLossDetectionTimeout();
  ASSERT_TRUE(s.h.OnLossDetectionTimeout());
  EXPECT_EQ(s.h.SendMode_(), SendNone);  // even with probes pending

  Snd c;
  c.h.SetHandshakeComplete();
  for (int i = 0; i < 47; ++i) c.send(Encryption1RTT, T0, 1000);  // beyond the 46720-byte window
  EXPECT_EQ(c.h.SendMode_(), SendAck);
  EXPECT_EQ(String(static_cast<SendMode>(9)), "invalid send mode: 9");
}

// Pacing at 50 ms and the initial window (46720 bytes) spaces 1460-byte packets 781.25 us
// apart. A wake that comes late sends every packet the time since has earned, up to the ten
// packets the budget holds at this window; before, a wake sent one packet however late it was,
// and a busy machine's wake-ups set the rate.
TEST(SentHandler, PacingBudgetKeepsWhatALateWakeEarned) {
  struct Case {
    Duration late;
    int packets;
  };
  for (const Case& tc : {Case{0us, 1}, Case{781us, 1}, Case{782us, 1}, Case{2344us, 3}, Case{5500us, 7},
                         Case{10ms, 10}, Case{1s, 10}}) {
    SCOPED_TRACE(tc.late.count());
    Snd s;
    s.h.SetHandshakeComplete();
    s.rtt.UpdateRTT(50ms, 0ms);
    ASSERT_EQ(s.rtt.SmoothedRTT(), 50ms);
    // Nothing sent yet: the whole budget, and no wait.
    EXPECT_EQ(s.h.ShouldSendNumPackets(), 10);
    EXPECT_EQ(s.h.TimeUntilSend(), Time{});
    for (int i = 0; i < 10; ++i) s.send(Encryption1RTT, T0, 1460);
    // Spent: the next packet waits for its share of time.
    EXPECT_EQ(s.h.TimeUntilSend(), T0 + 781250ns);
    s.now = T0 + tc.late;
    EXPECT_EQ(s.h.ShouldSendNumPackets(), tc.packets);
    // What the wake sends comes out of the budget; the rest keeps its place.
    for (int i = 0; i < tc.packets; ++i) s.send(Encryption1RTT, s.now, 1460);
    s.now = s.now + 1ns;
    EXPECT_EQ(s.h.ShouldSendNumPackets(), 1);
    EXPECT_GT(s.h.TimeUntilSend(), s.now - 1ns);
  }
}

// A packet sent before the budget holds one (a wake sends at least one packet, as when an
// acknowledgement wakes the loop before its pacing time) owes what it took early: the packet
// after it goes where it would have gone had the early one waited, two intervals after the
// budget was spent, however early the first went. Sends that must go regardless owe at most a
// full budget (ten packets here), so they delay the next by at most that many intervals.
TEST(SentHandler, PacketsSentBeyondTheBudgetOweTheirExcess) {
  constexpr Duration interval = 781250ns;
  struct Case {
    const char* name;
    Duration at;  // after the budget was spent, when the early packets go
    int early;    // packets sent then
    Time next;    // when the budget holds the following one
  };
  const Case cases[] = {
      {"on time", interval, 1, T0 + 2 * interval},
      {"half an interval early", interval / 2, 1, T0 + 2 * interval},
      {"at once", 0ns, 1, T0 + 2 * interval},
      {"three at once", 0ns, 3, T0 + 4 * interval},
      {"thirty at once owe ten", 0ns, 30, T0 + 11 * interval},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Snd s;
    s.h.SetHandshakeComplete();
    s.rtt.UpdateRTT(50ms, 0ms);
    for (int i = 0; i < 10; ++i) s.send(Encryption1RTT, T0, 1460);
    ASSERT_EQ(s.h.TimeUntilSend(), T0 + interval);
    s.now = T0 + c.at;
    for (int i = 0; i < c.early; ++i) s.send(Encryption1RTT, s.now, 1460);
    EXPECT_EQ(s.h.ShouldSendNumPackets(), 1);
    EXPECT_EQ(s.h.TimeUntilSend(), c.next);
  }
}

// A sender that keeps its window full, whose ACKs (one per ten packets, as the peer sends them)
// come two to a wake: the second of each pair finds the ten packets the first one freed not yet
// sent again. Its window still grows by a packet per window of acknowledged packets, as Reno's
// does when every ACK finds the window full; counted as unused room, half the ACKs grew nothing
// and the window grew at half that pace. Once the sender reports it ran out of data, such ACKs
// grow nothing.
TEST(SentHandler, WindowGrowsWhenAcksComeTwoAtATime) {
  for (bool ranOut : {false, true}) {
    SCOPED_TRACE(ranOut ? "ran out of data" : "held back by the window");
    Snd s;
    s.h.SetHandshakeComplete();
    s.rtt.UpdateRTT(20ms, 0ms);
    auto& cc = s.h.congestion();
    cc.ExitSlowstart();
    const ByteCount start = cc.GetCongestionWindow();  // 32 packets
    const auto packets = static_cast<PacketNumber>(start / 1460);
    Time at = T0;
    for (PacketNumber i = 0; i < packets; ++i) s.send(Encryption1RTT, at, 1460);
    PacketNumber acked = 0;
    // Three windows' worth of packets acknowledged, each freed packet sent again after the pair.
    while (acked < 3 * packets) {
      s.h.SetApplicationLimited(ranOut);
      at += 1ms;
      for (int k = 0; k < 2; ++k, acked += 10) ASSERT_TRUE(s.ack(Encryption1RTT, {{0, acked + 9}}, at));
      while (s.h.bytesInFlight() + 1460 <= cc.GetCongestionWindow()) s.send(Encryption1RTT, at, 1460);
    }
    EXPECT_TRUE(s.lost.empty());
    const ByteCount grown = cc.GetCongestionWindow() - start;
    if (ranOut) {
      EXPECT_LT(grown, 3 * 1460u);  // only the ACKs that found the window full
    } else {
      EXPECT_GE(grown, 3 * 1460u);
    }
  }
}

// A round that SendAck stopped grows the window only when the window itself was full. Small
// packets (100 bytes) meet the count of outstanding packets with most of a 256-packet window
// unused: every ACK then finds the sender held by that count, not by the window, and the
// unused window stays as it was. Full-sized packets meet the window, and it grows.
TEST(SentHandler, SendAckGrowsTheWindowOnlyWhenTheWindowHeldTheSender) {
  for (ByteCount size : {ByteCount{100}, ByteCount{1460}}) {
    SCOPED_TRACE(size == 100 ? "held by the count of outstanding packets" : "held by the window");
    Snd s;
    s.h.SetHandshakeComplete();
    s.rtt.UpdateRTT(20ms, 0ms);
    auto& cc = s.h.congestion();
    Time at = T0;
    // A bulk phase in slow start takes the window to 256 full packets, every ACK finding it full.
    PacketNumber next = 0;
    while (cc.GetCongestionWindow() < 256 * 1460) {
      const PacketNumber first = next;
      while (s.h.bytesInFlight() + 1460 <= cc.GetCongestionWindow()) {
        s.send(Encryption1RTT, at, 1460);
        ++next;
      }
      at += 20ms;
      ASSERT_TRUE(s.ack(Encryption1RTT, {{first, next - 1}}, at));
    }
    cc.ExitSlowstart();
    const ByteCount start = cc.GetCongestionWindow();
    // The sender fills what it may until SendAck; each ACK of ten packets is followed by ten new.
    PacketNumber acked = next;
    while (s.h.SendMode_() == SendAny) {
      s.send(Encryption1RTT, at, size);
      ++next;
    }
    ASSERT_EQ(s.h.SendMode_(), SendAck);
    if (size == 100) {
      ASSERT_LT(s.h.bytesInFlight() + 4380, start);
    }
    for (int round = 0; round < 2000; ++round) {
      if (s.h.SendMode_() == SendAck) s.h.SetHeldBack();
      at += 1ms;
      ASSERT_TRUE(s.ack(Encryption1RTT, {{acked, acked + 9}}, at));
      acked += 10;
      for (int k = 0; k < 10; ++k) s.send(Encryption1RTT, at, size);
    }
    EXPECT_TRUE(s.lost.empty());
    if (size == 100) {
      EXPECT_EQ(cc.GetCongestionWindow(), start);
    } else {
      // Reno: a packet per window's worth of acknowledged packets (20000 packets, 79 windows).
      EXPECT_GE(cc.GetCongestionWindow(), start + 50 * 1460);
    }
  }
}

TEST(SentHandler, PacketNumberLengthsRetryAndDrops) {
  Snd s;
  s.send(EncryptionInitial, T0);
  auto [pn, len] = s.h.PeekPacketNumber(EncryptionInitial);
  EXPECT_EQ(pn, 1);
  EXPECT_EQ(len, PacketNumberLen2);
  for (int i = 0; i < 32767; ++i) s.h.PopPacketNumber(EncryptionInitial);
  EXPECT_EQ(s.h.PeekPacketNumber(EncryptionInitial).second, PacketNumberLen3);

  Snd r;
  r.send(EncryptionInitial, T0);
  r.send(EncryptionInitial, T0);
  ASSERT_TRUE(r.h.ResetForRetry());
  EXPECT_EQ(r.h.bytesInFlight(), 0u);
  EXPECT_EQ(r.lost, (std::vector<PacketNumber>{0, 1}));
  EXPECT_EQ(r.h.PeekPacketNumber(EncryptionInitial).first, 2);

  Snd d;
  d.send(EncryptionHandshake, T0);
  d.send(Encryption1RTT, T0);
  EXPECT_EQ(d.h.bytesInFlight(), 2000u);
  d.h.DropPackets(EncryptionHandshake);
  EXPECT_EQ(d.h.bytesInFlight(), 1000u);
  EXPECT_TRUE(d.lost.empty());
  EXPECT_THROW(d.h.DropPackets(Encryption1RTT), platform::Panic);
}

TEST(PacketNumberGenerator, SkipsAndValidates) {
  packetNumberGenerator g(0, 500);
  EXPECT_GE(g.nextToSkip(), 2);
  EXPECT_LE(g.nextToSkip(), 1000);
  g.setNextToSkip(5);
  std::vector<PacketNumber> got;
  for (int i = 0; i < 5; ++i) got.push_back(g.Pop());
  EXPECT_EQ(got, (std::vector<PacketNumber>{0, 1, 2, 3, 4}));
  EXPECT_EQ(g.Peek(), 6);
  wire::AckFrame a;
  a.AckRanges = {{0, 6}};
  EXPECT_FALSE(g.Validate(a));
  a.AckRanges = {{6, 6}, {0, 4}};
  EXPECT_TRUE(g.Validate(a));
  // Only the ten most recent skips count.
  for (int k = 0; k < 10; ++k) {
    g.setNextToSkip(g.Peek() + 1);
    g.Pop();
  }
  a.AckRanges = {{5, 5}};
  EXPECT_TRUE(g.Validate(a));
}

TEST(SentHistory, RemoveAndIterate) {
  sentPacketHistory h;
  int calls = 0;
  ASSERT_TRUE(h.Iterate([&](Packet&) -> Result<bool> { calls++; return true; }));
  EXPECT_EQ(calls, 0);
  Packet p;
  p.PacketNumber_ = 7;
  h.SentPacket(p);
  EXPECT_EQ(h.Remove(8).error().Text(), "packet 8 not found in sent packet history");
  ASSERT_TRUE(h.Remove(7));
  EXPECT_EQ(h.Remove(7).error().Text(), "packet 7 not found in sent packet history");
  EXPECT_EQ(h.Len(), 0u);
}

}  // namespace
}  // namespace quic::ackhandler
