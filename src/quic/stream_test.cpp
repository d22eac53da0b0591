#include "quic/stream.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <future>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "platform/concurrency/serial_queue.h"
#include "quic/buffer_pool.h"
#include "quic/internal/wire/frame_parser.h"
#include "quic/stream_test_util.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using testing::FlowControllers;
using testing::RecordingSender;
using testing::eventually;


std::shared_ptr<wire::StreamFrame> streamFrame(StreamID id, ByteCount off, Bytes data,
                                               bool fin = false) {
  auto f = std::make_shared<wire::StreamFrame>();
  f->StreamID_ = id;
  f->Offset = off;
  f->Data = std::move(data);
  f->FinBit = fin;
  return f;
}

wire::ResetStreamFrame resetFrame(StreamID id, ByteCount finalSize, uint64_t code) {
  wire::ResetStreamFrame f;
  f.StreamID_ = id;
  f.ByteOffset = finalSize;
  f.ErrorCode = code;
  return f;
}

Bytes pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
  return b;
}

struct ReceiveFixture {
  FlowControllers fc;
  std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
  std::shared_ptr<receiveStream> s =
      newReceiveStream(4, sender, fc.forStream(4), protocol::VersionTLS);
};

// ---- receive stream ----

TEST(ReceiveStream, DataWithFinIsReadWithTheEndInOneCall) {
  ReceiveFixture f;
  ASSERT_TRUE(f.s->handleStreamFrame(streamFrame(4, 0, pattern(5), true)));
  Bytes buf(10);
  auto r = f.s->Read(buf);
  EXPECT_EQ(r.n, 5u);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(*r.err, ErrEOF());
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 5), pattern(5));
  EXPECT_EQ(f.sender->completed(), std::vector<StreamID>{4});
  // Later reads see the end again; completion is not repeated.
  EXPECT_EQ(f.s->Read(buf).err, ErrEOF());
  EXPECT_EQ(f.sender->completed().size(), 1u);
}

TEST(ReceiveStream, OutOfOrderDataIsReadInOrderAcrossFrames) {
  ReceiveFixture f;
  Bytes all = pattern(3000);
  ASSERT_TRUE(f.s->handleStreamFrame(streamFrame(4, 2000, Bytes(all.begin() + 2000, all.end()), true)));
  ASSERT_TRUE(f.s->handleStreamFrame(streamFrame(4, 1000, Bytes(all.begin() + 1000, all.begin() + 2000))));
  ASSERT_TRUE(f.s->handleStreamFrame(streamFrame(4, 0, Bytes(all.begin(), all.begin() + 1000))));
  Bytes got;
  Bytes buf(700);
  for (;;) {
    auto r = f.s->Read(buf);
    got.insert(got.end(), buf.begin(), buf.begin() + r.n);
    if (r.err) {
      EXPECT_EQ(*r.err, ErrEOF());
      break;
    }
  }
  EXPECT_EQ(got, all);
}

// In-order frames are read by one call that spans them all, and the bytes that call took are
// credited to flow control as one amount: the window update is due exactly when a quarter of
// the window was read (131072 of 524288), not one frame earlier or later.
TEST(ReceiveStream, OneReadSpansSeveralFramesAndCreditsExactlyWhatItTook) {
  ReceiveFixture f;
  Bytes all = pattern(200 * 1000);
  for (size_t off = 0; off < all.size(); off += 1000) {
    ASSERT_TRUE(f.s->handleStreamFrame(
        streamFrame(4, off, Bytes(all.begin() + off, all.begin() + off + 1000))));
  }
  Bytes buf(131071);
  auto r = f.s->Read(buf);
  EXPECT_EQ(r.n, 131071u);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(buf, Bytes(all.begin(), all.begin() + 131071));
  EXPECT_EQ(f.s->getWindowUpdate(), 0u);
  // One more byte, from the middle of a frame, makes the update due.
  Bytes one(1);
  EXPECT_EQ(f.s->Read(one).n, 1u);
  EXPECT_EQ(one[0], all[131071]);
  EXPECT_EQ(f.s->getWindowUpdate(), 131072u + 524288u);
  // The rest in one call that starts inside a frame.
  Bytes rest(all.size());
  r = f.s->Read(rest);
  EXPECT_EQ(r.n, all.size() - 131072);
  EXPECT_EQ(Bytes(rest.begin(), rest.begin() + static_cast<ptrdiff_t>(r.n)),
            Bytes(all.begin() + 131072, all.end()));
}

// A received packet that carries one STREAM frame between padding, parsed as the session
// parses it: the frame points into the packet, and the session's own reference is given back
// at once, so from then on only the frame keeps the packet.
std::shared_ptr<wire::StreamFrame> frameInPacket(StreamID id, ByteCount off, ByteView data,
                                                 bool fin = false,
                                                 std::set<packetBuffer*>* packets = nullptr) {
  EXPECT_LE(data.size(), 1400u);  // it must fit in one packet
  packetBuffer* packet = getPacketBuffer();
  if (packets) packets->insert(packet);
  packet->Slice.assign(3, 0x00);
  wire::StreamFrame f;
  f.StreamID_ = id;
  f.Offset = off;
  f.FinBit = fin;
  f.DataLenPresent = true;
  f.Data.assign(data.begin(), data.end());
  EXPECT_TRUE(f.Write(packet->Slice, protocol::VersionTLS));
  packet->Slice.resize(packet->Slice.size() + 5, 0x00);
  wire::FrameParser parser(protocol::VersionTLS);
  utils::Reader r(packet->Slice);
  auto parsed = parser.ParseNext(r, protocol::Encryption1RTT, packet);
  packet->Drop();
  EXPECT_TRUE(parsed && *parsed);
  if (!parsed || !*parsed) return nullptr;
  auto sf = std::static_pointer_cast<wire::StreamFrame>(std::move(*parsed));
  // Frames of half a packet or more stay in the packet; shorter ones are copied.
  EXPECT_EQ(sf->Data.empty(), data.size() >= wire::MinPacketViewLen);
  EXPECT_EQ(Bytes(sf->Payload().begin(), sf->Payload().end()), Bytes(data.begin(), data.end()));
  return sf;
}

// Takes buffers from the pool and scribbles over them, as the next datagrams would: a frame
// whose packet went back to the pool too early would now read these bytes.
void reuseFreePacketBuffers() {
  std::vector<packetBuffer*> taken;
  while (freePacketBuffers() > 0) {
    taken.push_back(getPacketBuffer());
    std::fill(taken.back()->Slice.begin(), taken.back()->Slice.end(), 0xEE);
  }
  for (auto* b : taken) b->Release();
}

// The packets of `packets` that someone still holds (a free buffer has no owner).
size_t held(const std::set<packetBuffer*>& packets) {
  size_t n = 0;
  for (auto* p : packets) n += p->refCount.load() > 0;
  return n;
}

// Frames that point into their packets: pieces in order, reversed, overlapping and repeated
// each arrive in a packet of their own, the packets' first owner lets go at once and the pool
// hands every free buffer out again and overwrites it before anything is read. The reader
// still gets every byte once and right, and every packet goes back to the pool once nothing
// refers to it any more: after the last read, after a cancelled read, after a reset.
TEST(ReceiveStream, FramesInPacketsKeepThemUntilTheDataIsGone) {
  struct Piece {
    ByteCount off, len;
  };
  enum class End { ReadAll, CancelRead, Reset };
  struct Case {
    const char* name;
    std::vector<Piece> pieces;  // the last one ends the stream (FIN)
    End end;
  };
  const std::vector<Case> cases = {
      {"in order", {{0, 1200}, {1200, 1200}, {2400, 1200}, {3600, 400}}, End::ReadAll},
      {"reversed", {{2400, 1200}, {1200, 1200}, {0, 1200}, {3600, 400}}, End::ReadAll},
      {"overlapping and repeated",
       {{1000, 1000}, {500, 1000}, {0, 1200}, {1500, 1300}, {2900, 300}, {0, 600}, {2500, 1200},
        {200, 1400}, {3000, 1000}},
       End::ReadAll},
      {"a short remainder is copied", {{0, 1000}, {900, 150}, {1050, 1400}, {2450, 1400}, {3850, 150}},
       End::ReadAll},
      {"cancelled with data unread", {{1000, 1000}, {0, 500}, {2800, 1200}}, End::CancelRead},
      {"reset with data unread", {{0, 1200}, {2000, 1000}, {3000, 1000}}, End::Reset},
  };
  const Bytes all = pattern(4000, 7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<packetBuffer*> packets;
    {
      ReceiveFixture f;
      for (size_t i = 0; i < c.pieces.size(); ++i) {
        auto [off, len] = c.pieces[i];
        auto frame =
            frameInPacket(4, off, ByteView(all).subspan(off, len), i + 1 == c.pieces.size(), &packets);
        ASSERT_TRUE(frame);
        ASSERT_TRUE(f.s->handleStreamFrame(std::move(frame)));
      }
      reuseFreePacketBuffers();
      Bytes got, buf(700);
      if (c.end == End::ReadAll) {
        for (;;) {
          auto r = f.s->Read(buf);
          got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
          reuseFreePacketBuffers();
          if (r.err) {
            EXPECT_EQ(*r.err, ErrEOF());
            break;
          }
        }
        EXPECT_EQ(got, all);
        // Every packet went back as soon as its bytes were read.
        EXPECT_EQ(held(packets), 0u);
      } else {
        auto r = f.s->Read(buf);
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n)),
                  Bytes(all.begin(), all.begin() + static_cast<ptrdiff_t>(r.n)));
        if (c.end == End::CancelRead) {
          f.s->CancelRead(3);
          // A frame for a cancelled read is dropped with its packet.
          ASSERT_TRUE(f.s->handleStreamFrame(frameInPacket(4, 0, ByteView(all).first(1200), false, &packets)));
        } else {
          ASSERT_TRUE(f.s->handleResetStreamFrame(resetFrame(4, 4000, 3)));
        }
      }
    }
    // With the stream gone nothing refers to any packet.
    EXPECT_EQ(held(packets), 0u);
  }
}

