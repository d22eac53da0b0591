#include "engine/p2p/conn/connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "engine/crypto/ed25519/ed25519.h"
#include "engine/libs/log/logger.h"
#include "engine/p2p/conn/framing.h"
#include "engine/p2p/conn/packet.h"
#include "engine/p2p/conn/secret_connection.h"
#include "engine/p2p/conn/test_util.h"
#include "platform/amino/amino.h"
#include "platform/amino/prefix.h"
#include "platform/concurrency/mutex.h"
#include "platform/encoding/hex.h"

namespace engine::p2p::conn {
namespace {

using platform::Bytes;
using platform::Error;
using namespace std::chrono_literals;

std::string Hex(const Bytes& b) { return platform::encoding::HexEncodeUpper(b); }
std::string PrefixHex(const char* name) {
  auto p = platform::amino::NameToDisfix(name).prefix;
  return Hex(Bytes(p.begin(), p.end()));
}

Bytes Framed(uint8_t ch, uint8_t eof, Bytes body) {
  PacketMsg m;
  m.ChannelID = ch;
  m.EOF_ = eof;
  m.Bytes = std::move(body);
  return *Cdc().MarshalBinaryLengthPrefixed(m);
}

// Reads framed packets as a peer would.
struct RawPeer {
  NetConnPtr c;
  platform::Result<void> ReadFull(uint8_t* b, size_t n) { return conn::ReadFull(*c, b, n); }
  PacketPtr Next() {
    auto body = ReadLengthPrefixed(*this, 1 << 20);
    if (!body) return nullptr;
    PacketPtr p;
    if (!Cdc().UnmarshalBinaryBare(*body, p)) return nullptr;
    return p;
  }
};

// Collects what a connection hands to its callbacks.
struct Sink {
  platform::concurrency::Mutex mu;
  platform::concurrency::CondVar cv;
  std::vector<std::pair<uint8_t, Bytes>> msgs;
  std::vector<std::string> errors;

