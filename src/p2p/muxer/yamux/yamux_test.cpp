// yamux sessions over real loopback TCP: reset, deadlines and a write held by the window, the
// accept backlog, ping, and a misbehaving peer (a frame past the window, a peer that stops
// reading) ending only its own session; frames split across reads or many in one read, and
// when a slow reader grants window. Data both ways is in muxer_test.cpp.
#include "p2p/muxer/yamux/yamux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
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
    const size_t sizes[] = {1, 2, 11, 12, 13, 100, 999, 4096, 40000, 3};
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
// once half the largest window has been read (then exactly what was read), never for bytes
// still held, whatever the largest window.
TEST(Yamux, WindowUpdatesAtHalfTheWindowUnderASlowReader) {
  for (uint32_t window : {initialStreamWindow, uint32_t(1) << 20}) {
    SCOPED_TRACE("window " + std::to_string(window));
    Config cfg = DefaultConfig();
    cfg.MaxStreamWindowSize = window;
    cfg.EnableKeepAlive = false;
    auto [raw, peerRaw] = transport::testing::RawPair();
    auto session = *Transport(cfg).NewConn(peerRaw, true);

    uint8_t hdr[headerSize];
    EncodeHeader(hdr, Header{0, typeWindowUpdate, flagSYN, 1, 0});
    ASSERT_TRUE(raw->Write(platform::ByteView(hdr, headerSize)));
    auto in = session->AcceptStream();
    ASSERT_TRUE(in);
    // The acknowledgement raises the peer's credit from the initial window to the largest.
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

}  // namespace
}  // namespace p2p::muxer::yamux