// A stream whose reads can only fail from now on (reset by the peer, its read cancelled, its
// connection shut down) keeps none of the data queued unread, though its owner still holds it:
// an owner busy elsewhere (waiting for room to decode a message) would otherwise keep a
// window's worth of packets per stream of a connection that is gone.
TEST(ReceiveStream, AStreamThatCanOnlyFailKeepsNoQueuedData) {
  enum class End { Reset, CancelRead, Shutdown };
  const Bytes all = pattern(6000, 9);
  for (End end : {End::Reset, End::CancelRead, End::Shutdown}) {
    SCOPED_TRACE(int(end));
    std::set<packetBuffer*> packets;
    ReceiveFixture f;
    // In order, so queued without the lock, and one piece further on, which waits in the sorter.
    for (ByteCount off = 0; off < 4000; off += 1000)
      ASSERT_TRUE(f.s->handleStreamFrame(frameInPacket(4, off, ByteView(all).subspan(off, 1000), false, &packets)));
    ASSERT_TRUE(f.s->handleStreamFrame(streamFrame(4, 4000, Bytes(all.begin() + 4000, all.begin() + 4300))));
    ASSERT_EQ(held(packets), 4u);
    ASSERT_GT(f.s->heldNow(), 4000u);
    switch (end) {
      case End::Reset: ASSERT_TRUE(f.s->handleResetStreamFrame(resetFrame(4, 6000, 3))); break;
      case End::CancelRead: f.s->CancelRead(3); break;
      case End::Shutdown: f.s->closeForShutdown(Error("connection closed")); break;
    }
    EXPECT_EQ(held(packets), 0u) << "the packets of data nobody will read are kept";
    EXPECT_EQ(f.s->heldNow(), f.s->heldWalked());
    Bytes buf(100);
    auto r = f.s->Read(buf);
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(r.err);
  }
}

// The flow credit of frames that point into packets is what the reader took, not what arrived:
// with every range received twice (the second time shifted by half a frame), the stream's
// update is due at exactly 131072 bytes read and the connection's at exactly 196608.
TEST(ReceiveStream, FlowCreditOfFramesInPacketsIsExactlyWhatWasRead) {
  ReceiveFixture f;
  Bytes all = pattern(250 * 1000, 3);
  for (size_t off = 0; off < all.size(); off += 1000) {
    ASSERT_TRUE(f.s->handleStreamFrame(frameInPacket(4, off, ByteView(all).subspan(off, 1000))));
    if (off + 1500 <= all.size()) {
      ASSERT_TRUE(f.s->handleStreamFrame(frameInPacket(4, off + 500, ByteView(all).subspan(off + 500, 1000))));
    }
  }
  struct Step {
    size_t read;
    ByteCount streamUpdate, connUpdate;
  };
  const std::vector<Step> steps = {
      {131071, 0, 0},
      {1, 131072 + 524288, 0},
      {196608 - 131072 - 1, 0, 0},
      {1, 0, 196608 + 786432},
  };
  size_t at = 0;
  for (const auto& st : steps) {
    SCOPED_TRACE(at + st.read);
    Bytes buf(st.read);
    for (size_t n = 0; n < st.read;) {
      auto r = f.s->Read(std::span<uint8_t>(buf.data() + n, st.read - n));
      ASSERT_FALSE(r.err);
      n += r.n;
    }
    EXPECT_EQ(buf, Bytes(all.begin() + static_cast<ptrdiff_t>(at), all.begin() + static_cast<ptrdiff_t>(at + st.read)));
    at += st.read;
    EXPECT_EQ(f.s->getWindowUpdate(), st.streamUpdate);
    EXPECT_EQ(f.fc.conn->GetWindowUpdate(), st.connUpdate);
  }
}

// A receive stream with small windows, so that a window update reveals exactly how many bytes
// were credited: the stream's update is due from 1000 bytes read on (and then is read + 4000),
// the connection's from 1500 (read + 6000). No RTT is known, so the windows never grow.
struct SmallWindows {
  congestion::RTTStats rtt;
  std::unique_ptr<flowcontrol::connectionFlowController> conn =
      flowcontrol::NewConnectionFlowController(6000, 6000, nullptr, &rtt, nullptr);
  std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
  std::shared_ptr<receiveStream> s = newReceiveStream(
      4, sender, flowcontrol::NewStreamFlowController(4, conn.get(), 4000, 4000, 0, nullptr, &rtt, nullptr),
      protocol::VersionTLS);
};

// Scripts of frames (queued as they arrive in order, sorted otherwise), reads and resets,
// checked step by step against a model of the stream: every Read returns exactly the next
// contiguous bytes it has room for, the end comes with the read that reaches the final size,
// and flow control is credited with exactly the bytes read (or, after a reset, with the final
// size). Frames of half a packet or more arrive in packets of their own and point into them;
// every packet is given back by the time the stream is gone.
TEST(ReceiveStream, QueuedAndSortedDataMatchAByteModel) {
  struct Step {
    enum Kind { Frame, Read, Reset } kind;
    ByteCount off = 0, len = 0;  // Frame; Read: len is the buffer size; Reset: off is the final size
    bool fin = false;
    bool fails = false;  // the frame is refused (a final-size error)
  };
  auto frame = [](ByteCount off, ByteCount len, bool fin = false) { return Step{Step::Frame, off, len, fin}; };
  auto read = [](ByteCount n) { return Step{Step::Read, 0, n}; };
  auto reset = [](ByteCount final) { return Step{Step::Reset, final}; };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    ByteCount streamUpdate;  // expected stream update at the end (0: none due)
    ByteCount connUpdate;    // expected connection update at the end (0: none due)
  };
  const std::vector<Case> cases = {
      {"out of order, overlapping and duplicate pieces after an in-order run",
       {frame(0, 800), frame(800, 900), read(300), frame(2000, 500), frame(1000, 800), frame(1500, 300),
        frame(0, 800), frame(100, 50), read(1000), frame(1700, 300), frame(2500, 500, true), read(4000)},
       0, 3000 + 6000},
      {"a gap filled later, read in pieces that end inside frames",
       {frame(0, 1000), frame(2000, 1000), read(700), read(300), frame(1000, 1000), read(1500), read(1500)},
       3000 + 4000, 3000 + 6000},
      {"in-order run again after the gap is filled",
       {frame(0, 900), frame(1800, 900), frame(900, 900), frame(2700, 900), frame(3600, 400), read(3999),
        read(1)},
       4000 + 4000, 4000 + 6000},
      {"final size in an empty frame behind queued pieces",
       {frame(0, 1000), frame(1000, 1000), frame(2000, 0, true), read(2000)}, 0, 2000 + 6000},
      {"final size after a lock-free read began the last piece",
       {frame(0, 1000), read(200), frame(1000, 0, true), read(4000)}, 0, 0},
      {"final size with data behind queued pieces, read in one call",
       {frame(0, 1000), read(200), frame(1000, 800), frame(1800, 200, true), read(4000)}, 0, 2000 + 6000},
      // The flow controller keeps the refused final size's mark, so the stream sends no update.
      {"final size below the queued data is refused and the data stays readable",
       {frame(0, 1000), frame(1000, 1000), Step{Step::Frame, 1500, 0, true, true}, read(2000)}, 0,
       2000 + 6000},
      {"data past the final size after it is refused",
       {frame(0, 1000), frame(1000, 0, true), Step{Step::Frame, 1000, 200, false, true}, read(1000)}, 0,
       0},
      {"reset while pieces are queued", {frame(0, 1000), frame(1000, 1000), read(300), reset(2500)}, 0,
       2500 + 6000},
      {"reset after the run was partly read, with a gap",
       {frame(0, 1000), frame(1500, 1000), read(1000), reset(3000)}, 0, 3000 + 6000},
  };
  const Bytes all = pattern(4000, 9);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<packetBuffer*> packets;
    {
      SmallWindows w;
      std::vector<bool> received(all.size());
      ByteCount readPos = 0, final = protocol::MaxByteCount;
      bool reset = false;
      for (const auto& st : c.steps) {
        if (st.kind == Step::Frame) {
          auto data = ByteView(all).subspan(st.off, st.len);
          auto f = st.len >= wire::MinPacketViewLen ? frameInPacket(4, st.off, data, st.fin, &packets)
                                                    : streamFrame(4, st.off, Bytes(data.begin(), data.end()), st.fin);
          ASSERT_TRUE(f);
          auto r = w.s->handleStreamFrame(std::move(f));
          EXPECT_EQ(r.has_value(), !st.fails);
          if (st.fails) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().Quic()->ErrorCode_, qerr::FinalSizeError);
            continue;
          }
          for (ByteCount i = st.off; i < st.off + st.len; ++i) received[i] = true;
          if (st.fin) final = st.off + st.len;
        } else if (st.kind == Step::Reset) {
          ASSERT_TRUE(w.s->handleResetStreamFrame(resetFrame(4, st.off, 7)));
          reset = true;
          auto r = w.s->Read(std::span<uint8_t>());
          ASSERT_TRUE(r.err);
          EXPECT_TRUE(r.err->Canceled());
          EXPECT_EQ(w.sender->completed(), std::vector<StreamID>{4});
        } else {
          ByteCount contiguous = readPos;
          while (contiguous < all.size() && received[contiguous]) ++contiguous;
          const ByteCount want = std::min<ByteCount>(st.len, contiguous - readPos);
          ASSERT_TRUE(want > 0 || readPos == final) << "the script would block";
          Bytes buf(st.len);
          auto r = w.s->Read(buf);
          ASSERT_EQ(r.n, want);
          EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n)),
                    Bytes(all.begin() + static_cast<ptrdiff_t>(readPos),
                          all.begin() + static_cast<ptrdiff_t>(readPos + want)));
          readPos += want;
          if (readPos == final) {
            EXPECT_EQ(r.err, ErrEOF());
            EXPECT_EQ(w.sender->completed(), std::vector<StreamID>{4});
            // Every packet went back as its bytes were read.
            EXPECT_EQ(held(packets), 0u);
          } else {
            EXPECT_FALSE(r.err);
          }
        }
      }
      if (reset) { EXPECT_EQ(w.sender->completed(), std::vector<StreamID>{4}); }
      EXPECT_EQ(w.s->getWindowUpdate(), c.streamUpdate);
      EXPECT_EQ(w.conn->GetWindowUpdate(), c.connUpdate);
    }
    EXPECT_EQ(held(packets), 0u);
  }
}