  MConnection::ReceiveCb OnReceive() {
    return [this](uint8_t ch, platform::ByteView b) {
      platform::concurrency::ScopedLock l(mu);
      msgs.emplace_back(ch, Bytes(b.begin(), b.end()));
      cv.NotifyAll();
    };
  }
  MConnection::ErrorCb OnError() {
    return [this](const Error& e) {
      platform::concurrency::ScopedLock l(mu);
      errors.push_back(e.Text());
      cv.NotifyAll();
    };
  }
  // Waits (up to 20 s, a guard against hangs) for `n` messages.
  bool WaitMsgs(size_t n) {
    platform::concurrency::ScopedLock l(mu);
    return cv.WaitUntil(mu, std::chrono::steady_clock::now() + 20s, [&] { return msgs.size() >= n; });
  }
  // The errors so far; the connection's threads may still add one, so read under the lock.
  std::vector<std::string> Errors() {
    platform::concurrency::ScopedLock l(mu);
    return errors;
  }
  std::string WaitError() {
    platform::concurrency::ScopedLock l(mu);
    cv.WaitUntil(mu, std::chrono::steady_clock::now() + 20s, [&] { return !errors.empty(); });
    return errors.empty() ? "" : errors[0];
  }
};

MConnConfig FastConfig() {
  MConnConfig c;
  c.SendRate = c.RecvRate = 50'000'000;
  c.FlushThrottle = 10ms;
  return c;
}

struct Fixture {
  NetConnPtr local, raw;
  Sink sink;
  std::unique_ptr<MConnection> mc;
  Fixture(std::vector<ChannelDescriptor> chs, MConnConfig cfg = FastConfig()) {
    std::tie(local, raw) = testing::TcpPair();
    mc = std::make_unique<MConnection>(local, chs, sink.OnReceive(), sink.OnError(), cfg);
    EXPECT_TRUE(mc->Start());
  }
  ~Fixture() {
    (void)mc->Stop();
    mc->Join();
  }
};

TEST(MConnection, PacketBytes) {
  EXPECT_EQ(Hex(*Cdc().MarshalBinaryLengthPrefixed(PacketPing{})), "04" + PrefixHex("zidudodaro/p2p/PacketPing"));
  EXPECT_EQ(Hex(*Cdc().MarshalBinaryLengthPrefixed(PacketPong{})), "04" + PrefixHex("zidudodaro/p2p/PacketPong"));
  EXPECT_EQ(Hex(Framed(0x30, 1, {0x61, 0x62})), "0C" + PrefixHex("zidudodaro/p2p/PacketMsg") + "083010011A026162");
  // The same bytes written out, so a change of the prefix rule cannot pass unnoticed.
  EXPECT_EQ(Hex(*Cdc().MarshalBinaryLengthPrefixed(PacketPing{})), "0493DF68DA");
  EXPECT_EQ(Hex(*Cdc().MarshalBinaryLengthPrefixed(PacketPong{})), "046D9EE757");
  EXPECT_EQ(Hex(Framed(0x30, 1, {0x61, 0x62})), "0C5106E837083010011A026162");
  // Channel 0 and a continuing packet carry neither field.
  EXPECT_EQ(Hex(Framed(0, 0, {0x61})), "07" + PrefixHex("zidudodaro/p2p/PacketMsg") + "1A0161");
  PacketMsg m;
  m.ChannelID = 0x30;
  m.EOF_ = 1;
  m.Bytes = {0xAB};
  EXPECT_EQ(m.String(), "PacketMsg{30:AB T:1}");
}

TEST(MConnection, LargestPacketSize) {
  Fixture f({{0x01, 1}});
  EXPECT_EQ(f.mc->maxPacketMsgSize(), 1047u);
}

TEST(MConnection, MessagesAreCutIntoPackets) {
  struct Case {
    size_t size;
    std::vector<size_t> packets;
  };
  for (const auto& c : std::vector<Case>{{2500, {1024, 1024, 452}}, {1024, {1024}}, {0, {0}}}) {
    Fixture f({{0x30, 1}});
    Bytes msg(c.size, 0x42);
    ASSERT_TRUE(f.mc->Send(0x30, msg));
    RawPeer peer{f.raw};
    for (size_t i = 0; i < c.packets.size(); ++i) {
      auto p = peer.Next();
      const auto* m = dynamic_cast<const PacketMsg*>(p.get());
      ASSERT_TRUE(m) << c.size;
      EXPECT_EQ(m->ChannelID, 0x30);
      EXPECT_EQ(m->Bytes.size(), c.packets[i]);
      EXPECT_EQ(m->EOF_, i + 1 == c.packets.size() ? 1 : 0);
    }
  }
}

TEST(MConnection, PacketsAreReassembled) {
  Fixture f({{0x30, 1}, {0x40, 1}});
  Bytes wire;
  platform::Append(wire, Framed(0x30, 0, Bytes(1024, 1)));
  platform::Append(wire, Framed(0x40, 1, Bytes{9}));  // another channel in between
  platform::Append(wire, Framed(0x30, 0, Bytes(1024, 2)));
  platform::Append(wire, Framed(0x30, 1, Bytes(452, 3)));
  ASSERT_TRUE(f.raw->Write(wire));
  ASSERT_TRUE(f.sink.WaitMsgs(2));
  EXPECT_EQ(f.sink.msgs[0], (std::pair<uint8_t, Bytes>{0x40, Bytes{9}}));
  EXPECT_EQ(f.sink.msgs[1].first, 0x30);
  EXPECT_EQ(f.sink.msgs[1].second.size(), 2500u);
  EXPECT_EQ(f.sink.msgs[1].second[2499], 3);
}

TEST(MConnection, PriorityDecidesTheShareOfBytes) {
  ChannelDescriptor warm{0x03, 1, 1}, low{0x01, 1, 10}, high{0x02, 5, 10};
  MConnConfig cfg = FastConfig();
  cfg.SendRate = 100'000;  // 10 kB per 100 ms sample
  Fixture f({warm, low, high}, cfg);
  std::vector<Bytes> lows(5, Bytes(10000, 1)), highs(5, Bytes(10000, 2));
  // The warm-up message uses up the first samples, so both channels below are queued before
  // either sends.
  ASSERT_TRUE(f.mc->TrySend(0x03, Bytes(20000, 3)));
  for (auto& m : lows) ASSERT_TRUE(f.mc->TrySend(0x01, std::move(m)));
  for (auto& m : highs) ASSERT_TRUE(f.mc->TrySend(0x02, std::move(m)));
  RawPeer peer{f.raw};
  size_t bytes[4] = {0, 0, 0, 0};
  int ended = 0;
  while (ended < 5) {
    auto p = peer.Next();
    const auto* m = dynamic_cast<const PacketMsg*>(p.get());
    ASSERT_TRUE(m);
    bytes[m->ChannelID] += m->Bytes.size();
    if (m->ChannelID == 0x02 && m->EOF_ == 1) ++ended;
  }
  // The high channel finished 50000 bytes; the low one had about a fifth of that.
  ASSERT_GT(bytes[1], 0u);
  double ratio = static_cast<double>(bytes[2]) / static_cast<double>(bytes[1]);
  EXPECT_GT(ratio, 3.0) << bytes[1] << " " << bytes[2];
  EXPECT_LT(ratio, 8.0) << bytes[1] << " " << bytes[2];
}

TEST(MConnection, BadInputFailsOnlyThisConnection) {
  struct Case {
    const char* name;
    std::vector<ChannelDescriptor> chs;
    std::function<Bytes()> wire;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"message over capacity", {{0x01, 1, 1, 0, 100}}, [] { return Framed(0x01, 1, Bytes(101, 0)); },
       "received message exceeds available capacity: 100 < 101"},
      {"message over capacity across packets", {{0x01, 1, 1, 0, 100}},
       [] {
         Bytes w = Framed(0x01, 0, Bytes(60, 0));
         platform::Append(w, Framed(0x01, 1, Bytes(41, 0)));
         return w;
       },
       "received message exceeds available capacity: 100 < 101"},
      {"oversized packet", {{0x01, 1}},
       [] {
         Bytes w{0x96, 0x08};  // 1046 bytes follow: 1048 with the prefix
         w.resize(1048, 0);
         return w;
       },
       "read overflow, maxSize is 1047 but this length-prefixed amino binary object is 2+1046 bytes"},
      {"unknown channel", {{0x01, 1}}, [] { return Framed(0x7F, 1, Bytes{1}); }, "unknown channel 7F"},
      {"unknown packet kind", {{0x01, 1}}, [] { return Bytes{0x04, 0x01, 0x02, 0x03, 0x04}; }, ""},
      {"garbage", {{0x01, 1}}, [] { return Bytes{0x03, 0xFF, 0xFF, 0xFF}; }, ""},
  };
  for (const auto& c : cases) {
    Fixture f(c.chs);
    ASSERT_TRUE(f.raw->Write(c.wire()));
    auto err = f.sink.WaitError();
    EXPECT_FALSE(err.empty()) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(err, c.want) << c.name;
    }
    EXPECT_FALSE(f.mc->IsRunning());
    // The stream was closed: the peer sees the end.
    Bytes sink(64);
    while (true) {
      auto r = f.raw->Read(sink.data(), sink.size());
      if (!r) break;
    }
    EXPECT_EQ(f.sink.Errors().size(), 1u);
  }
}

