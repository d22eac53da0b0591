// yamux sessions over real loopback TCP: reset, deadlines and a write held by the window, the
// accept backlog, ping, and a misbehaving peer (a frame past the window, a peer that stops
// reading) ending only its own session. Data both ways is in muxer_test.cpp.
#include "p2p/muxer/yamux/yamux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>

#include "p2p/core/network/network.h"
#include "p2p/muxer/yamux/frame.h"
#include "p2p/transport/testing.h"
#include "platform/net/errors.h"

namespace p2p::muxer::yamux {
namespace {

using namespace std::chrono_literals;
using core::mux::MuxedConnPtr;
using core::transport::MuxedStream;
using platform::Bytes;
using transport::testing::Pattern;
using transport::testing::ReadAll;

struct SessionPair {
  MuxedConnPtr client, server;
  core::transport::RawConnPtr rawClient, rawServer;
};

SessionPair MakePair(Config cfg = DefaultConfig()) {
  auto [a, b] = transport::testing::RawPair();
  Transport t(cfg);
  SessionPair p;
  p.rawClient = a;
  p.rawServer = b;
  p.client = *t.NewConn(a, false);
  p.server = *t.NewConn(b, true);
  return p;
}

TEST(Yamux, ResetAndDeadlines) {
  auto p = MakePair();
  auto s = *p.client->OpenStream();
  ASSERT_TRUE(s->Write(platform::AsBytes("hi")));
  auto in = *p.server->AcceptStream();

  // A passed read deadline fails the read with a time-out and leaves the stream usable.
  (void)in->SetReadDeadline(std::chrono::system_clock::now() + 50ms);
  uint8_t buf[8];
  ASSERT_EQ(*in->Read(buf), 2u);
  auto r = in->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(platform::net::ErrTimeout())) << r.error().Text();
  (void)in->SetReadDeadline({});
  ASSERT_TRUE(s->Write(platform::AsBytes("more")));
  ASSERT_EQ(*in->Read(buf), 4u);

  // A write past the peer's window waits; its deadline ends it.
  (void)s->SetWriteDeadline(std::chrono::system_clock::now() + 100ms);
  auto w = s->Write(Pattern(initialStreamWindow + 1000, 0));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(platform::net::ErrTimeout())) << w.error().Text();