// Short in-order frames the reader has not taken yet cost about their bytes, not a frame's
// packet-sized buffer each: a peer that sends one byte per frame to a stream nobody reads
// cannot pin a kilobyte and a half of the node's memory per byte. Measured by the heap the
// queued frames take, then read back to check every byte.
TEST(ReceiveStream, ShortFramesQueuedUnreadCostAboutTheirBytes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator counts the heap its own way";
#endif
  struct Case {
    ByteCount frameLen, frames;
  };
  for (auto c : {Case{1, 20000}, Case{64, 4000}, Case{300, 1500}}) {
    SCOPED_TRACE(c.frameLen);
    const Bytes all = pattern(c.frameLen * c.frames, 3);
    ReceiveFixture f;
    // Parsed from packets as the session parses them, one frame per packet: each frame copies
    // its bytes into a packet-sized buffer of the frame pool, which a frame the stream does
    // not keep goes back to for the next one.
    ASSERT_TRUE(f.s->handleStreamFrame(frameInPacket(4, 0, ByteView(all).first(c.frameLen))));
    const size_t before = mallinfo2().uordblks;
    for (ByteCount i = 1; i < c.frames; ++i)
      ASSERT_TRUE(f.s->handleStreamFrame(
          frameInPacket(4, i * c.frameLen, ByteView(all).subspan(i * c.frameLen, c.frameLen))));
    const size_t after = mallinfo2().uordblks;
    const size_t grew = after > before ? after - before : 0;
    // A queue slot and the bytes' copy per frame, with room for the chunks' slack; a frame kept
    // whole would be some 1.5 KiB each.
    EXPECT_LE(grew, c.frames * 256 + 2 * all.size() + 65536) << "per frame: " << grew / c.frames;
    Bytes got, buf(4096);
    while (got.size() < all.size()) {
      auto r = f.s->Read(buf);
      ASSERT_GT(r.n, 0u);
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    }
    EXPECT_EQ(got, all);
  }
}

// Pieces read to their end give their packets back at once: with in-order frames in packets of
// their own, after each read exactly the packets whose bytes were not all read are still held.
TEST(ReceiveStream, PacketsGoBackAsTheirBytesAreRead) {
  ReceiveFixture f;
  const Bytes all = pattern(5000, 4);
  std::set<packetBuffer*> packets;
  for (ByteCount off = 0; off < all.size(); off += 1000)
    ASSERT_TRUE(f.s->handleStreamFrame(frameInPacket(4, off, ByteView(all).subspan(off, 1000), false, &packets)));
  EXPECT_EQ(held(packets), 5u);
  struct Step {
    size_t read;
    size_t heldAfter;
  };
  size_t at = 0;
  for (auto st : {Step{999, 5}, Step{1, 4}, Step{1500, 3}, Step{500, 2}, Step{2000, 0}}) {
    SCOPED_TRACE(at);
    Bytes buf(st.read);
    auto r = f.s->Read(buf);
    ASSERT_EQ(r.n, st.read);
    EXPECT_EQ(buf, Bytes(all.begin() + static_cast<ptrdiff_t>(at), all.begin() + static_cast<ptrdiff_t>(at + st.read)));
    at += st.read;
    EXPECT_EQ(held(packets), st.heldAfter);
  }
}

// Random mixes of frames of every size, parsed from packets as the session parses them: in
// order (queued without the lock, short ones copied into chunks), out of order, overlapping,
// repeated, and the FIN, read with random buffer sizes whenever the model says data is there.
// The peer's side sends only what the stream's window allows and learns of more only from the
// window updates the reads bring: a credit that a read did not give back would leave it with
// nothing it may send while bytes are still missing. Every byte is read once and in order, the
// end comes once, and every packet and frame buffer is back by the end.
TEST(ReceiveStream, RandomFramesAreReadAsSentAndEveryReadGivesItsCreditBack) {
  constexpr ByteCount kTotal = 300000, kStreamWindow = 20000, kConnWindow = 40000;
  const Bytes all = pattern(kTotal, 11);
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::set<packetBuffer*> packets;
    {
      congestion::RTTStats rtt;
      auto conn = flowcontrol::NewConnectionFlowController(kConnWindow, kConnWindow, nullptr, &rtt, nullptr);
      auto sender = std::make_shared<RecordingSender>();
      auto s = newReceiveStream(
          4, sender,
          flowcontrol::NewStreamFlowController(4, conn.get(), kStreamWindow, kStreamWindow, 0, nullptr, &rtt, nullptr),
          protocol::VersionTLS);
      // The peer's view: how far it may send, and which bytes it has sent (and not lost).
      ByteCount streamLimit = kStreamWindow, connLimit = kConnWindow, sentUpTo = 0;
      std::vector<bool> received(kTotal);
      ByteCount contiguous = 0, readPos = 0;
      bool finSent = false, ended = false;
      Bytes got;
      auto send = [&](ByteCount off, ByteCount len, bool fin) {
        auto data = ByteView(all).subspan(off, len);
        // Own-buffer frames as well as parsed ones, short and long.
        auto f = len == 0 || rng() % 4 == 0 ? streamFrame(4, off, Bytes(data.begin(), data.end()), fin)
                                            : frameInPacket(4, off, data, fin, &packets);
        ASSERT_TRUE(f);
        ASSERT_TRUE(s->handleStreamFrame(std::move(f)));
        for (ByteCount i = off; i < off + len; ++i) received[i] = true;
        while (contiguous < kTotal && received[contiguous]) ++contiguous;
      };
      auto pickLen = [&](ByteCount room) -> ByteCount {
        // Mostly short and very short frames, now and then a full one.
        static const ByteCount sizes[] = {1, 2, 7, 40, 100, 300, wire::MinPacketViewLen - 1, wire::MinPacketViewLen,
                                          1000, 1400};
        ByteCount want = sizes[rng() % std::size(sizes)];
        if (rng() % 3 == 0) want = std::uniform_int_distribution<ByteCount>(1, 1400)(rng);
        return std::min(want, room);
      };
      for (int step = 0; !ended; ++step) {
        ASSERT_LT(step, 2000000) << "no progress";
        // What the stream counts as held is what its queued and stored pieces hold, and the
        // connection's count is this stream's.
        ASSERT_EQ(s->heldNow(), s->heldWalked()) << "step " << step;
        ASSERT_EQ(conn->HeldBytes().now(), s->heldNow()) << "step " << step;
        const ByteCount limit = std::min({streamLimit, connLimit, kTotal});
        const unsigned kind = rng() % 10;
        if (kind < 4 && sentUpTo < limit) {
          // The next piece in order.
          const ByteCount len = pickLen(limit - sentUpTo);
          send(sentUpTo, len, false);
          sentUpTo += len;
        } else if (kind == 4 && sentUpTo + 2 < limit) {
          // A piece further on (the ones before it were "lost" and come later).
          const ByteCount len = pickLen(limit - sentUpTo - 1);
          const ByteCount off = std::uniform_int_distribution<ByteCount>(sentUpTo + 1, limit - len)(rng);
          send(off, len, false);
        } else if (kind == 5 && sentUpTo > 0) {
          // Bytes already sent again, overlapping the new ones now and then.
          const ByteCount off = std::uniform_int_distribution<ByteCount>(0, sentUpTo - 1)(rng);
          const ByteCount len = pickLen(limit - off);
          send(off, len, false);
          sentUpTo = std::max(sentUpTo, off + len);
        } else if (kind == 6 && sentUpTo == kTotal && !finSent) {
          // The end, on its own or on the last bytes again.
          const ByteCount len = rng() % 2 ? 0 : std::min<ByteCount>(kTotal, 1 + rng() % 1400);
          send(kTotal - len, len, true);
          finSent = true;
        } else if (kind >= 7 && (contiguous > readPos || (finSent && contiguous == kTotal))) {
          Bytes buf(std::uniform_int_distribution<size_t>(1, 5000)(rng));
          auto r = s->Read(buf);
          const ByteCount want = std::min<ByteCount>(buf.size(), contiguous - readPos);
          ASSERT_EQ(r.n, want);
          got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
          readPos += r.n;
          if (r.err) {
            ASSERT_EQ(*r.err, ErrEOF());
            ASSERT_EQ(readPos, kTotal);
            ended = true;
          }
          // What the reads gave back reaches the peer as MAX_STREAM_DATA and MAX_DATA: exactly
          // a window past the bytes read (the windows are at their largest already).
          if (ByteCount u = s->getWindowUpdate()) {
            ASSERT_EQ(u, readPos + kStreamWindow) << "the stream's credit is not what was read";
            streamLimit = u;
          }
          if (ByteCount u = conn->GetWindowUpdate()) {
            ASSERT_EQ(u, readPos + kConnWindow) << "the connection's credit is not what was read";
            connLimit = u;
          }
        } else {
          // Nothing the peer may send and nothing to read: the window is spent on bytes the
          // reader already took.
          const bool canSend = sentUpTo < limit || (sentUpTo == kTotal && !finSent);
          const bool canRead = contiguous > readPos || (finSent && contiguous == kTotal);
          if (!canSend && !canRead) {
            // The pieces skipped ahead of sentUpTo arrive only once everything before them
            // did: retransmit the gap right after the contiguous bytes.
            ASSERT_LT(contiguous, sentUpTo) << "stalled at " << readPos << ": no credit came back, window " << limit;
            send(contiguous, std::min<ByteCount>(1 + rng() % 1400, sentUpTo - contiguous), false);
          }
        }
      }
      EXPECT_TRUE(got == all);
      EXPECT_EQ(sender->completed(), std::vector<StreamID>{4});
      // Every piece gave its buffer and its charge back.
      EXPECT_EQ(held(packets), 0u);
      EXPECT_EQ(s->heldNow(), 0u);
      EXPECT_EQ(s->heldWalked(), 0u);
      s.reset();
      EXPECT_EQ(conn->HeldBytes().now(), 0u);
    }
    EXPECT_EQ(held(packets), 0u);
  }
}