TEST(MConnection, PingIsAnsweredByOnePongAtOnce) {
  MConnConfig cfg = FastConfig();
  cfg.FlushThrottle = 1h;  // a pong must not wait for the throttle
  Fixture f({{0x01, 1}}, cfg);
  auto ping = *Cdc().MarshalBinaryLengthPrefixed(PacketPing{});
  ASSERT_TRUE(f.raw->Write(ping));
  RawPeer peer{f.raw};
  auto p = peer.Next();
  EXPECT_TRUE(dynamic_cast<const PacketPong*>(p.get()));
}

TEST(MConnection, MissingPongFailsTheConnection) {
  MConnConfig cfg = FastConfig();
  cfg.PingInterval = 100ms;
  cfg.PongTimeout = 50ms;
  Fixture f({{0x01, 1}}, cfg);
  RawPeer peer{f.raw};
  auto p = peer.Next();
  EXPECT_TRUE(dynamic_cast<const PacketPing*>(p.get()));
  EXPECT_EQ(f.sink.WaitError(), "pong timeout");
}

TEST(MConnection, PeerThatStopsReadingFailsOnlyItsConnection) {
  MConnConfig cfg = FastConfig();
  cfg.PingInterval = 2s;
  cfg.PongTimeout = 200ms;
  Fixture f({{0x01, 1, 100}}, cfg);
  // Far more than the socket buffers hold; the raw peer never reads.
  for (int i = 0; i < 100; ++i) f.mc->TrySend(0x01, Bytes(1 << 20, 1));
  auto err = f.sink.WaitError();
  EXPECT_FALSE(err.empty());
  EXPECT_FALSE(f.mc->IsRunning());
}

TEST(MConnection, CanSendCountsMessagesNotPlaces) {
  MConnConfig cfg = FastConfig();
  cfg.SendRate = 10'000;
  Fixture f({{0x01, 1, 5}}, cfg);
  EXPECT_TRUE(f.mc->CanSend(0x01));
  ASSERT_TRUE(f.mc->Send(0x01, Bytes(1 << 20, 1)));
  EXPECT_FALSE(f.mc->CanSend(0x01));
  EXPECT_TRUE(f.mc->TrySend(0x01, Bytes{1}));  // the queue still has places
  EXPECT_FALSE(f.mc->CanSend(0x02));           // unknown channel
  EXPECT_FALSE(f.mc->Send(0x02, Bytes{1}));
}

