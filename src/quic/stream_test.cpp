#include "quic/stream.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/concurrency/serial_queue.h"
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
    if (finFirst) EXPECT_EQ(read.err, ErrEOF());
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
  fr->OnAcked(fr->frame);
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
    if (got.size() < 3000) EXPECT_EQ(writer.wait_for(0ms), std::future_status::timeout);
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
  fr->OnAcked(fr->frame);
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
  fr->OnLost(fr->frame);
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
  for (auto* x : {&*part, &*rest, &*fin}) x->OnAcked(x->frame);
  EXPECT_EQ(f.sender->completed(), std::vector<StreamID>{4});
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
  fin->OnAcked(fin->frame);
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