// Short frames that wait behind a missing first byte cost about their bytes, not a frame's
// packet-sized buffer each, and a peer that keeps sending them gets its connection closed
// once they hold a few times the stream's window, while whole frames up to the window, and
// short ones in order that the reader takes as they come, are taken as ever.
TEST(ReceiveStream, ShortFramesWaitingBehindAGapAreBounded) {
  struct Case {
    const char* name;
    ByteCount frameLen;
    ByteCount start;  // the first frame's offset: 0 sends in order
    bool refused;
    bool readAsTheyCome = false;
  };
  const Case cases[] = {
      {"one byte per frame in order, read as it comes", 1, 0, false, true},
      {"whole frames behind a gap, up to the window", 1000, 1000, false},
      {"one byte per frame behind a gap", 1, 1, true},
      {"forty bytes per frame behind a gap", 40, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    congestion::RTTStats rtt;
    constexpr ByteCount kWindow = 8000;
    auto conn = flowcontrol::NewConnectionFlowController(1 << 20, 1 << 20, nullptr, &rtt, nullptr);
    auto sender = std::make_shared<RecordingSender>();
    auto s = newReceiveStream(4, sender,
                              flowcontrol::NewStreamFlowController(4, conn.get(), kWindow, kWindow, 0, nullptr, &rtt, nullptr),
                              protocol::VersionTLS);
    const Bytes all = pattern(kWindow, 5);
    bool refused = false;
    ByteCount off = c.start;
    Bytes early;
    for (; off + c.frameLen <= kWindow; off += c.frameLen) {
      auto r = s->handleStreamFrame(frameInPacket(4, off, ByteView(all).subspan(off, c.frameLen)));
      if (!r) {
        EXPECT_EQ(r.error().Quic()->ErrorCode_, qerr::FlowControlError);
        refused = true;
        break;
      }
      if (c.readAsTheyCome) {
        Bytes one(c.frameLen);
        ASSERT_EQ(s->Read(one).n, c.frameLen);
        early.insert(early.end(), one.begin(), one.end());
      }
    }
    EXPECT_EQ(refused, c.refused);
    if (refused) {
      // Refused well before the window was full, and after more than a few frames.
      EXPECT_LT(off, kWindow * 3 / 4);
      EXPECT_GT(off, 10 * c.frameLen);
      continue;
    }
    // The missing start, then every byte reads back.
    if (c.start > 0) {
      ASSERT_TRUE(s->handleStreamFrame(frameInPacket(4, 0, ByteView(all).first(c.start))));
    }
    Bytes got = early, buf(4096);
    while (got.size() < off) {
      auto r = s->Read(buf);
      ASSERT_GT(r.n, 0u);
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    }
    EXPECT_EQ(got, Bytes(all.begin(), all.begin() + static_cast<ptrdiff_t>(off)));
  }
}

// Short frames behind a missing first byte, parsed from packets as the session parses them,
// cost about their bytes and their share of bookkeeping while they wait, not a packet-sized
// buffer each; measured by the heap they take, then read back once the first byte came.
TEST(ReceiveStream, ShortFramesWaitingBehindAGapCostAboutTheirBytes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator counts the heap its own way";
#endif
  for (ByteCount frameLen : {ByteCount{1}, ByteCount{64}, ByteCount{300}}) {
    SCOPED_TRACE(frameLen);
    const ByteCount frames = 20000 / frameLen + 100;
    const Bytes all = pattern(1 + frames * frameLen, 3);
    ReceiveFixture f;
    ASSERT_TRUE(f.s->handleStreamFrame(frameInPacket(4, 1, ByteView(all).subspan(1, frameLen))));
    const size_t before = mallinfo2().uordblks;
    for (ByteCount i = 1; i < frames; ++i) {
      const ByteCount off = 1 + i * frameLen;
      ASSERT_TRUE(f.s->handleStreamFrame(frameInPacket(4, off, ByteView(all).subspan(off, frameLen))));
    }
    const size_t after = mallinfo2().uordblks;
    const size_t grew = after > before ? after - before : 0;
    // The copy, a sorter entry and its slot per frame; a frame kept whole would be some 1.5 KiB.
    EXPECT_LE(grew, frames * (frameLen + 256) + 65536) << "per frame: " << grew / frames;
    ASSERT_TRUE(f.s->handleStreamFrame(frameInPacket(4, 0, ByteView(all).first(1))));
    Bytes got, buf(4096);
    while (got.size() < all.size()) {
      auto r = f.s->Read(buf);
      ASSERT_GT(r.n, 0u);
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    }
    EXPECT_EQ(got, all);
  }
}

// What a peer's frames make a stream hold is counted whatever their shape: pieces the stream
// trims to a byte each (two-byte frames, each overlapping the last by one), one-byte frames in
// order that nobody reads, one-byte frames behind a gap. Each is refused (the connection
// ends with a flow control error) once what it holds passes the bound, with the count never
// below the heap the stream really took for it; honest whole frames up to the window, read or
// not, are taken. After every frame the count is what the stored pieces hold.
TEST(ReceiveStream, WhatAPeersFramesHoldIsCountedAndBoundedWhateverTheirShape) {
  struct Case {
    const char* name;
    ByteCount frameLen;
    ByteCount start;  // the first frame's offset: 0 sends in order
    ByteCount step;   // from one frame's offset to the next
    bool refused;
  };
  constexpr ByteCount kWindow = 8000;
  const Case cases[] = {
      {"two-byte frames each overlapping the last by one, behind a gap", 2, 1, 1, true},
      {"two-byte frames each overlapping the last by one, in order", 2, 0, 1, true},
      {"one byte per frame in order, nobody reads", 1, 0, 1, true},
      {"one byte per frame behind a gap", 1, 1, 1, true},
      {"whole frames in order up to the window, nobody reads", 1000, 0, 1000, false},
      {"half-packet frames in order up to the window, nobody reads", wire::MinPacketViewLen, 0,
       wire::MinPacketViewLen, false},
      {"whole frames behind a gap up to the window", 1000, 1000, 1000, false},
      {"whole frames each overlapping the last by all but 100 bytes", 1000, 1, 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    congestion::RTTStats rtt;
    auto conn = flowcontrol::NewConnectionFlowController(1 << 20, 1 << 20, nullptr, &rtt, nullptr);
    auto sender = std::make_shared<RecordingSender>();
    auto s = newReceiveStream(4, sender,
                              flowcontrol::NewStreamFlowController(4, conn.get(), kWindow, kWindow, 0, nullptr, &rtt, nullptr),
                              protocol::VersionTLS);
    const Bytes all = pattern(kWindow, 9);
    auto inUse = [] {
      const auto mi = mallinfo2();
      return mi.uordblks + mi.hblkhd;
    };
    const size_t before = inUse();
    bool refused = false;
    ByteCount off = c.start, end = 0;
    for (; off + c.frameLen <= kWindow; off += c.step) {
      auto r = s->handleStreamFrame(frameInPacket(4, off, ByteView(all).subspan(off, c.frameLen)));
      end = off + c.frameLen;
      ASSERT_EQ(s->heldNow(), s->heldWalked()) << "at " << off;
      if (!r) {
        EXPECT_EQ(r.error().Quic()->ErrorCode_, qerr::FlowControlError);
        refused = true;
        break;
      }
    }
    EXPECT_EQ(refused, c.refused) << "held " << s->heldNow() << " at " << off;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The count is never much below the heap the stream took (a frame buffer per byte would
    // show here); the test's own allocations are the slack.
    const size_t after = inUse();
    const size_t grew = after > before ? after - before : 0;
    EXPECT_LE(grew, s->heldNow() + s->heldNow() / 4 + 16384) << "held " << s->heldNow();
#else
    (void)before;
#endif
    EXPECT_EQ(conn->HeldBytes().now(), s->heldNow());
    if (refused) {
      // Refused after more than a few frames and before the window was full.
      EXPECT_GT(s->heldNow(), receiveStream::kHeldWindows * kWindow);
      EXPECT_LT(off, kWindow / 2);
      EXPECT_GT(off, 20u);
      s.reset();
      EXPECT_EQ(conn->HeldBytes().now(), 0u);
      continue;
    }
    // The missing start, then every byte reads back, and all that was held goes back.
    if (c.start > 0) {
      ASSERT_TRUE(s->handleStreamFrame(frameInPacket(4, 0, ByteView(all).first(c.start))));
    }
    Bytes got, buf(4096);
    while (got.size() < end) {
      auto r = s->Read(buf);
      ASSERT_GT(r.n, 0u);
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
      ASSERT_EQ(s->heldNow(), s->heldWalked());
    }
    EXPECT_EQ(got, Bytes(all.begin(), all.begin() + static_cast<ptrdiff_t>(end)));
    EXPECT_EQ(s->heldNow(), 0u);
    s.reset();
    EXPECT_EQ(conn->HeldBytes().now(), 0u);
  }
}

// A peer that spreads what it makes a node hold over many streams of one connection, each
// within its own bound, has the connection closed once their sum passes the connection's
// bound; honest whole frames up to the connection's window over the same streams are taken.
TEST(ReceiveStream, WhatAConnectionsStreamsHoldIsBoundedTogether) {
  struct Case {
    const char* name;
    ByteCount frameLen;
    ByteCount start;  // each stream's first frame: 0 sends in order
    ByteCount perStream;  // frames sent on each stream before the next
    bool refused;
  };
  constexpr ByteCount kStreamWindow = 8000, kConnWindow = 16000;
  constexpr int kStreams = 12;
  const Case cases[] = {
      {"one byte per frame behind a gap on every stream", 1, 1, 80, true},
      {"one byte per frame in order on every stream, nobody reads", 1, 0, 180, true},
      {"two-byte frames overlapping by one behind a gap on every stream", 2, 1, 80, true},
      {"whole frames in order up to the connection's window, nobody reads", 1000, 0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    congestion::RTTStats rtt;
    auto conn = flowcontrol::NewConnectionFlowController(kConnWindow, kConnWindow, nullptr, &rtt, nullptr);
    auto sender = std::make_shared<RecordingSender>();
    std::vector<std::shared_ptr<receiveStream>> streams;
    const Bytes all = pattern(kStreamWindow, 7);
    bool refused = false;
    ByteCount sent = 0;
    for (int i = 0; i < kStreams && !refused; ++i) {
      const StreamID id = 4 * i;
      auto s = newReceiveStream(
          id, sender,
          flowcontrol::NewStreamFlowController(id, conn.get(), kStreamWindow, kStreamWindow, 0, nullptr, &rtt, nullptr),
          protocol::VersionTLS);
      streams.push_back(s);
      ByteCount off = c.start;
      for (ByteCount k = 0; k < c.perStream; ++k, off += c.frameLen == 2 ? 1 : c.frameLen) {
        auto r = s->handleStreamFrame(frameInPacket(id, off, ByteView(all).subspan(off, c.frameLen)));
        if (!r) {
          EXPECT_EQ(r.error().Quic()->ErrorCode_, qerr::FlowControlError);
          // Not this stream's own bound: the sum of them all.
          EXPECT_LE(s->heldNow(), receiveStream::kHeldWindows * kStreamWindow);
          EXPECT_GT(conn->HeldBytes().now(), receiveStream::kHeldWindows * kConnWindow);
          EXPECT_GE(i, 2);
          refused = true;
          break;
        }
        sent += c.frameLen;
      }
    }
    EXPECT_EQ(refused, c.refused) << "held on the connection " << conn->HeldBytes().now();
    if (!refused) {
      EXPECT_EQ(sent, kStreams * c.perStream * c.frameLen);
    }
    ByteCount sum = 0;
    for (auto& s : streams) sum += s->heldNow();
    EXPECT_EQ(conn->HeldBytes().now(), sum);
    streams.clear();
    EXPECT_EQ(conn->HeldBytes().now(), 0u);
  }
}

// The hand-off between the session's task and the reader, with both on threads of their own:
// pieces of random sizes, mostly in order (queued without the lock), now and then reordered,
// repeated or overlapping (through the sorter), some in packets and some in frames of their
// own, read with random buffer sizes. Every byte arrives once and in order, the end comes once,
// and no packet is held after the end was read.
TEST(ReceiveStream, HandOffBetweenReceiverAndReaderThreadsKeepsEveryByteOnceInOrder) {
  constexpr size_t kTotal = 1 << 20;
  const Bytes all = pattern(kTotal, 5);
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::set<packetBuffer*> packets;
    std::mutex packetsMu;
    congestion::RTTStats rtt;
    auto conn = flowcontrol::NewConnectionFlowController(2 * kTotal, 2 * kTotal, nullptr, &rtt, nullptr);
    auto sender = std::make_shared<RecordingSender>();
    auto s = newReceiveStream(
        4, sender, flowcontrol::NewStreamFlowController(4, conn.get(), kTotal, kTotal, 0, nullptr, &rtt, nullptr),
        protocol::VersionTLS);
    std::thread reader;
    Bytes got;
    std::optional<Error> end;
    reader = std::thread([&] {
      std::mt19937 rng(seed * 7919);
      Bytes buf(4096);
      for (;;) {
        size_t n = std::uniform_int_distribution<size_t>(1, buf.size())(rng);
        auto r = s->Read(std::span<uint8_t>(buf.data(), n));
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
        if (r.err) {
          end = r.err;
          return;
        }
      }
    });
    std::mt19937 rng(seed);
    auto send = [&](ByteCount off, ByteCount len, bool fin) {
      auto data = ByteView(all).subspan(off, len);
      std::shared_ptr<wire::StreamFrame> f;
      if (len >= wire::MinPacketViewLen && rng() % 2) {
        std::set<packetBuffer*> one;
        f = frameInPacket(4, off, data, fin, &one);
        std::lock_guard l(packetsMu);
        packets.insert(one.begin(), one.end());
      } else {
        f = streamFrame(4, off, Bytes(data.begin(), data.end()), fin);
      }
      ASSERT_TRUE(s->handleStreamFrame(std::move(f)));
    };
    for (ByteCount off = 0; off < kTotal;) {
      ByteCount len = std::min<ByteCount>(std::uniform_int_distribution<ByteCount>(1, 1400)(rng), kTotal - off);
      unsigned kind = rng() % 16;
      if (kind == 0 && off + len < kTotal) {
        // The next piece first, then this one.
        ByteCount next = std::min<ByteCount>(std::uniform_int_distribution<ByteCount>(1, 1400)(rng), kTotal - off - len);
        send(off + len, next, off + len + next == kTotal);
        send(off, len, false);
        off += len + next;
        continue;
      }
      send(off, len, off + len == kTotal);
      if (kind == 1) send(off, len, off + len == kTotal);                          // repeated
      if (kind == 2 && off >= 100) send(off - 100, std::min<ByteCount>(len, 100), false);  // old bytes again
      off += len;
    }
    reader.join();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, ErrEOF());
    EXPECT_TRUE(got == all);
    EXPECT_EQ(sender->completed(), std::vector<StreamID>{4});
    std::lock_guard l(packetsMu);
    EXPECT_EQ(held(packets), 0u);
  }
}

// A reset or a cancel that comes while the reader takes queued data without the lock: the
// bytes the reader took and the bytes the abandon credits add up to exactly the data received,
// never a read credited twice (once by the reader, once as unread by the abandon).
TEST(ReceiveStream, ResetOrCancelBesideALockFreeReaderCreditsEachByteOnce) {
  constexpr ByteCount kWindow = 1 << 20;
  enum class How { Reset, Cancel, Shutdown };
  for (How how : {How::Reset, How::Cancel, How::Shutdown}) {
    SCOPED_TRACE(how == How::Reset ? "reset" : how == How::Cancel ? "cancel" : "connection closed");
    for (int round = 0; round < 100; ++round) {
      congestion::RTTStats rtt;
      auto conn = flowcontrol::NewConnectionFlowController(kWindow, kWindow, nullptr, &rtt, nullptr);
      auto sender = std::make_shared<RecordingSender>();
      auto s = newReceiveStream(
          4, sender, flowcontrol::NewStreamFlowController(4, conn.get(), kWindow, kWindow, 0, nullptr, &rtt, nullptr),
          protocol::VersionTLS);
      // Past a quarter of the window, so that the connection's update is due and shows the credit.
      const ByteCount sent = 300000 + static_cast<ByteCount>(round) * 1000;
      for (ByteCount off = 0; off < sent; off += 1000)
        ASSERT_TRUE(s->handleStreamFrame(streamFrame(4, off, pattern(std::min<ByteCount>(1000, sent - off)))));
      std::atomic<bool> ready{false}, go{false};
      ByteCount got = 0;
      std::thread reader([&] {
        // A buffer for everything: the one lock-free pass copies for long enough that the
        // reset, cancel or close lands inside it.
        Bytes buf(kWindow);
        ready.store(true);
        while (!go.load()) {
        }
        for (;;) {
          auto r = s->Read(buf);
          got += r.n;
          if (r.err) break;
        }
      });
      while (!ready.load()) std::this_thread::yield();
      go.store(true);
      if (how == How::Reset) {
        ASSERT_TRUE(s->handleResetStreamFrame(resetFrame(4, sent, 1)));
      } else if (how == How::Cancel) {
        // The final size makes the cancel complete the stream and abandon the rest.
        s->CancelRead(1);
        ASSERT_TRUE(s->handleStreamFrame(streamFrame(4, sent, {}, true)));
      } else {
        s->closeForShutdown(Error("closed"));
      }
      reader.join();
      ASSERT_LE(got, sent);
      if (how == How::Shutdown) {
        // Closing abandons nothing: the connection has exactly what the reader got. The rest,
        // counted here, must then make the update come out at the full amount.
        EXPECT_TRUE(sender->completed().empty());
        conn->AddBytesRead(sent - got);
      } else {
        ASSERT_TRUE(eventually([&] { return sender->completed().size() == 1; }));
      }
      // Every received byte was credited once: read or abandoned.
      ASSERT_EQ(conn->GetWindowUpdate(), sent + kWindow) << "round " << round;
    }
  }
}

// Final-size faults arrive as STREAM frames while earlier data waits in the sorter: each fails
// the frame with the right error and keeps the data received before it readable.
TEST(ReceiveStream, FinalSizeErrorsOfStreamFrames) {
  struct Case {
    const char* name;
    ByteCount offset, len;
    bool fin;
    qerr::ErrorCode code;
    std::string text;
  };
  // Every case first receives [0, 100) with the FIN, except "final below data".
  std::vector<Case> cases = {
      {"data beyond the final size", 100, 20, false, qerr::FinalSizeError,
       "Received offset 0x78 for stream 4. Final offset was already received at 0x64"},
      {"a second, larger final size", 90, 20, true, qerr::FinalSizeError,
       "Received inconsistent final offset for stream 4 (old: 0x64, new: 0x6e bytes)"},
      {"a second, smaller final size", 0, 50, true, qerr::FinalSizeError,
       "Received inconsistent final offset for stream 4 (old: 0x64, new: 0x32 bytes)"},
      {"final below data", 0, 50, true, qerr::FinalSizeError,
       "Received final offset 0x32 for stream 4, but already received offset 0x64 before"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiveFixture f;
    bool finFirst = std::string(c.name) != "final below data";
    ASSERT_TRUE(f.s->handleStreamFrame(streamFrame(4, 0, pattern(100), finFirst)));
    auto r = f.s->handleStreamFrame(streamFrame(4, c.offset, pattern(c.len), c.fin));
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(r.error().Quic(), nullptr);
    EXPECT_EQ(r.error().Quic()->ErrorCode_, c.code);
    EXPECT_EQ(r.error().Quic()->ErrorMessage, c.text);
    Bytes buf(200);
    auto read = f.s->Read(buf);
    EXPECT_EQ(read.n, 100u);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 100), pattern(100));
    if (finFirst) { EXPECT_EQ(read.err, ErrEOF()); }
  }
}

TEST(ReceiveStream, BlockedReadWakesForDataAndForAFinOnlyFrame) {
  ReceiveFixture f;
  auto reader = std::async(std::launch::async, [&] {
    Bytes buf(10);
    auto first = f.s->Read(buf);
    auto second = f.s->Read(buf);
    // The second read may come before the FIN frame is handled: it then returns the three bytes
    // alone, and the end comes with the next read.
    if (!second.err) {
      auto end = f.s->Read(buf);
      EXPECT_EQ(end.n, 0u);
      second.err = end.err;
    }
    return std::make_pair(first, second);
  });
  // Data at offset 10 with nothing below does not wake the reader for good.
  ASSERT_TRUE(f.s->handleStreamFrame(streamFrame(4, 10, pattern(3))));
  ASSERT_TRUE(f.s->handleStreamFrame(streamFrame(4, 0, pattern(10))));
  ASSERT_TRUE(f.s->handleStreamFrame(streamFrame(4, 13, {}, true)));
  auto [first, second] = reader.get();
  EXPECT_EQ(first.n, 10u);
  EXPECT_FALSE(first.err);
  EXPECT_EQ(second.n, 3u);
  EXPECT_EQ(second.err, ErrEOF());
}

TEST(ReceiveStream, Deadlines) {
  ReceiveFixture f;
  Bytes buf(10);
  // A deadline in the past fails at once.
  f.s->SetReadDeadline(std::chrono::steady_clock::now() - 1s);
  auto r = f.s->Read(buf);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->Timeout());
  EXPECT_TRUE(r.err->Temporary());
  EXPECT_EQ(r.err->Text(), "deadline exceeded");
  // A deadline set from another thread wakes a reader blocked without one.
  f.s->SetReadDeadline(Time{});
  auto reader = std::async(std::launch::async, [&] { return f.s->Read(buf); });
  EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);
  f.s->SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
  auto late = reader.get();
  ASSERT_TRUE(late.err);
  EXPECT_TRUE(late.err->Timeout());
  // A zero-length read never blocks.
  f.s->SetReadDeadline(Time{});
  auto z = f.s->Read(std::span<uint8_t>());
  EXPECT_EQ(z.n, 0u);
  EXPECT_FALSE(z.err);
}