// Records the debug lines it is handed; answers whether it writes them as it was told.
class DebugSpy final : public libs::log::Logger {
 public:
  struct Record {
    platform::concurrency::Mutex mu;
    std::vector<std::string> lines;  // message, then the pairs' keys
  };
  DebugSpy(bool writesDebug, std::shared_ptr<Record> r) : writesDebug_(writesDebug), r_(std::move(r)) {}
  void Debug(std::string_view msg, const libs::log::KeyVals& kv) const override {
    platform::concurrency::ScopedLock l(r_->mu);
    r_->lines.emplace_back(msg);
    (void)kv;
  }
  void Error(std::string_view, const libs::log::KeyVals&) const override {}
  void Info(std::string_view, const libs::log::KeyVals&) const override {}
  libs::log::LoggerPtr With(const libs::log::KeyVals&) const override {
    return std::make_shared<DebugSpy>(writesDebug_, r_);
  }
  bool Enabled(uint8_t level) const override { return level != libs::log::kLevelDebug || writesDebug_; }

 private:
  bool writesDebug_;
  std::shared_ptr<Record> r_;
};

// The lines of every message sent and received carry the connection's text and the message in
// hex: a logger that drops debug lines must not have them built at all, and one that writes
// them still gets every one.
TEST(MConnection, PerMessageDebugLinesAreBuiltOnlyWhenWritten) {
  for (bool writesDebug : {false, true}) {
    SCOPED_TRACE(writesDebug ? "debug written" : "debug dropped");
    auto rec = std::make_shared<DebugSpy::Record>();
    NetConnPtr local, raw;
    std::tie(local, raw) = testing::TcpPair();
    Sink sink;
    MConnection mc(local, {{0x30, 1, 10}}, sink.OnReceive(), sink.OnError(), FastConfig());
    mc.SetLogger(std::make_shared<DebugSpy>(writesDebug, rec));
    ASSERT_TRUE(mc.Start());
    ASSERT_TRUE(raw->Write(Framed(0x30, 1, Bytes{9, 9})));
    ASSERT_TRUE(sink.WaitMsgs(1));
    ASSERT_TRUE(mc.Send(0x30, Bytes{7}));
    ASSERT_TRUE(mc.TrySend(0x30, Bytes{8}));
    RawPeer peer{raw};
    for (int got = 0; got < 2;) {
      auto p = peer.Next();
      ASSERT_NE(p, nullptr);
      if (dynamic_cast<const PacketMsg*>(p.get())) ++got;
    }
    (void)mc.Stop();
    mc.Join();
    std::vector<std::string> perMessage;
    for (const auto& l : rec->lines) {
      if (l == "Read PacketMsg" || l == "Received bytes" || l == "Send" || l == "TrySend" || l == "Flush") {
        perMessage.push_back(l);
      }
    }
    if (!writesDebug) {
      EXPECT_TRUE(perMessage.empty()) << perMessage.size() << " lines, the first " << perMessage[0];
    } else {
      for (const char* want : {"Read PacketMsg", "Received bytes", "Send", "TrySend", "Flush"}) {
        EXPECT_NE(std::find(perMessage.begin(), perMessage.end(), want), perMessage.end()) << want;
      }
    }
  }
}

TEST(MConnection, StoppedConnectionRefusesAtOnceAndReportsNothing) {
  Fixture f({{0x01, 1}});
  ASSERT_TRUE(f.mc->Stop());
  EXPECT_FALSE(f.mc->Stop());
  EXPECT_FALSE(f.mc->Send(0x01, Bytes{1}));
  EXPECT_FALSE(f.mc->TrySend(0x01, Bytes{1}));
  EXPECT_FALSE(f.mc->CanSend(0x01));
  f.mc->Join();
  EXPECT_TRUE(f.sink.Errors().empty());
}

