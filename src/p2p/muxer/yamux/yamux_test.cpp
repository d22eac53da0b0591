// yamux sessions over real loopback TCP: the wire form written out by hand; reset, deadlines
// and a write held by the window, the accept backlog, ping, blocking reads ended every way
// while they wait, and a misbehaving peer (a frame past the window, a peer that stops reading)
// ending only its own session; frames split across reads or many in one read, and when a slow
// reader grants window; and over secio, many writers on one connection, a spoiled frame and an
// end while sealed frames wait. Data both ways is in muxer_test.cpp.
#include "p2p/muxer/yamux/yamux.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>

#include "p2p/core/network/network.h"
#include "p2p/core/transport/testing.h"
#include "p2p/muxer/yamux/frame.h"
#include "p2p/security/secio/secio.h"
#include "p2p/transport/testing.h"
#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/executor.h"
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

// The bytes on the wire, written out by hand (so that the session's encoder and this test do
// not share a mistake): twelve-byte headers in network byte order with version 0, the types
// data 0, window update 1, ping 2 and go-away 3, the flags SYN 1, ACK 2, FIN 4 and RST 8, odd
// stream IDs from the client and even ones from the server.
TEST(Yamux, WireForm) {
  Config cfg = DefaultConfig();
  cfg.EnableKeepAlive = false;  // no ping of its own among the frames read below
  auto [raw, peerRaw] = transport::testing::RawPair();
  auto client = *Transport(cfg).NewConn(peerRaw, false);
  // A frame that never comes fails the test instead of holding it.
  ASSERT_TRUE(raw->SetReadDeadline(std::chrono::system_clock::now() + 60s));
  const auto read = [&raw = raw](size_t n) {
    auto got = core::transport::testing::ReadExactly(*raw, n);
    EXPECT_TRUE(got) << got.error().Text();
    return got ? *got : Bytes{};
  };

  // Opening a stream (a window update with SYN and no increment), its data, its half-close
  // (a window update with FIN), then a reset of a second stream.
  auto s = *client->OpenStream();
  ASSERT_TRUE(s->Write(platform::AsBytes("hi")));
  ASSERT_TRUE(s->Close());
  ASSERT_EQ(read(12), (Bytes{0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}));
  ASSERT_EQ(read(14), (Bytes{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 'h', 'i'}));
  ASSERT_EQ(read(12), (Bytes{0, 1, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0}));
  auto s3 = *client->OpenStream();
  ASSERT_TRUE(s3->Reset());
  ASSERT_EQ(read(12), (Bytes{0, 1, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0}));
  ASSERT_EQ(read(12), (Bytes{0, 1, 0, 8, 0, 0, 0, 3, 0, 0, 0, 0}));

  // A ping is answered with ACK and the same value.
  ASSERT_TRUE(raw->Write(Bytes{0, 2, 0, 1, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78}));
  ASSERT_EQ(read(12), (Bytes{0, 2, 0, 2, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78}));

  // A stream the server opens with data: accepted and read; its acknowledgement goes back.
  ASSERT_TRUE(raw->Write(Bytes{0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 2, 'o', 'k'}));
  auto in = client->AcceptStream();
  ASSERT_TRUE(in) << in.error().Text();
  uint8_t buf[2];
  ASSERT_EQ(*(*in)->Read(buf), 2u);
  EXPECT_EQ(Bytes(buf, buf + 2), (Bytes{'o', 'k'}));
  ASSERT_EQ(read(12), (Bytes{0, 1, 0, 2, 0, 0, 0, 2, 0, 0, 0, 0}));

  // A normal go-away: the session opens no more streams.
  ASSERT_TRUE(raw->Write(Bytes{0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  std::optional<platform::Error> refused;
  for (int i = 0; i < 500 && !refused; ++i) {
    if (auto o = client->OpenStream(); !o) {
      refused = o.error();
    } else {
      (void)(*o)->Reset();
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->Is(ErrRemoteGoAway())) << refused->Text();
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

// A stream the client opened and the server accepted, its first byte through: both ends live.
std::pair<std::shared_ptr<core::mux::MuxedStream>, std::shared_ptr<core::mux::MuxedStream>> OpenedStream(SessionPair& p) {
  auto out = *p.client->OpenStream();
  EXPECT_TRUE(out->Write(platform::AsBytes("x")));
  auto in = *p.server->AcceptStream();
  uint8_t one[1];
  EXPECT_EQ(*in->Read(one), 1u);
  return {out, in};
}

// A blocking read that waits with nothing buffered, ended each way: the data (at least one
// byte, then the rest), a time-out that leaves the stream usable, the peer's reset, the peer's
// end after the data that came before it, or the session's end. Then a reader on another
// thread, reading in odd sizes (inside one received buffer, and across buffers) while a
// writer sends frames of many sizes, must get every byte in order.
TEST(Yamux, BlockingReadsEndedEveryWayWhileTheyWait) {
  enum class End { kData, kDeadline, kReset, kCloseAfterData, kSessionClose };
  for (End end : {End::kData, End::kDeadline, End::kReset, End::kCloseAfterData, End::kSessionClose}) {
    SCOPED_TRACE("end " + std::to_string(int(end)));
    auto p = MakePair();
    auto [out, in] = OpenedStream(p);
    if (end == End::kDeadline) (void)in->SetReadDeadline(std::chrono::system_clock::now() + 200ms);
    std::atomic<bool> entered{false};
    platform::Result<size_t> got = size_t{0};
    Bytes buf(100);
    std::thread reader([&] {
      entered = true;
      got = in->Read(buf);
    });
    while (!entered) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);  // the reader is waiting (or about to; either is fine)
    const Bytes data = Pattern(40, 9);
    switch (end) {
      case End::kData:
      case End::kCloseAfterData:
        ASSERT_TRUE(out->Write(data));
        if (end == End::kCloseAfterData) { ASSERT_TRUE(out->Close()); }
        break;
      case End::kDeadline:
        break;
      case End::kReset:
        ASSERT_TRUE(out->Reset());
        break;
      case End::kSessionClose:
        ASSERT_TRUE(p.server->Close());
        break;
    }
    reader.join();
    switch (end) {
      case End::kData:
      case End::kCloseAfterData: {
        ASSERT_TRUE(got) << got.error().Text();
        ASSERT_GT(*got, 0u);  // a read returns at least one byte
        Bytes all(buf.begin(), buf.begin() + *got);
        while (all.size() < data.size()) {
          auto n = in->Read(buf);
          ASSERT_TRUE(n) << n.error().Text();
          all.insert(all.end(), buf.begin(), buf.begin() + *n);
        }
        EXPECT_EQ(all, data);
        if (end == End::kCloseAfterData) {
          auto r = in->Read(buf);
          ASSERT_FALSE(r);
          EXPECT_TRUE(r.error().Is(core::network::ErrEOF())) << r.error().Text();
        }
        break;
      }
      case End::kDeadline: {
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().Is(platform::net::ErrTimeout())) << got.error().Text();
        (void)in->SetReadDeadline({});
        ASSERT_TRUE(out->Write(data));
        Bytes all;
        while (all.size() < data.size()) {
          auto n = in->Read(buf);
          ASSERT_TRUE(n) << n.error().Text();
          all.insert(all.end(), buf.begin(), buf.begin() + *n);
        }
        EXPECT_EQ(all, data);
        break;
      }
      case End::kReset:
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().Is(core::mux::ErrReset())) << got.error().Text();
        break;
      case End::kSessionClose:
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().Is(ErrSessionShutdown())) << got.error().Text();
        break;
    }
  }

  // Many frames of many sizes, read in odd sizes on another thread while they arrive.
  auto p = MakePair();
  auto [out, in] = OpenedStream(p);
  const Bytes data = Pattern(24 << 20, 4);
  // A window never granted back fails the reads instead of hanging them.
  (void)in->SetReadDeadline(std::chrono::system_clock::now() + 60s);
  std::thread writer([&] {
    size_t at = 0;
    for (size_t i = 0; at < data.size(); ++i) {
      const size_t n = std::min(data.size() - at, std::array<size_t, 5>{1, 300, 65536, 262145, 1 << 20}[i % 5]);
      if (!out->Write(platform::ByteView(data.data() + at, n))) break;
      at += n;
    }
  });
  Bytes got(data.size());
  size_t have = 0;
  for (size_t i = 0; have < got.size(); ++i) {
    const size_t want = std::min(got.size() - have, std::array<size_t, 4>{1, 7, 4093, 70001}[i % 4]);
    auto n = in->Read(std::span<uint8_t>(got.data() + have, want));
    ASSERT_TRUE(n) << n.error().Text();
    have += *n;
  }
  writer.join();
  EXPECT_TRUE(got == data);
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
// moment the peer's credit (the initial window and every update) stays within the window
// plus what it has sent, so a slow reader holds at most one window of data. The largest window
// is the initial one here, so every frame can fill the peer's whole credit: once the reader has
// read everything, that is at least half the window (an update goes out once half is free) and
// at most all of it, depending on how the reads split the frames.
TEST(Yamux, WindowUpdatesNeverGrantBytesStillArriving) {
  Config cfg = DefaultConfig();
  cfg.MaxStreamWindowSize = initialStreamWindow;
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

  // Open the stream; its acknowledgement grants nothing beyond the initial window.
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
  // Three frames, each as large as the credit, that arrive in slices with pauses between them.
  constexpr size_t kSlice = 64 << 10;
  uint64_t sent = 0;
  for (int frame = 0; frame < 3; ++frame) {
    const uint64_t half = cfg.MaxStreamWindowSize / 2;
    for (int i = 0; i < 500 && credit - sent < half; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(credit - sent, half) << "frame " << frame;
    const uint32_t length = uint32_t(std::min<uint64_t>(credit - sent, cfg.MaxStreamWindowSize));
    EncodeHeader(hdr, Header{0, typeData, 0, 1, length});
    ASSERT_TRUE(raw->Write(platform::ByteView(hdr, headerSize)));
    for (uint32_t off = 0; off < length; off += kSlice) {
      const size_t n = std::min<size_t>(kSlice, length - off);
      ASSERT_TRUE(raw->Write(Pattern(n, uint8_t(off))));
      sent += n;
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

// Frames read by hand from a raw peer's side of a session.
Header ReadFrame(core::transport::RawConn& raw, Bytes* payload = nullptr) {
  const Bytes hdr = transport::testing::ReadExactly(raw, headerSize);
  if (hdr.size() != headerSize) return Header{0xff, 0xff, 0, 0, 0};
  const Header h = DecodeHeader(hdr.data());
  if (h.Type == typeData && h.Length > 0) {
    Bytes body = transport::testing::ReadExactly(raw, h.Length);
    if (payload) *payload = std::move(body);
  }
  return h;
}

// Sends a ping and reads the session's frames up to its answer: the frames the session
// queued before it read the ping. Returns the window the session granted among them.
uint64_t GrantedUpTo(core::transport::RawConn& raw, uint32_t pingID, uint32_t stream) {
  uint8_t hdr[headerSize];
  EncodeHeader(hdr, Header{0, typePing, flagSYN, 0, pingID});
  EXPECT_TRUE(raw.Write(platform::ByteView(hdr, headerSize)));
  uint64_t granted = 0;
  for (;;) {
    const Header h = ReadFrame(raw);
    if (h.Version == 0xff) {
      ADD_FAILURE() << "connection ended before the ping's answer";
      return granted;
    }
    if (h.Type == typePing && (h.Flags & flagACK) && h.Length == pingID) return granted;
    if (h.Type == typeWindowUpdate && h.StreamID == stream) granted += h.Length;
  }
}

// A raw peer sends many frames for three streams in one write (a stream's opening, data of
// many sizes, a ping, the ends); the session's connection hands them over whole in one read
// or in slices that split headers and payloads at every offset. Every stream reads exactly
// its bytes, and the ping is answered.
TEST(Yamux, FramesSplitAcrossReadsAndManyInOneRead) {
  const std::vector<std::vector<size_t>> slicings = {{}, {1, 2, 3, 5, 7, 12, 13}, {11, 4096}, {65536}};
  for (const auto& slices : slicings) {
    SCOPED_TRACE("slices starting " + (slices.empty() ? std::string("unlimited") : std::to_string(slices[0])));
    auto [raw, peerRaw] = transport::testing::RawPair();
    Config cfg = DefaultConfig();
    cfg.EnableKeepAlive = false;
    auto session = *Transport(cfg).NewConn(std::make_shared<transport::testing::Sliced>(peerRaw, slices), true);

    const uint32_t ids[] = {1, 3, 5};
    std::map<uint32_t, Bytes> want;
    Bytes wire;
    auto frame = [&](const Header& h, platform::ByteView payload = {}) {
      uint8_t hdr[headerSize];
      EncodeHeader(hdr, h);
      wire.insert(wire.end(), hdr, hdr + headerSize);
      wire.insert(wire.end(), payload.begin(), payload.end());
    };
    for (uint32_t id : ids) frame(Header{0, typeWindowUpdate, flagSYN, id, 0});
    // Payloads past the connection reader's buffer are handed to the stream in that buffer,
    // after the header's bytes, between pieces copied from other frames.
    const size_t sizes[] = {1, 2, 11, 12, 13, 100, 70000, 999, 4096, 131000, 40000, 3};
    uint8_t seed = 0;
    for (size_t n : sizes) {
      for (uint32_t id : ids) {
        const Bytes data = Pattern(n, seed++);
        want[id].insert(want[id].end(), data.begin(), data.end());
        frame(Header{0, typeData, 0, id, uint32_t(n)}, data);
      }
    }
    frame(Header{0, typePing, flagSYN, 0, 77});
    for (uint32_t id : ids) frame(Header{0, typeData, flagFIN, id, 0});
    ASSERT_TRUE(raw->Write(wire));

    for (uint32_t id : ids) {
      auto in = session->AcceptStream();
      ASSERT_TRUE(in) << in.error().Text();
      auto got = ReadAll(**in);
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, want[id]) << "stream " << id;
    }
    // The answer to the ping in the middle came back (after the streams' acknowledgements).
    bool answered = false;
    while (!answered) {
      const Header h = ReadFrame(*raw);
      ASSERT_NE(h.Version, 0xff) << "connection ended before the ping's answer";
      answered = h.Type == typePing && (h.Flags & flagACK) && h.Length == 77;
    }
  }
}

// A reader that reads a full window slowly, 16 KiB at a time: the session grants window only
// once half the window has been read (then exactly what was read), never for bytes still
// held; whatever the largest window, such a reader keeps the initial one.
TEST(Yamux, WindowUpdatesAtHalfTheWindowUnderASlowReader) {
  for (uint32_t largest : {initialStreamWindow, uint32_t(1) << 20}) {
    SCOPED_TRACE("largest window " + std::to_string(largest));
    const uint32_t window = initialStreamWindow;
    Config cfg = DefaultConfig();
    cfg.MaxStreamWindowSize = largest;
    cfg.EnableKeepAlive = false;
    auto [raw, peerRaw] = transport::testing::RawPair();
    auto session = *Transport(cfg).NewConn(peerRaw, true);

    uint8_t hdr[headerSize];
    EncodeHeader(hdr, Header{0, typeWindowUpdate, flagSYN, 1, 0});
    ASSERT_TRUE(raw->Write(platform::ByteView(hdr, headerSize)));
    auto in = session->AcceptStream();
    ASSERT_TRUE(in);
    // The acknowledgement grants nothing: a stream starts at the initial window.
    uint32_t ping = 1;
    uint64_t credit = initialStreamWindow + GrantedUpTo(*raw, ping++, 1);
    ASSERT_EQ(credit, window);

    // The peer sends all its credit; the ping after it makes sure all of it is held.
    const Bytes data = Pattern(window, 9);
    constexpr uint32_t kFrame = 64 << 10;
    for (uint32_t off = 0; off < window; off += kFrame) {
      EncodeHeader(hdr, Header{0, typeData, 0, 1, kFrame});
      ASSERT_TRUE(raw->Write(platform::ByteView(hdr, headerSize)));
      ASSERT_TRUE(raw->Write(platform::ByteView(data.data() + off, kFrame)));
    }
    ASSERT_EQ(GrantedUpTo(*raw, ping++, 1), 0u);

    constexpr size_t kRead = 16 << 10;
    Bytes got;
    uint64_t granted = 0;
    for (size_t read = kRead; read <= window; read += kRead) {
      Bytes buf(kRead);
      auto n = (*in)->Read(buf);
      ASSERT_TRUE(n) << n.error().Text();
      ASSERT_EQ(*n, kRead);  // all of it is held: every read is whole
      got.insert(got.end(), buf.begin(), buf.end());
      granted += GrantedUpTo(*raw, ping++, 1);
      EXPECT_EQ(granted, read / (window / 2) * (window / 2)) << "after " << read << " bytes read";
    }
    EXPECT_EQ(got, data);
  }
}


// A connection that reads the yamux frames passing through it, both ways: per stream, the
// window the session behind it granted (the initial window plus its updates) and the data its
// peer sent. What the peer sees on the wire, with two real sessions at either end. With a
// `delay`, what this side writes reaches the peer that much later, as over a path with that
// round trip: a write is taken at once and a pump on the connection's executor sends it when
// its time comes, in order, so a write is never held up behind the one before it.
class FrameTap final : public transport::testing::ForwardingConn {
 public:
  explicit FrameTap(core::transport::RawConnPtr c, std::chrono::steady_clock::duration delay = {})
      : ForwardingConn(std::move(c)), delay_(delay) {
    if (delay_ > delay_.zero()) {
      platform::concurrency::Spawn(
          c_->Executor().value_or(platform::concurrency::ExecutorPool::Network().Executor()),
          Pump(c_, line_, failed_));
    }
  }
  ~FrameTap() override { EndLine(); }

  platform::concurrency::Task<platform::Result<size_t>> AsyncRead(std::span<uint8_t> out) override {
    auto r = co_await c_->AsyncRead(out);
    if (r) in_.Parse(mu_, platform::ByteView(out.data(), *r));
    co_return r;
  }
  platform::concurrency::Task<platform::Result<size_t>> AsyncWrite(platform::ByteView data) override {
    // Counted before the bytes leave: the peer never sees a grant the tap has not.
    out_.Parse(mu_, data);
    if (delay_ == delay_.zero()) co_return co_await c_->AsyncWrite(data);
    Delayed d{std::chrono::steady_clock::now() + delay_, Bytes(data.begin(), data.end())};
    {
      // Under the lock that closes the line: a send on a closed channel raises.
      std::lock_guard lock(lineMu_);
      if (ended_ || failed_->load() || !line_.TrySend(std::move(d))) {
        co_return std::unexpected(platform::Err("tap closed"));
      }
    }
    co_return data.size();
  }
  platform::Result<void> Close() override {
    EndLine();
    return c_->Close();
  }
  std::optional<platform::concurrency::AnyExecutor> Executor() const override { return c_->Executor(); }

  // The window this side granted on `id`, and the data the peer sent on it.
  uint64_t Granted(uint32_t id) {
    std::lock_guard lock(mu_);
    return initialStreamWindow + out_.updates[id];
  }
  uint64_t Received(uint32_t id) {
    std::lock_guard lock(mu_);
    return in_.data[id];
  }

 private:
  struct Direction {
    uint8_t hdr[headerSize];
    size_t have = 0;
    uint64_t skip = 0;
    std::map<uint32_t, uint64_t> updates, data;
    void Parse(std::mutex& mu, platform::ByteView b) {
      std::lock_guard lock(mu);
      while (!b.empty()) {
        if (skip > 0) {
          const size_t n = size_t(std::min<uint64_t>(skip, b.size()));
          skip -= n;
          b = b.subspan(n);
          continue;
        }
        const size_t n = std::min(headerSize - have, b.size());
        std::copy_n(b.begin(), n, hdr + have);
        have += n;
        b = b.subspan(n);
        if (have < headerSize) break;
        have = 0;
        const Header h = DecodeHeader(hdr);
        if (h.Type == typeWindowUpdate) updates[h.StreamID] += h.Length;
        if (h.Type == typeData) {
          data[h.StreamID] += h.Length;
          skip = h.Length;
        }
      }
    }
  };
  struct Delayed {
    std::chrono::steady_clock::time_point due;
    Bytes bytes;
  };
  static platform::concurrency::Task<void> Pump(core::transport::RawConnPtr c,
                                                platform::concurrency::Chan<Delayed> line,
                                                std::shared_ptr<std::atomic<bool>> failed) {
    for (;;) {
      auto got = co_await platform::concurrency::AsyncRecv(line);
      if (!got.ok) co_return;
      if (const auto wait = got.value.due - std::chrono::steady_clock::now(); wait > wait.zero()) {
        co_await platform::concurrency::AsyncSleep(wait);
      }
      // A write that fails fails the writes after it; the line still drains, then ends.
      auto w = c->AsyncWrite(got.value.bytes);
      if (!co_await std::move(w)) failed->store(true);
    }
  }
  void EndLine() {
    std::lock_guard lock(lineMu_);
    if (delay_ > delay_.zero() && !ended_) line_.Close();
    ended_ = true;
  }

  const std::chrono::steady_clock::duration delay_;
  // Writes waiting for their time (far more than a session queues within one delay).
  const platform::concurrency::Chan<Delayed> line_ = platform::concurrency::Chan<Delayed>::Make(1 << 14);
  const std::shared_ptr<std::atomic<bool>> failed_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex lineMu_;
  bool ended_ = false;  // guarded by lineMu_
  std::mutex mu_;
  Direction in_, out_;
};

// A writer thread joined when the test leaves; a test that fails before the writer is done
// first ends the writer's session, so that the failure neither hangs nor aborts.
struct WriterThread {
  MuxedConnPtr session;
  std::thread t;
  ~WriterThread() {
    if (t.joinable()) {
      (void)session->Close();
      t.join();
    }
  }
};

// Two real sessions, the reader's behind a tap, and one stream from the writer to the reader.
// `delay`: what the reader sends (its window updates, its ping answers) takes that long to
// leave, a path with a round trip of at least that.
struct TappedStream {
  MuxedConnPtr writerSession, readerSession;
  std::shared_ptr<FrameTap> tap;
  std::shared_ptr<MuxedStream> out, in;
  uint64_t written = 0, read = 0;
  static constexpr uint32_t id = 1;

  explicit TappedStream(Config cfg, std::chrono::steady_clock::duration delay = {}) {
    auto [a, b] = transport::testing::RawPair();
    tap = std::make_shared<FrameTap>(b, delay);
    writerSession = *Transport(cfg).NewConn(a, false);
    readerSession = *Transport(cfg).NewConn(tap, true);
    out = *writerSession->OpenStream();
    EXPECT_TRUE(out->Write(platform::AsBytes("x")));
    in = *readerSession->AcceptStream();
    uint8_t b1[1];
    EXPECT_EQ(*in->Read(b1), 1u);
    written = read = 1;
  }
  // Synchronises with the reader's session: a ping's answer is queued after every update
  // that reads before it queued, so once it is back the tap has seen them.
  void Sync() { EXPECT_TRUE(platform::concurrency::BlockOn(Ping(writerSession))); }

  // Writes `data` from a thread while this one reads all of it back (checked), 64 KiB at a
  // time. Once `before` bytes are read, each read is followed by a sync until one of them has
  // made the session grant more: right after an update the peer's credit beyond what was read
  // is exactly the stream's window, which is returned (0: no update came).
  uint64_t RoundTrip(const Bytes& data, size_t before) {
    std::thread w([&] { EXPECT_TRUE(out->Write(data)); });
    Bytes got(data.size());
    uint64_t window = 0;
    for (size_t have = 0; have < got.size();) {
      const bool measure = window == 0 && have >= before;
      uint64_t granted = 0;
      if (measure) {
        Sync();
        granted = tap->Granted(id);
      }
      auto n = in->Read(std::span<uint8_t>(got.data() + have, std::min<size_t>(64 << 10, got.size() - have)));
      if (!n) {
        ADD_FAILURE() << n.error().Text();
        break;
      }
      have += *n;
      read += *n;
      if (measure) {
        Sync();
        if (tap->Granted(id) > granted) window = tap->Granted(id) - read;
      }
    }
    w.join();
    written += data.size();
    EXPECT_TRUE(got == data);
    return window;
  }
};

// The round trip of the path in the tests of a window that grows. A window limits a stream
// only where it is smaller than what the path carries in a round trip; over loopback alone a
// round trip is a few hundred microseconds, about what a reader takes for half a megabyte in
// 64 KiB reads, so a window past 1 MiB no longer held that reader back and, rightly, grew only
// when a stalled thread happened to stretch a measured round trip. Behind this delay the path
// holds more than the largest window a test grows to, and a reader that keeps up is held back
// by its window at every size.
constexpr auto kPathDelay = 2ms;

// Whether `w` is a window a stream may have: the initial one doubled some times, or the
// largest.
bool IsAWindow(uint64_t w, uint32_t largest) {
  if (w == largest) return true;
  for (uint64_t x = initialStreamWindow; x < largest; x *= 2) {
    if (w == x) return true;
  }
  return false;
}

// A reader that reads everything as it comes, over a path whose round trip is long beside its
// reads, doubles its window until the largest (also when the largest is not the initial window
// times a power of two) and stops there. A window grows only while its reader keeps up with
// what arrives, and on a loaded machine a reader thread that waits for a core does not: so the
// rounds go on for a generous time, not a count, and the window must still never shrink, skip
// a size or pass the largest on the way.
TEST(YamuxWindow, FastReaderGrowsToTheLargestAndNoFurther) {
  for (uint32_t largest : {uint32_t(1) << 20, uint32_t(3) << 20}) {
    SCOPED_TRACE("largest window " + std::to_string(largest));
    Config cfg = DefaultConfig();
    cfg.MaxStreamWindowSize = largest;
    cfg.EnableKeepAlive = false;
    TappedStream t(cfg, kPathDelay);
    const Bytes data = Pattern(8 << 20, 7);
    uint64_t last = initialStreamWindow;
    int roundsAtLargest = 0;
    const auto giveUp = std::chrono::steady_clock::now() + 120s;
    for (int round = 0; std::chrono::steady_clock::now() < giveUp && roundsAtLargest < 3; ++round) {
      const uint64_t window = t.RoundTrip(data, 6 << 20);
      ASSERT_TRUE(IsAWindow(window, largest)) << "round " << round << ": " << window;
      ASSERT_GE(window, last) << "round " << round;
      ASSERT_LE(window, largest) << "round " << round;
      last = window;
      if (window == largest) ++roundsAtLargest;
    }
    EXPECT_EQ(roundsAtLargest, 3) << "the window never reached " << largest;
    EXPECT_LE(t.tap->Granted(t.id) - t.tap->Received(t.id), largest);
  }
}

// A reader that takes 16 KiB every 5 ms from a writer that always has more keeps the initial
// window: after every read the peer's credit beyond what was read stays within it.
TEST(YamuxWindow, SlowReaderKeepsTheInitialWindow) {
  Config cfg = DefaultConfig();
  cfg.EnableKeepAlive = false;
  TappedStream t(cfg);
  const Bytes data = Pattern(2 << 20, 3);
  WriterThread w{t.writerSession, std::thread([&] { EXPECT_TRUE(t.out->Write(data)); })};
  Bytes got;
  Bytes buf(16 << 10);
  while (got.size() < data.size()) {
    auto n = t.in->Read(buf);
    ASSERT_TRUE(n) << n.error().Text();
    got.insert(got.end(), buf.begin(), buf.begin() + *n);
    t.read += *n;
    ASSERT_LE(t.tap->Granted(t.id), t.read + initialStreamWindow) << "after " << got.size() << " bytes";
    ASSERT_LE(t.tap->Received(t.id), t.read + initialStreamWindow) << "after " << got.size() << " bytes";
    std::this_thread::sleep_for(5ms);
  }
  w.t.join();
  EXPECT_TRUE(got == data);
}

// A reader whose window grew to the largest and then stops reading right after an update:
// the writer sends what the window allows and no more, so the bytes held are exactly the
// window; no update comes while the reader waits. When it reads again, the rest arrives.
TEST(YamuxWindow, ReaderThatStopsGetsNoMoreWindow) {
  constexpr uint32_t largest = 3 << 20;
  Config cfg = DefaultConfig();
  cfg.MaxStreamWindowSize = largest;
  cfg.EnableKeepAlive = false;
  TappedStream t(cfg, kPathDelay);
  const Bytes round = Pattern(8 << 20, 5);
  uint64_t window = 0;
  // As above: growing takes a reader that keeps up, which a loaded machine may hold back.
  const auto giveUp = std::chrono::steady_clock::now() + 120s;
  while (window != largest && std::chrono::steady_clock::now() < giveUp) window = t.RoundTrip(round, 6 << 20);
  ASSERT_EQ(window, largest) << "the window never reached the largest";

  const Bytes data = Pattern(3 * size_t(largest), 11);
  WriterThread w{t.writerSession, std::thread([&] { EXPECT_TRUE(t.out->Write(data)); })};
  Bytes got(data.size());
  size_t have = 0;
  for (bool updated = false; !updated;) {
    t.Sync();
    const uint64_t before = t.tap->Granted(t.id);
    auto n = t.in->Read(std::span<uint8_t>(got.data() + have, std::min<size_t>(64 << 10, got.size() - have)));
    ASSERT_TRUE(n) << n.error().Text();
    have += *n;
    t.read += *n;
    t.Sync();
    updated = t.tap->Granted(t.id) > before;
  }
  // The writer uses all its credit, then waits.
  const uint64_t granted = t.tap->Granted(t.id);
  for (int i = 0; i < 1000 && t.tap->Received(t.id) < granted; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(t.tap->Received(t.id), granted);
  EXPECT_EQ(granted - t.read, largest);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(t.tap->Granted(t.id), granted);
  EXPECT_EQ(t.tap->Received(t.id), granted);

  while (have < got.size()) {
    auto n = t.in->Read(std::span<uint8_t>(got.data() + have, got.size() - have));
    ASSERT_TRUE(n) << n.error().Text();
    have += *n;
  }
  w.t.join();
  EXPECT_TRUE(got == data);
}

// A peer that sends past what the stream granted, whether or not the session's largest window
// is far above it, ends the session with "recv window exceeded": the bytes within the window
// are read first, then the reader gets that error, and the peer a protocol-error go-away.
TEST(YamuxWindow, SendingPastTheGrantEndsTheSession) {
  struct Case {
    const char* name;
    std::vector<uint32_t> withinWindow;  // frames the peer sends first, all within the window
    bool readAndWaitForGrants;           // then the reader reads them all and the peer takes its grants
    uint32_t past;                       // then one frame of the credit left plus this much
  };
  const Case cases[] = {
      {"one frame past the initial window", {}, false, 1},
      {"the initial window in frames, then a byte", {64 << 10, 64 << 10, 64 << 10, 64 << 10}, false, 1},
      {"past a later grant", {64 << 10, 64 << 10, 64 << 10, 64 << 10}, true, 1},
      {"a frame of the largest window", {}, false, (16u << 20) - initialStreamWindow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = DefaultConfig();
    cfg.EnableKeepAlive = false;
    ASSERT_EQ(cfg.MaxStreamWindowSize, 16u << 20);
    auto [raw, peerRaw] = transport::testing::RawPair();
    auto session = *Transport(cfg).NewConn(peerRaw, true);
    // A session that let the frame through would never end the connection.
    (void)raw->SetReadDeadline(std::chrono::system_clock::now() + 20s);
    uint8_t hdr[headerSize];
    EncodeHeader(hdr, Header{0, typeWindowUpdate, flagSYN, 1, 0});
    ASSERT_TRUE(raw->Write(platform::ByteView(hdr, headerSize)));
    auto in = session->AcceptStream();
    ASSERT_TRUE(in);
    uint32_t ping = 1;
    uint64_t credit = initialStreamWindow + GrantedUpTo(*raw, ping++, 1);
    uint64_t sent = 0;
    Bytes want;
    auto send = [&](uint32_t n) {
      const Bytes d = Pattern(n, uint8_t(sent));
      EncodeHeader(hdr, Header{0, typeData, 0, 1, n});
      ASSERT_TRUE(raw->Write(platform::ByteView(hdr, headerSize)));
      ASSERT_TRUE(raw->Write(d));
      sent += n;
      want.insert(want.end(), d.begin(), d.end());
    };
    for (uint32_t n : c.withinWindow) send(n);
    Bytes got;
    if (c.readAndWaitForGrants) {
      Bytes buf(sent);
      for (size_t have = 0; have < buf.size();) {
        auto n = (*in)->Read(std::span<uint8_t>(buf.data() + have, buf.size() - have));
        ASSERT_TRUE(n) << n.error().Text();
        have += *n;
      }
      got = buf;
      credit += GrantedUpTo(*raw, ping++, 1);
      ASSERT_GT(credit, initialStreamWindow);
    }
    ASSERT_GE(credit, sent);
    // The last frame is refused at its header: its payload need not follow.
    EncodeHeader(hdr, Header{0, typeData, 0, 1, uint32_t(credit - sent + c.past)});
    ASSERT_TRUE(raw->Write(platform::ByteView(hdr, headerSize)));

    Bytes rest;
    uint8_t away[headerSize] = {};
    for (;;) {
      auto n = raw->Read(std::span<uint8_t>(hdr, headerSize));
      if (!n) break;
      rest.insert(rest.end(), hdr, hdr + *n);
    }
    ASSERT_GE(rest.size(), headerSize);
    std::copy_n(rest.end() - headerSize, headerSize, away);
    EXPECT_EQ(DecodeHeader(away).Type, typeGoAway);
    EXPECT_EQ(DecodeHeader(away).Length, uint32_t(goAwayProtoErr));

    (void)session->Close();  // ends a session that let the frame through (it is closed already otherwise)
    platform::Result<size_t> r;
    Bytes buf(64 << 10);
    for (;;) {
      r = (*in)->Read(buf);
      if (!r) break;
      got.insert(got.end(), buf.begin(), buf.begin() + *r);
    }
    EXPECT_TRUE(r.error().Is(ErrRecvWindowExceeded())) << r.error().Text();
    EXPECT_EQ(r.error().Text(), "recv window exceeded");
    EXPECT_TRUE(got == want) << got.size() << " of " << want.size() << " bytes read";
  }
}

// A session whose windows grow and one whose largest window is the initial one (a peer that
// never grows) carry a stream both ways at once, whichever opened it: every byte arrives in
// order, no side sends past the other's grant, and neither holds more than it granted.
TEST(YamuxWindow, PeersThatNeverGrowInteroperate) {
  for (bool growerOpens : {true, false}) {
    SCOPED_TRACE(growerOpens ? "the growing side opens" : "the fixed side opens");
    Config grows = DefaultConfig();
    Config fixed = DefaultConfig();
    fixed.MaxStreamWindowSize = initialStreamWindow;
    auto [a, b] = transport::testing::RawPair();
    auto tapGrows = std::make_shared<FrameTap>(a);
    auto tapFixed = std::make_shared<FrameTap>(b);
    auto sGrows = *Transport(grows).NewConn(tapGrows, !growerOpens);
    auto sFixed = *Transport(fixed).NewConn(tapFixed, growerOpens);
    auto opener = growerOpens ? sGrows : sFixed;
    auto acceptor = growerOpens ? sFixed : sGrows;
    auto o = *opener->OpenStream();
    ASSERT_TRUE(o->Write(platform::AsBytes("x")));
    auto acc = *acceptor->AcceptStream();
    uint8_t b1[1];
    ASSERT_EQ(*acc->Read(b1), 1u);
    auto onGrows = growerOpens ? o : acc;
    auto onFixed = growerOpens ? acc : o;

    const Bytes toFixed = Pattern(24 << 20, 1), toGrows = Pattern(24 << 20, 2);
    auto readAll = [](MuxedStream& s, size_t n, Bytes& got) {
      got.resize(n);
      for (size_t have = 0; have < n;) {
        auto r = s.Read(std::span<uint8_t>(got.data() + have, std::min<size_t>(64 << 10, n - have)));
        if (!r) {
          ADD_FAILURE() << r.error().Text();
          got.resize(have);
          return;
        }
        have += *r;
      }
    };
    Bytes gotFixed, gotGrows;
    std::thread w1([&] { EXPECT_TRUE(onGrows->Write(toFixed)); });
    std::thread w2([&] { EXPECT_TRUE(onFixed->Write(toGrows)); });
    std::thread r1([&] { readAll(*onFixed, toFixed.size(), gotFixed); });
    readAll(*onGrows, toGrows.size(), gotGrows);
    r1.join();
    w1.join();
    w2.join();
    EXPECT_TRUE(gotFixed == toFixed);
    EXPECT_TRUE(gotGrows == toGrows);
    const uint32_t id = 1;
    // Each side's peer stayed within what that side granted.
    EXPECT_LE(tapGrows->Received(id), tapGrows->Granted(id));
    EXPECT_LE(tapFixed->Received(id), tapFixed->Granted(id));
    EXPECT_LE(tapFixed->Granted(id) - tapFixed->Received(id), initialStreamWindow);
    EXPECT_LE(tapGrows->Granted(id) - tapGrows->Received(id), grows.MaxStreamWindowSize);
    EXPECT_FALSE(sGrows->IsClosed());
    EXPECT_FALSE(sFixed->IsClosed());
  }
}

// --- yamux over secio: frames larger than a secio message and small ones, from many writers
// at once, share one cipher and MAC stream, so their order on the wire is the order they were
// sealed in.

using SecuredRaw = transport::testing::SecioPair;

// A secio pair over `dialerRaw` and `listenerRaw` (both ends of one loopback connection, or
// decorators over them).
SecuredRaw Secure(core::transport::RawConnPtr dialerRaw, core::transport::RawConnPtr listenerRaw) {
  auto key = [] { return core::crypto::GenerateKeyPair(int(core::crypto::KeyType_Ed25519), 0)->first; };
  auto s = transport::testing::SecioHandshake(key(), key(), std::move(dialerRaw), std::move(listenerRaw));
  EXPECT_TRUE(s) << s.error().Text();
  return s ? *s : SecuredRaw{};
}

// Many writers on one connection, each stream with writes of many sizes (below, at and past a
// secio message, and past the initial window), blocking and awaitable, both ways at once so
// that window updates interleave with the data frames: every stream's bytes arrive whole and
// in order, and neither session ends. One row reads the connection in odd slices, so that the
// writers' socket writes go out in parts.
TEST(YamuxOverSecio, WritersOnOneConnectionKeepTheirOrder) {
  struct Case {
    const char* name;
    int streams;
    std::vector<size_t> sizes;  // the writes of each stream, in turn
    bool awaitable;
    std::vector<size_t> slices;  // the listener's connection reads (empty: whole)
  };
  const Case cases[] = {
      {"large and small, blocking", 4, {(1 << 20) + 7, 64 << 10, (64 << 10) - 1, 12, (200 << 10) + 3, 1}, false, {}},
      {"large and small, awaitable", 4, {(1 << 20) + 7, 64 << 10, (64 << 10) - 1, 12, (200 << 10) + 3, 1}, true, {}},
      {"many large writers", 8, {(3 << 20) + 1, (64 << 10) + 1}, false, {}},
      {"sliced reads", 3, {(1 << 20) + 5, 100, (128 << 10) + 12}, false, {1, 7, 4093, 70001}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ra, rb] = transport::testing::RawPair();
    core::transport::RawConnPtr listenerRaw = rb;
    if (!c.slices.empty()) listenerRaw = std::make_shared<transport::testing::Sliced>(rb, c.slices);
    auto sec = Secure(ra, listenerRaw);
    ASSERT_TRUE(sec.dialer && sec.listener);
    auto client = *Transport().NewConn(sec.dialer, false);
    auto server = *Transport().NewConn(sec.listener, true);
    const size_t rounds = 3;
    size_t perStream = 0;
    for (size_t n : c.sizes) perStream += n;
    perStream *= rounds;
    std::vector<Bytes> data;
    for (int i = 0; i < c.streams; ++i) data.push_back(Pattern(perStream, uint8_t(i + 1)));
    // Writes `d` on `st` in the case's sizes; then closes the stream.
    auto writeAll = [&](const std::shared_ptr<MuxedStream>& st, const Bytes& d) {
      size_t at = 0;
      for (size_t r = 0; r < rounds; ++r) {
        for (size_t n : c.sizes) {
          const platform::ByteView part(d.data() + at, n);
          auto w = c.awaitable ? platform::concurrency::BlockOn(st->AsyncWrite(part)) : st->Write(part);
          ASSERT_TRUE(w) << w.error().Text();
          ASSERT_EQ(*w, n);
          at += n;
        }
      }
      ASSERT_TRUE(st->Close());
    };
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<MuxedStream>> outs(c.streams), ins(c.streams);
    for (int i = 0; i < c.streams; ++i) {
      outs[i] = *client->OpenStream();
      ASSERT_TRUE(outs[i]->Write(Bytes{uint8_t(i)}));
    }
    for (int i = 0; i < c.streams; ++i) {
      auto in = *server->AcceptStream();
      uint8_t tag[1];
      ASSERT_EQ(*in->Read(tag), 1u);
      ins[tag[0]] = in;
    }
    std::vector<platform::Result<Bytes>> atServer(c.streams, Bytes{}), atClient(c.streams, Bytes{});
    for (int i = 0; i < c.streams; ++i) {
      // Each stream carries data both ways: the client's writes and, reversed, the server's.
      threads.emplace_back([&, i] { writeAll(outs[i], data[i]); });
      threads.emplace_back([&, i] { writeAll(ins[i], data[c.streams - 1 - i]); });
      threads.emplace_back([&, i] { atServer[i] = ReadAll(*ins[i]); });
      threads.emplace_back([&, i] { atClient[i] = ReadAll(*outs[i]); });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < c.streams; ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(atServer[i]) << atServer[i].error().Text();
      ASSERT_TRUE(atClient[i]) << atClient[i].error().Text();
      EXPECT_TRUE(*atServer[i] == data[i]);
      EXPECT_TRUE(*atClient[i] == data[c.streams - 1 - i]);
    }
    EXPECT_FALSE(client->IsClosed());
    EXPECT_FALSE(server->IsClosed());
  }
}

// Forwards to a connection and, once armed, spoils the next write inside its first secio
// message (every write starts with one; the 100th byte is past its length): flips a bit
// there, or writes only the bytes before it and closes the connection.
class Spoiler final : public transport::testing::ForwardingConn {
 public:
  enum class Fault { none, flip, cut };
  explicit Spoiler(core::transport::RawConnPtr c) : ForwardingConn(std::move(c)) {}
  platform::concurrency::Task<platform::Result<size_t>> AsyncWrite(platform::ByteView data) override {
    const Fault f = armed.exchange(Fault::none);
    if (f == Fault::none) co_return co_await c_->AsyncWrite(data);
    if (f == Fault::flip) {
      Bytes copy(data.begin(), data.end());
      copy[kAt] ^= 0x10;
      co_return co_await c_->AsyncWrite(copy);
    }
    auto w = co_await c_->AsyncWrite(data.first(kAt));
    (void)c_->Close();
    if (!w) co_return std::unexpected(w.error());
    co_return data.size();
  }
  std::atomic<Fault> armed{Fault::none};
  static constexpr size_t kAt = 100;
};

// A frame spoiled on the wire ends the receiving session with secio's error, for a frame of
// many secio messages as for a small one: the stream's reader gets only bytes that were sent,
// in order, then that error.
TEST(YamuxOverSecio, ASpoiledFrameEndsTheSessionWithTheSecioError) {
  struct Case {
    const char* name;
    Spoiler::Fault fault;
    size_t write;
    const char* want;
  };
  const Case cases[] = {
      {"a flipped bit in a large frame", Spoiler::Fault::flip, (1 << 20) + 3, "message authentication failed"},
      {"a flipped bit in a small frame", Spoiler::Fault::flip, 100, "message authentication failed"},
      {"cut inside a large frame", Spoiler::Fault::cut, (1 << 20) + 3, "unexpected EOF"},
      {"cut inside a small frame", Spoiler::Fault::cut, 100, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ra, rb] = transport::testing::RawPair();
    auto spoiler = std::make_shared<Spoiler>(ra);
    auto sec = Secure(spoiler, rb);
    ASSERT_TRUE(sec.dialer && sec.listener);
    auto client = *Transport().NewConn(sec.dialer, false);
    auto server = *Transport().NewConn(sec.listener, true);
    auto out = *client->OpenStream();
    ASSERT_TRUE(out->Write(platform::AsBytes("x")));
    auto in = *server->AcceptStream();
    uint8_t one[1];
    ASSERT_EQ(*in->Read(one), 1u);
    const Bytes data = Pattern(c.write, 9);
    spoiler->armed = c.fault;
    std::thread w([&] { (void)out->Write(data); });
    Bytes got;
    Bytes buf(64 << 10);
    platform::Result<size_t> r;
    for (;;) {
      r = in->Read(buf);
      if (!r) break;
      got.insert(got.end(), buf.begin(), buf.begin() + *r);
    }
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
    ASSERT_LT(got.size(), data.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    for (int i = 0; i < 1000 && !server->IsClosed(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(server->IsClosed());
    (void)client->Close();
    w.join();
  }
}

// A peer that grants a large window and then reads nothing: the writer's sealed frames wait
// behind a socket that takes no more. Closing the session, closing the connection under it,
// or the session's write time-out ends the writer with an error; nothing hangs.
TEST(YamuxOverSecio, AnEndWhileSealedFramesWaitEndsTheWriter) {
  enum class End { session, connection, timeout };
  struct Case {
    const char* name;
    End end;
  };
  const Case cases[] = {
      {"the session closes", End::session},
      {"the connection under it closes", End::connection},
      {"the write time-out", End::timeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = DefaultConfig();
    if (c.end == End::timeout) cfg.ConnectionWriteTimeout = 300ms;
    auto [ra, rb] = transport::testing::RawPair();
    auto sec = Secure(ra, rb);
    ASSERT_TRUE(sec.dialer && sec.listener);
    auto client = *Transport(cfg).NewConn(sec.dialer, false);
    auto out = *client->OpenStream();
    // The peer's side is secio only: one window update for stream 1, then no reads.
    uint8_t hdr[headerSize];
    EncodeHeader(hdr, Header{0, typeWindowUpdate, flagACK, 1, 200u << 20});
    ASSERT_TRUE(sec.listener->Write(platform::ByteView(hdr, headerSize)));
    const Bytes chunk = Pattern(1 << 20, 4);
    std::atomic<int> writes{0};
    platform::Result<size_t> last;
    std::thread w([&] {
      for (int i = 0; i < 200; ++i) {
        last = out->Write(chunk);
        if (!last) break;
        ++writes;
      }
    });
    // Until the writes stop going out (the socket buffers are full).
    for (int seen = -1, i = 0; i < 600 && seen != writes.load(); ++i) {
      seen = writes.load();
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_LT(writes.load(), 200);
    if (c.end == End::session) (void)client->Close();
    if (c.end == End::connection) (void)ra->Close();
    w.join();
    ASSERT_FALSE(last);
    if (c.end == End::timeout) {
      EXPECT_TRUE(last.error().Is(ErrConnectionWriteTimeout())) << last.error().Text();
    }
    for (int i = 0; i < 1000 && !client->IsClosed(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(client->IsClosed());
    (void)sec.listener->Close();
  }
}

}  // namespace
}  // namespace p2p::muxer::yamux