TEST(ReceiveStream, CancelReadSendsOneStopSendingAndDropsLaterData) {
  ReceiveFixture f;
  f.s->CancelRead(9);
  f.s->CancelRead(9);
  auto stops = f.sender->framesOf<wire::StopSendingFrame>();
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0]->StreamID_, 4);
  EXPECT_EQ(stops[0]->ErrorCode, 9u);
  Bytes buf(10);
  EXPECT_EQ(f.s->Read(buf).err->Text(), "Read on stream 4 canceled with error code 9");
  // Later frames still face flow control...
  auto bad = f.s->handleStreamFrame(streamFrame(4, 524288, pattern(1)));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Quic()->ErrorCode_, qerr::FlowControlError);
  ReceiveFixture g;
  g.s->CancelRead(9);
  ASSERT_TRUE(g.s->handleStreamFrame(streamFrame(4, 0, pattern(100))));
  EXPECT_TRUE(g.sender->completed().empty());
  // ...and the FIN completes the stream.
  ASSERT_TRUE(g.s->handleStreamFrame(streamFrame(4, 100, pattern(10), true)));
  EXPECT_EQ(g.sender->completed(), std::vector<StreamID>{4});
}

TEST(ReceiveStream, CancelReadAfterTheEndDoesNothing) {
  ReceiveFixture f;
  ASSERT_TRUE(f.s->handleStreamFrame(streamFrame(4, 0, pattern(3), true)));
  Bytes buf(10);
  EXPECT_EQ(f.s->Read(buf).err, ErrEOF());
  f.s->CancelRead(1);
  EXPECT_TRUE(f.sender->framesOf<wire::StopSendingFrame>().empty());
  EXPECT_EQ(f.sender->completed().size(), 1u);
}