TEST(MConnection, FlushStopDeliversEverythingQueued) {
  MConnConfig cfg = FastConfig();
  cfg.FlushThrottle = 1h;
  cfg.SendRate = 1'000'000;
  Fixture f({{0x01, 1, 20}}, cfg);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(f.mc->TrySend(0x01, Bytes(3000, static_cast<uint8_t>(i))));
  f.mc->FlushStop();
  RawPeer peer{f.raw};
  int whole = 0;
  size_t bytes = 0;
  while (auto p = peer.Next()) {
    if (const auto* m = dynamic_cast<const PacketMsg*>(p.get())) {
      bytes += m->Bytes.size();
      whole += m->EOF_;
    }
  }
  EXPECT_EQ(whole, 20);
  EXPECT_EQ(bytes, 60000u);
}

// Two ends over a secret connection on loopback: messages both ways on several channels,
// pings answered, rates limited.
TEST(MConnection, TwoEndsOverASecretConnection) {
  auto [ca, cb] = testing::TcpPair();
  auto ka = crypto::ed25519::GenPrivKey(), kb = crypto::ed25519::GenPrivKey();
  auto fb = std::async(std::launch::async, [&, cb = cb] { return SecretConnection::Make(cb, kb); });
  auto sa = SecretConnection::Make(ca, ka);
  auto sb = fb.get();
  ASSERT_TRUE(sa && sb);

  MConnConfig cfg;
  cfg.SendRate = cfg.RecvRate = 2'000'000;
  cfg.FlushThrottle = 10ms;
  cfg.PingInterval = 1s;
  cfg.PongTimeout = 900ms;  // generous: a loaded machine (or a sanitizer) must not miss a pong
  std::vector<ChannelDescriptor> chs = {{0x20, 5, 10}, {0x30, 1, 10}};
  Sink a, b;
  MConnection ma(*sa, chs, a.OnReceive(), a.OnError(), cfg);
  MConnection mb(*sb, chs, b.OnReceive(), b.OnError(), cfg);
  ASSERT_TRUE(ma.Start());
  ASSERT_TRUE(mb.Start());

  Bytes big(400'000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(ma.Send(0x30, big));
  ASSERT_TRUE(ma.Send(0x20, Bytes{1, 2, 3}));
  ASSERT_TRUE(mb.Send(0x30, Bytes{4}));
  ASSERT_TRUE(b.WaitMsgs(2));
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(a.WaitMsgs(1));
  // The higher-priority channel's message overtook the long one.
  EXPECT_EQ(b.msgs[0], (std::pair<uint8_t, Bytes>{0x20, Bytes{1, 2, 3}}));
  EXPECT_EQ(b.msgs[1].second, big);
  EXPECT_EQ(a.msgs[0], (std::pair<uint8_t, Bytes>{0x30, Bytes{4}}));
  // 400 kB at 2 MB/s cannot pass in less than the samples it needs (unlimited, loopback
  // carries it in a few milliseconds).
  EXPECT_GE(elapsed, 100ms);
  auto st = ma.Status();
  ASSERT_EQ(st.Channels.size(), 2u);
  EXPECT_EQ(st.Channels[0].Priority, 5);
  EXPECT_GT(st.Channels[1].RecentlySent, 0);

  // Afterwards only pings and pongs flow, 10 bytes a round each way: two rounds, answered in
  // time, leave both ends running.
  int64_t ra = ma.Status().RecvMonitor.Bytes, rb = mb.Status().RecvMonitor.Bytes;
  for (int i = 0; i < 4000; ++i) {
    if (ma.Status().RecvMonitor.Bytes >= ra + 20 && mb.Status().RecvMonitor.Bytes >= rb + 20) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(ma.Status().RecvMonitor.Bytes, ra + 20);
  EXPECT_TRUE(ma.IsRunning());
  EXPECT_TRUE(mb.IsRunning());
  auto errorsA = a.Errors(), errorsB = b.Errors();
  EXPECT_TRUE(errorsA.empty()) << errorsA[0];
  EXPECT_TRUE(errorsB.empty()) << errorsB[0];
  (void)ma.Stop();
  (void)mb.Stop();
  ma.Join();
  mb.Join();
}

TEST(MConnection, BadSettingsAreProgrammingErrors) {
  auto [local, raw] = testing::TcpPair();
  MConnConfig cfg;
  cfg.PongTimeout = cfg.PingInterval;
  EXPECT_THROW(MConnection(local, {{0x01, 1}}, nullptr, nullptr, cfg), platform::Panic);
  EXPECT_THROW(MConnection(local, {{0x01, 0}}, nullptr, nullptr, MConnConfig{}), platform::Panic);
  EXPECT_EQ((ChannelDescriptor{0x01, 1}.FillDefaults().RecvMessageCapacity), 22020096);
}

}  // namespace
}  // namespace engine::p2p::conn