  // The reader's reset reaches the writer; both see "stream reset".
  ASSERT_TRUE(in->Reset());
  auto rr = in->Read(buf);
  ASSERT_FALSE(rr);
  EXPECT_TRUE(rr.error().Is(core::mux::ErrReset()));
  (void)s->SetWriteDeadline({});
  bool resetSeen = false;
  for (int i = 0; i < 500 && !resetSeen; ++i) {
    auto ww = s->Write(platform::AsBytes("x"));
    if (!ww) {
      EXPECT_TRUE(ww.error().Is(core::mux::ErrReset())) << ww.error().Text();
      resetSeen = true;
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_TRUE(resetSeen);
}

TEST(Yamux, AcceptBacklogResetsTheExcess) {
  Config cfg = DefaultConfig();
  cfg.AcceptBacklog = 2;
  auto p = MakePair(cfg);
  std::vector<std::shared_ptr<MuxedStream>> opened;
  for (int i = 0; i < 3; ++i) {
    opened.push_back(*p.client->OpenStream());
    // The third stream's reset may already be back when it writes.
    auto w = opened.back()->Write(platform::AsBytes("x"));
    if (i < 2) {
      ASSERT_TRUE(w) << w.error().Text();
    }
  }
  // The third is reset by the server; the first two wait to be accepted.
  uint8_t b;
  auto r = opened[2]->Read(std::span<uint8_t>(&b, 1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(core::mux::ErrReset())) << r.error().Text();
  for (int i = 0; i < 2; ++i) {
    auto in = p.server->AcceptStream();
    ASSERT_TRUE(in);
    ASSERT_EQ(*(*in)->Read(std::span<uint8_t>(&b, 1)), 1u);
  }
}

TEST(Yamux, PingAndClose) {
  auto p = MakePair();
  auto rtt = platform::concurrency::BlockOn(Ping(p.client));
  ASSERT_TRUE(rtt) << rtt.error().Text();
  auto s = *p.client->OpenStream();
  auto in = *p.server->AcceptStream();
  ASSERT_TRUE(p.client->Close());
  EXPECT_TRUE(p.client->IsClosed());
  uint8_t b;
  auto r = s->Read(std::span<uint8_t>(&b, 1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrSessionShutdown()));
  EXPECT_FALSE(p.client->OpenStream());
  // The peer's session ends too (its connection closed) and its accept fails.
  auto a = p.server->AcceptStream();
  EXPECT_FALSE(a);
  auto rr = in->Read(std::span<uint8_t>(&b, 1));
  EXPECT_FALSE(rr);
}

// A raw peer speaking frames by hand against a real session.
TEST(Yamux, MisbehavingPeerEndsOnlyItsSession) {
  struct Case {
    const char* name;
    Header h;
  };
  const Case cases[] = {
      {"data past the window", Header{0, typeData, flagSYN, 1, initialStreamWindow + 1}},
      {"bad version", Header{1, typePing, flagSYN, 0, 1}},
      {"bad type", Header{0, 9, 0, 0, 0}},
      {"our own stream parity", Header{0, typeWindowUpdate, flagSYN, 2, 0}},
  };
  auto good = MakePair();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [raw, peerRaw] = transport::testing::RawPair();
    auto session = *Transport().NewConn(peerRaw, true);
    uint8_t hdr[headerSize];
    EncodeHeader(hdr, c.h);
    ASSERT_TRUE(raw->Write(platform::ByteView(hdr, headerSize)));
    // The session answers with a go-away (protocol error) and closes the connection.
    Bytes got;
    uint8_t buf[64];
    for (;;) {
      auto n = raw->Read(buf);
      if (!n) break;
      got.insert(got.end(), buf, buf + *n);
    }
    ASSERT_GE(got.size(), headerSize);
    const Header away = DecodeHeader(got.data() + got.size() - headerSize);
    EXPECT_EQ(away.Type, typeGoAway);
    EXPECT_EQ(away.Length, uint32_t(goAwayProtoErr));
    for (int i = 0; i < 500 && !session->IsClosed(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(session->IsClosed());
  }
  // The other session is untouched.
  auto s = *good.client->OpenStream();
  ASSERT_TRUE(s->Write(platform::AsBytes("ok")));
  auto in = *good.server->AcceptStream();
  uint8_t b[2];
  ASSERT_EQ(*in->Read(b), 2u);
}

// A frame that opens a stream, carries data and ends it at once: the reader gets all the data
// (handed over in pieces as it arrives) before the end.
TEST(Yamux, DataArrivesBeforeTheEndThatCameWithIt) {
  auto [raw, peerRaw] = transport::testing::RawPair();
  auto session = *Transport().NewConn(peerRaw, true);
  const Bytes data = Pattern(200 * 1024, 5);
  Bytes frame(headerSize + data.size());
  EncodeHeader(frame.data(), Header{0, typeData, uint16_t(flagSYN | flagFIN), 1, uint32_t(data.size())});
  std::copy(data.begin(), data.end(), frame.begin() + headerSize);
  std::thread writer([&, raw = raw] { ASSERT_TRUE(raw->Write(frame)); });
  auto in = session->AcceptStream();
  ASSERT_TRUE(in);
  auto got = ReadAll(**in);
  writer.join();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, data);
}

TEST(Yamux, PeerThatStopsReadingTimesOutTheWriter) {
  Config cfg = DefaultConfig();
  cfg.ConnectionWriteTimeout = 300ms;
  cfg.MaxStreamWindowSize = 64 << 20;
  auto [raw, peerRaw] = transport::testing::RawPair();
  auto session = *Transport(cfg).NewConn(peerRaw, false);
  auto s = *session->OpenStream();
  // The raw peer grants a large window and then never reads: our writes fill the socket
  // buffers and the session's write time-out ends it.
  uint8_t hdr[headerSize];
  EncodeHeader(hdr, Header{0, typeWindowUpdate, flagACK, 1, 60u << 20});
  ASSERT_TRUE(raw->Write(platform::ByteView(hdr, headerSize)));
  const Bytes chunk = Pattern(1 << 20, 3);
  platform::Result<size_t> w;
  for (int i = 0; i < 60; ++i) {
    w = s->Write(chunk);
    if (!w) break;
  }
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(ErrConnectionWriteTimeout())) << w.error().Text();
  for (int i = 0; i < 500 && !session->IsClosed(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(session->IsClosed());
}

// The window a reader grants never counts bytes of a frame that are still arriving: at any
// moment the peer's credit (the initial window and every update) stays within the largest
// window plus what it has sent, so a slow reader holds at most one window of data.
TEST(Yamux, WindowUpdatesNeverGrantBytesStillArriving) {
  Config cfg = DefaultConfig();
  cfg.MaxStreamWindowSize = 1 << 20;
  cfg.EnableKeepAlive = false;
  auto [raw, peerRaw] = transport::testing::RawPair();
  auto session = *Transport(cfg).NewConn(peerRaw, true);

  std::atomic<uint64_t> credit{initialStreamWindow};
  std::thread updates([&, raw = raw] {
    uint8_t hdr[headerSize];
    for (;;) {
      size_t got = 0;
      while (got < headerSize) {
        auto n = raw->Read(std::span<uint8_t>(hdr + got, headerSize - got));
        if (!n || *n == 0) return;
        got += *n;
      }
      const Header h = DecodeHeader(hdr);
      if (h.Type == typeWindowUpdate) credit += h.Length;
    }
  });

  // Open the stream and wait for the grant of the larger window that comes with its ACK.
  uint8_t hdr[headerSize];
  EncodeHeader(hdr, Header{0, typeWindowUpdate, flagSYN, 1, 0});
  ASSERT_TRUE(raw->Write(platform::ByteView(hdr, headerSize)));
  auto in = session->AcceptStream();
  ASSERT_TRUE(in);
  for (int i = 0; i < 500 && credit < cfg.MaxStreamWindowSize; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(credit.load(), cfg.MaxStreamWindowSize);

  std::atomic<uint64_t> read{0};
  std::thread reader([&, s = *in] {
    Bytes buf(64 << 10);
    for (;;) {
      auto n = s->Read(buf);
      if (!n) return;
      read += *n;
    }
  });
  // Three whole windows, each one frame that arrives in slices with pauses between them.
  constexpr size_t kSlice = 64 << 10;
  uint64_t sent = 0;
  for (int frame = 0; frame < 3; ++frame) {
    for (int i = 0; i < 500 && credit - sent < cfg.MaxStreamWindowSize; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(credit - sent, cfg.MaxStreamWindowSize) << "frame " << frame;
    EncodeHeader(hdr, Header{0, typeData, 0, 1, cfg.MaxStreamWindowSize});
    ASSERT_TRUE(raw->Write(platform::ByteView(hdr, headerSize)));
    for (uint32_t off = 0; off < cfg.MaxStreamWindowSize; off += kSlice) {
      ASSERT_TRUE(raw->Write(Pattern(kSlice, off)));
      sent += kSlice;
      for (int i = 0; i < 500 && read < sent; ++i) std::this_thread::sleep_for(2ms);
      std::this_thread::sleep_for(5ms);  // time for an update the reader's reads would send
      ASSERT_LE(credit.load(), cfg.MaxStreamWindowSize + sent) << "frame " << frame << " at " << off;
    }
  }
  EXPECT_EQ(read.load(), sent);
  (void)session->Close();
  (void)raw->Close();
  reader.join();
  updates.join();
}

}  // namespace
}  // namespace p2p::muxer::yamux