TEST(ReceiveStream, ResetStreamErrors) {
  struct Case {
    ByteCount finalSize;
    qerr::ErrorCode code;
  };
  for (auto c : {Case{50, qerr::FinalSizeError}, Case{524289, qerr::FlowControlError}}) {
    ReceiveFixture f;
    ASSERT_TRUE(f.s->handleStreamFrame(streamFrame(4, 0, pattern(100))));
    auto r = f.s->handleResetStreamFrame(resetFrame(4, c.finalSize, 3));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Quic()->ErrorCode_, c.code);
  }
}

TEST(ReceiveStream, ResetWakesTheReaderWithThePeersCodeAndCompletes) {
  ReceiveFixture f;
  auto reader = std::async(std::launch::async, [&] {
    Bytes buf(10);
    return f.s->Read(buf);
  });
  ASSERT_TRUE(f.s->handleResetStreamFrame(resetFrame(4, 100, 42)));
  auto r = reader.get();
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->Canceled());
  EXPECT_EQ(r.err->StreamErrorCode(), 42u);
  EXPECT_EQ(r.err->Text(), "stream 4 was reset with error code 42");
  EXPECT_EQ(f.sender->completed(), std::vector<StreamID>{4});
  // A second reset with the same final size changes nothing.
  ASSERT_TRUE(f.s->handleResetStreamFrame(resetFrame(4, 100, 42)));
  EXPECT_EQ(f.sender->completed().size(), 1u);
}

TEST(ReceiveStream, ResetAfterFinWithUnreadDataCompletesAndFreesConnectionCredit) {
  ReceiveFixture g;
  ASSERT_TRUE(g.s->handleStreamFrame(streamFrame(4, 0, pattern(300000), true)));
  Bytes buf(1000);
  EXPECT_EQ(g.s->Read(buf).n, 1000u);
  // Before: the final size was known, so the reset completed nothing and the slot stayed.
  ASSERT_TRUE(g.s->handleResetStreamFrame(resetFrame(4, 300000, 5)));
  EXPECT_EQ(g.sender->completed(), std::vector<StreamID>{4});
  EXPECT_TRUE(g.s->Read(buf).err->Canceled());
  // The unread bytes went back to the connection: 300000 of its 786432 consumed.
  EXPECT_EQ(g.fc.conn->GetWindowUpdate(), 300000u + 786432u);
}

TEST(ReceiveStream, ShutdownFailsReads) {
  ReceiveFixture f;
  auto reader = std::async(std::launch::async, [&] {
    Bytes buf(10);
    return f.s->Read(buf);
  });
  f.s->closeForShutdown(Error("connection gone"));
  EXPECT_EQ(reader.get().err->Text(), "connection gone");
  // RESET_STREAM after shutdown is ignored.
  ASSERT_TRUE(f.s->handleResetStreamFrame(resetFrame(4, 10, 1)));
  EXPECT_TRUE(f.sender->completed().empty());
}

TEST(ReceiveStream, AsyncReadOnASerialQueue) {
  ReceiveFixture f;
  platform::concurrency::SerialQueue q(platform::concurrency::Background());
  std::promise<IOResult> done;
  Bytes buf(64);
  // Coroutine lambdas take what they use as parameters: captures die with the closure.
  ASSERT_TRUE(q.TrySpawn([](receiveStream* s, std::span<uint8_t> b, std::promise<IOResult>* out) -> Task<void> {
    auto r = co_await s->AsyncRead(b);
    out->set_value(r);
  }(f.s.get(), buf, &done)));
  ASSERT_TRUE(f.s->handleStreamFrame(streamFrame(4, 0, pattern(20), true)));
  auto r = done.get_future().get();
  EXPECT_EQ(r.n, 20u);
  EXPECT_EQ(r.err, ErrEOF());
  q.Close();
}

// ---- send stream ----

struct SendFixture {
  FlowControllers fc;
  std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
  std::shared_ptr<sendStream> s;
  explicit SendFixture(ByteCount sendWindow = 1 << 20) {
    fc.initialSendWindow = sendWindow;
    s = newSendStream(4, sender, fc.forStream(4), protocol::VersionTLS);
  }
  // Pops frames of `maxBytes` until the stream has nothing more; returns them.
  std::vector<ackhandler::Frame> popAll(ByteCount maxBytes, int limit = 1000) {
    std::vector<ackhandler::Frame> out;
    for (int i = 0; i < limit; ++i) {
      auto [f, more] = s->popStreamFrame(maxBytes);
      if (f) out.push_back(*f);
      if (!more && !f) break;
    }
    return out;
  }
};

wire::StreamFrame& asStream(const ackhandler::Frame& f) {
  return static_cast<wire::StreamFrame&>(*f.frame);
}

TEST(SendStream, CloseWithoutWriteSendsAFinAndCompletesOnAck) {
  SendFixture f;
  ASSERT_TRUE(f.s->Close());
  EXPECT_TRUE(f.s->Context().Err().has_value());
  auto [fr, more] = f.s->popStreamFrame(1000);
  ASSERT_TRUE(fr);
  EXPECT_FALSE(more);
  EXPECT_TRUE(asStream(*fr).FinBit);
  EXPECT_EQ(asStream(*fr).Offset, 0u);
  EXPECT_TRUE(asStream(*fr).Data.empty());
  EXPECT_TRUE(f.sender->completed().empty());
  fr->Acked();
  EXPECT_EQ(f.sender->completed(), std::vector<StreamID>{4});
  EXPECT_EQ(f.s->Write(pattern(3)).err->Text(), "write on closed stream 4");
}

TEST(SendStream, WriteReturnsOnceEveryByteWasFramed) {
  SendFixture f;
  Bytes data = pattern(3000);
  auto writer = std::async(std::launch::async, [&] { return f.s->Write(data); });
  ASSERT_TRUE(eventually([&] { return f.s->hasData(); }));
  Bytes got;
  int frames = 0;
  while (got.size() < 3000) {
    auto [fr, more] = f.s->popStreamFrame(1000 + 8);
    if (!fr) continue;
    ++frames;
    auto& sf = asStream(*fr);
    EXPECT_EQ(sf.Offset, got.size());
    got.insert(got.end(), sf.Data.begin(), sf.Data.end());
    if (got.size() < 3000) { EXPECT_EQ(writer.wait_for(0ms), std::future_status::timeout); }
  }
  auto r = writer.get();
  EXPECT_EQ(r.n, 3000u);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(got, data);
  EXPECT_GE(frames, 3);
}

TEST(SendStream, CloseWhileAWriteIsParkedPutsTheFinOnTheLastData) {
  SendFixture f;
  Bytes data = pattern(1500);
  auto writer = std::async(std::launch::async, [&] { return f.s->Write(data); });
  ASSERT_TRUE(eventually([&] { return f.s->hasData(); }));
  ASSERT_TRUE(f.s->Close());
  auto frames = f.popAll(1000);
  ASSERT_GE(frames.size(), 2u);
  EXPECT_FALSE(asStream(frames.front()).FinBit);
  EXPECT_TRUE(asStream(frames.back()).FinBit);
  EXPECT_FALSE(asStream(frames.back()).Data.empty());
  EXPECT_EQ(writer.get().n, 1500u);
}

TEST(SendStream, FlowControlBlockingIsReportedOncePerLimit) {
  SendFixture f(100);
  auto writer = std::async(std::launch::async, [&] { return f.s->Write(pattern(300)); });
  ASSERT_TRUE(eventually([&] { return f.s->hasData(); }));
  auto [first, more1] = f.s->popStreamFrame(1000);
  ASSERT_TRUE(first);
  EXPECT_EQ(asStream(*first).Data.size(), 100u);
  auto [none, more2] = f.s->popStreamFrame(1000);
  EXPECT_FALSE(none);
  EXPECT_FALSE(more2);
  auto blocked = f.sender->framesOf<wire::StreamDataBlockedFrame>();
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0]->DataLimit, 100u);
  f.s->popStreamFrame(1000);
  EXPECT_EQ(f.sender->framesOf<wire::StreamDataBlockedFrame>().size(), 1u);
  size_t before = f.sender->hasDataCalls();
  wire::MaxStreamDataFrame md;
  md.StreamID_ = 4;
  md.ByteOffset = 1000;
  f.s->handleMaxStreamDataFrame(md);
  EXPECT_EQ(f.sender->hasDataCalls(), before + 1);
  auto rest = f.popAll(1000);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(asStream(rest[0]).Data.size(), 200u);
  EXPECT_EQ(writer.get().n, 300u);
}

TEST(SendStream, ZeroSendWindowSendsNothingAndReportsNoBlocking) {
  SendFixture f(0);
  auto writer = std::async(std::launch::async, [&] { return f.s->Write(pattern(10)); });
  ASSERT_TRUE(eventually([&] { return f.s->hasData(); }));
  auto [fr, more] = f.s->popStreamFrame(1000);
  EXPECT_FALSE(fr);
  EXPECT_TRUE(more);
  EXPECT_TRUE(f.sender->framesOf<wire::StreamDataBlockedFrame>().empty());
  f.s->CancelWrite(1);
  EXPECT_EQ(writer.get().err->Text(), "Write on stream 4 canceled with error code 1");
}

TEST(SendStream, StopSendingIsAnsweredWithTheSameCode) {
  SendFixture f(100);
  auto writer = std::async(std::launch::async, [&] { return f.s->Write(pattern(300)); });
  ASSERT_TRUE(eventually([&] { return f.s->hasData(); }));
  auto [fr, more] = f.s->popStreamFrame(1000);
  ASSERT_TRUE(fr);
  wire::StopSendingFrame stop;
  stop.StreamID_ = 4;
  stop.ErrorCode = 7;
  f.s->handleStopSendingFrame(stop);
  auto r = writer.get();
  EXPECT_EQ(r.n, 100u);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->Canceled());
  EXPECT_EQ(r.err->StreamErrorCode(), 7u);
  f.s->CancelWrite(8);  // already cancelled: no second RESET_STREAM
  auto resets = f.sender->framesOf<wire::ResetStreamFrame>();
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0]->ErrorCode, 7u);
  EXPECT_EQ(resets[0]->ByteOffset, 100u);
  // Completion waits for the frame in flight.
  EXPECT_TRUE(f.sender->completed().empty());
  fr->Acked();
  EXPECT_EQ(f.sender->completed(), std::vector<StreamID>{4});
  EXPECT_FALSE(f.s->Close());
}

TEST(SendStream, LostFramesAreRetransmittedFirstAndSplitWhenTooLarge) {
  SendFixture f;
  auto writer = std::async(std::launch::async, [&] { return f.s->Write(pattern(800)); });
  ASSERT_TRUE(eventually([&] { return f.s->hasData(); }));
  auto [fr, more] = f.s->popStreamFrame(1000);
  ASSERT_TRUE(fr);
  writer.get();
  ASSERT_TRUE(f.s->Close());
  fr->Lost();
  auto [part, more2] = f.s->popStreamFrame(300);
  ASSERT_TRUE(part);
  EXPECT_TRUE(more2);
  EXPECT_EQ(asStream(*part).Offset, 0u);
  EXPECT_LE(asStream(*part).Length(protocol::VersionTLS), 300u);
  auto [rest, more3] = f.s->popStreamFrame(1000);
  ASSERT_TRUE(rest);
  EXPECT_EQ(asStream(*rest).Offset, asStream(*part).Data.size());
  EXPECT_EQ(asStream(*rest).Offset + asStream(*rest).Data.size(), 800u);
  auto [fin, more4] = f.s->popStreamFrame(1000);
  ASSERT_TRUE(fin);
  EXPECT_TRUE(asStream(*fin).FinBit);
  for (auto* x : {&*part, &*rest, &*fin}) x->Acked();
  EXPECT_EQ(f.sender->completed(), std::vector<StreamID>{4});
}

// The last acknowledgement and the reset (or the peer's STOP_SENDING) race on two threads:
// whichever comes second must see the other and report the completion, and only one may.
// An acknowledgement that leaves nothing in flight checks for completion without the lock
// unless the stream has sent its FIN or been reset.
TEST(SendStream, LastAcknowledgementBesideAResetCompletesOnce) {
  for (bool stopSending : {false, true}) {
    SCOPED_TRACE(stopSending ? "STOP_SENDING" : "CancelWrite");
    for (int round = 0; round < 300; ++round) {
      SendFixture f;
      Bytes data = pattern(3000);
      auto writer = std::async(std::launch::async, [&] { return f.s->Write(data); });
      ASSERT_TRUE(eventually([&] { return f.s->hasData(); }));
      auto frames = f.popAll(1000);
      ASSERT_EQ(writer.get().n, 3000u);
      ASSERT_GE(frames.size(), 3u);
      for (size_t i = 0; i + 1 < frames.size(); ++i) frames[i].Acked();
      std::atomic<bool> go{false};
      std::thread acker([&] {
        while (!go.load()) {
        }
        frames.back().Acked();
      });
      go.store(true);
      if (stopSending) {
        wire::StopSendingFrame stop;
        stop.StreamID_ = 4;
        stop.ErrorCode = 5;
        f.s->handleStopSendingFrame(stop);
      } else {
        f.s->CancelWrite(5);
      }
      acker.join();
      ASSERT_EQ(f.sender->completed(), std::vector<StreamID>{4}) << "round " << round;
    }
  }
}

TEST(SendStream, DeadlineWhileBlockedThenANewWriteWorks) {
  SendFixture f;
  f.s->SetWriteDeadline(std::chrono::steady_clock::now() + 30ms);
  Bytes data = pattern(2000);
  auto r = f.s->Write(data);
  EXPECT_EQ(r.n, 0u);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->Timeout());
  EXPECT_TRUE(r.err->Temporary());
  EXPECT_FALSE(f.s->hasData());  // the caller's buffer is no longer parked
  f.s->SetWriteDeadline(Time{});
  auto writer = std::async(std::launch::async, [&] { return f.s->Write(data); });
  ASSERT_TRUE(eventually([&] { return f.s->hasData(); }));
  auto frames = f.popAll(1500);
  EXPECT_EQ(writer.get().n, 2000u);
  EXPECT_EQ(asStream(frames.front()).Offset, 0u);
}

TEST(SendStream, AsyncWriteOnASerialQueue) {
  SendFixture f;
  platform::concurrency::SerialQueue q(platform::concurrency::Background());
  std::promise<IOResult> done;
  Bytes data = pattern(2500);
  ASSERT_TRUE(q.TrySpawn([](sendStream* s, ByteView d, std::promise<IOResult>* out) -> Task<void> {
    out->set_value(co_await s->AsyncWrite(d));
  }(f.s.get(), data, &done)));
  ASSERT_TRUE(eventually([&] { return f.s->hasData(); }));
  auto frames = f.popAll(1000);
  auto r = done.get_future().get();
  EXPECT_EQ(r.n, 2500u);
  q.Close();
}

// A popping thread beside a writer that writes again as soon as Write returns: the pop that
// takes the rest of a buffer wakes its writer after letting the stream go, and the writer's
// next buffer may be parked at once. Sizes that end exactly on a frame, inside one and in the
// first byte of one; every Write returns its whole length and the bytes arrive once, in order.
// A lost wake-up leaves a writer parked: the run then fails at its (generous) limit.
TEST(SendStream, WritersWokenByThePopThatTookTheirLastBytesWriteAgainAtOnce) {
  constexpr ByteCount kFrame = 500 + 8;
  const size_t sizes[] = {1, 499, 500, 501, 1000, 1001, 2999, 3000, 7};
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "AsyncWrite" : "Write");
    SendFixture f;
    Bytes all;
    std::vector<Bytes> writes;
    for (int round = 0; round < 40; ++round) {
      for (size_t n : sizes) {
        writes.push_back(pattern(n, static_cast<uint8_t>(round * 7 + n)));
        all.insert(all.end(), writes.back().begin(), writes.back().end());
      }
    }
    std::atomic<int> wrong{0};
    std::atomic<bool> stop{false};
    std::optional<platform::concurrency::SerialQueue> q;
    std::promise<void> wrote;
    std::thread writer;
    if (async) {
      q.emplace(platform::concurrency::Background());
      ASSERT_TRUE(q->TrySpawn([](sendStream* s, const std::vector<Bytes>* ws, std::atomic<int>* bad,
                                 std::promise<void>* done) -> Task<void> {
        for (const Bytes& w : *ws) {
          auto r = co_await s->AsyncWrite(w);
          if (r.n != w.size() || r.err) bad->fetch_add(1);
        }
        done->set_value();
      }(f.s.get(), &writes, &wrong, &wrote)));
    } else {
      writer = std::thread([&] {
        for (const Bytes& w : writes) {
          auto r = f.s->Write(w);
          if (r.n != w.size() || r.err) wrong.fetch_add(1);
        }
        wrote.set_value();
      });
    }
    Bytes got;
    std::thread popper([&] {
      while (!stop.load()) {
        auto [fr, more] = f.s->popStreamFrame(kFrame);
        if (!fr) {
          std::this_thread::yield();
          continue;
        }
        const auto& sf = asStream(*fr);
        if (sf.Offset != got.size()) wrong.fetch_add(1);
        got.insert(got.end(), sf.Data.begin(), sf.Data.end());
        fr->Acked();
      }
    });
    auto done = wrote.get_future();
    bool finished = done.wait_for(120s) == std::future_status::ready;
    // A writer left parked returns (with the cancellation) and ends its loop at once.
    if (!finished) f.s->CancelWrite(1);
    stop.store(true);
    popper.join();
    if (writer.joinable()) writer.join();
    if (q) q->Close();
    ASSERT_TRUE(finished) << "a writer was never woken";
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(got, all);
  }
}

// ---- bidirectional stream ----

struct BidiFixture {
  FlowControllers fc;
  std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
  std::shared_ptr<stream> s = newStream(0, sender, fc.forStream(0), protocol::VersionTLS);
};

TEST(Stream, CompletesOnceWhenBothHalvesAreDone) {
  BidiFixture f;
  ASSERT_TRUE(f.s->Close());
  // Reading continues after Close.
  ASSERT_TRUE(f.s->handleStreamFrame(streamFrame(0, 0, pattern(4), true)));
  Bytes buf(10);
  auto r = f.s->Read(buf);
  EXPECT_EQ(r.n, 4u);
  EXPECT_EQ(r.err, ErrEOF());
  EXPECT_TRUE(f.sender->completed().empty());
  auto [fin, more] = f.s->popStreamFrame(1000);
  ASSERT_TRUE(fin);
  fin->Acked();
  EXPECT_EQ(f.sender->completed(), std::vector<StreamID>{0});
}

TEST(Stream, CancellationsCompleteTheStream) {
  BidiFixture f;
  f.s->CancelWrite(1);  // nothing in flight: the send half is done at once
  f.s->CancelRead(2);   // final size unknown: the receive half waits
  EXPECT_TRUE(f.sender->completed().empty());
  ASSERT_TRUE(f.s->handleResetStreamFrame(resetFrame(0, 10, 3)));
  EXPECT_EQ(f.sender->completed(), std::vector<StreamID>{0});
}

TEST(Stream, PastDeadlineFailsBlockedReadAndWrite) {
  BidiFixture f;
  auto reader = std::async(std::launch::async, [&] {
    Bytes buf(10);
    return f.s->Read(buf);
  });
  auto writer = std::async(std::launch::async, [&] { return f.s->Write(pattern(10)); });
  ASSERT_TRUE(eventually([&] { return f.s->hasData(); }));
  f.s->SetDeadline(std::chrono::steady_clock::now() - 1s);
  auto rd = reader.get();
  auto wr = writer.get();
  ASSERT_TRUE(rd.err && wr.err);
  EXPECT_TRUE(rd.err->Timeout() && rd.err->Temporary());
  EXPECT_TRUE(wr.err->Timeout() && wr.err->Temporary());
}

}  // namespace
}  // namespace quic
