#include "quic/framer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "quic/retransmission_queue.h"
#include "quic/stream_test_util.h"
#include "quic/window_update_queue.h"

namespace quic {
namespace {

using testing::eventually;
using testing::FlowControllers;
using testing::RecordingSender;
constexpr auto V = protocol::VersionTLS;

std::shared_ptr<wire::MaxStreamDataFrame> maxStreamData(StreamID id, ByteCount off) {
  auto f = std::make_shared<wire::MaxStreamDataFrame>();
  f->StreamID_ = id;
  f->ByteOffset = off;
  return f;
}

std::shared_ptr<wire::CryptoFrame> crypto(size_t n) {
  auto f = std::make_shared<wire::CryptoFrame>();
  f->Data = Bytes(n, 0xab);
  return f;
}

// A getter that knows no stream at all, or fails for every ID.
class emptyGetter : public streamGetter {
 public:
  explicit emptyGetter(bool fail) : fail_(fail) {}
  Result<std::shared_ptr<receiveStreamI>> GetOrOpenReceiveStream(StreamID) override {
    if (fail_) return Fail(Error("no such stream"));
    return std::shared_ptr<receiveStreamI>();
  }
  Result<std::shared_ptr<sendStreamI>> GetOrOpenSendStream(StreamID) override {
    if (fail_) return Fail(Error("no such stream"));
    return std::shared_ptr<sendStreamI>();
  }

 private:
  bool fail_;
};

TEST(Framer, ControlFramesLeaveNewestFirstAndTheFirstMisfitStops) {
  // Lengths: A = MAX_STREAM_DATA of 3 bytes, B = 1+1+8 = 10 bytes, C = 3 bytes. With 12 bytes
  // A would fit after C, but B comes first and stops the filling.
  auto a = maxStreamData(1, 1);
  auto b = maxStreamData(1, 1ull << 40);
  auto c = maxStreamData(2, 2);
  ASSERT_EQ(a->Length(V), 3u);
  ASSERT_EQ(b->Length(V), 10u);
  struct Case {
    ByteCount maxLen;
    std::vector<wire::FramePtr> want;
  };
  for (const Case& tc : std::vector<Case>{{100, {c, b, a}}, {16, {c, b, a}}, {15, {c, b}},
                                          {12, {c}}, {2, {}}}) {
    auto f = newFramer(std::make_shared<emptyGetter>(false), V);
    f->QueueControlFrame(a);
    f->QueueControlFrame(b);
    f->QueueControlFrame(c);
    auto [frames, length] = f->AppendControlFrames({}, tc.maxLen);
    std::vector<wire::FramePtr> got;
    ByteCount sum = 0;
    for (auto& fr : frames) {
      got.push_back(fr.frame);
      sum += fr.frame->Length(V);
      EXPECT_EQ(fr.handler, nullptr);
    }
    EXPECT_EQ(got, tc.want) << "maxLen " << tc.maxLen;
    EXPECT_EQ(length, sum);
    // What stayed behind comes in the next packet.
    auto [rest, restLen] = f->AppendControlFrames({}, 1000);
    EXPECT_EQ(got.size() + rest.size(), 3u);
  }
}

TEST(Framer, StreamsThatAreGoneOrFailLeaveTheRoundRobin) {
  for (bool fail : {false, true}) {
    auto f = newFramer(std::make_shared<emptyGetter>(fail), V);
    f->AddActiveStream(4);
    f->AddActiveStream(8);
    auto [frames, length] = f->AppendStreamFrames({}, 1000);
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(length, 0u);
  }
}

// Streams of a real streams map, each with a writer thread parked in Write.
struct StreamFixture {
  FlowControllers fc;
  std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
  std::shared_ptr<streamsMap> m;
  std::shared_ptr<framerI> framer;
  std::vector<std::shared_ptr<Stream>> streams;
  std::deque<Bytes> data;  // stable addresses for the parked writes
  std::vector<std::future<IOResult>> writers;

  StreamFixture() {
    m = newStreamsMap(sender, [this](StreamID id) { return fc.forStream(id); }, 100, 100,
                      protocol::PerspectiveClient, V);
    handshake::TransportParameters tp;
    tp.MaxBidiStreamNum = 100;
    EXPECT_TRUE(m->UpdateLimits(tp));
    framer = newFramer(m, V);
  }
  ~StreamFixture() {
    for (auto& s : streams) s->CancelWrite(0);
    for (auto& w : writers) w.wait();
  }
  // Opens a stream, writes `n` bytes of its own pattern on a thread and waits until the
  // stream holds them.
  StreamID write(size_t n, bool fin = true) {
    auto s = *m->OpenStream();
    streams.push_back(s);
    Bytes d(n);
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(i * 7 + s->StreamID_());
    data.push_back(d);
    writers.push_back(std::async(std::launch::async, [s, &dd = data.back(), fin] {
      auto r = s->Write(dd);
      if (fin) (void)s->Close();
      return r;
    }));
    auto si = std::dynamic_pointer_cast<sendStreamI>(s);
    EXPECT_TRUE(eventually([&] { return si->hasData(); }));
    framer->AddActiveStream(s->StreamID_());
    return s->StreamID_();
  }
};

// Encodes the frames as one packet payload; its size must be the length the framer reported.
ByteCount encodedSize(const std::vector<ackhandler::Frame>& frames) {
  Bytes b;
  for (auto& f : frames) EXPECT_TRUE(f.frame->Write(b, V));
  return b.size();
}

TEST(Framer, StreamsTakeTurnsAndTheLastFrameRunsToThePacketsEnd) {
  StreamFixture f;
  StreamID s1 = f.write(5000);
  StreamID s2 = f.write(5000);
  std::map<StreamID, Bytes> got;
  std::vector<StreamID> order;
  for (int packet = 0; packet < 100 && (got[s1].size() < 5000 || got[s2].size() < 5000);
       ++packet) {
    // Room for one full frame of one stream per packet.
    auto [frames, length] = f.framer->AppendStreamFrames({}, 1200);
    if (frames.empty()) continue;  // the writer has not parked its next buffer yet
    EXPECT_LE(length, 1200u);
    EXPECT_EQ(length, encodedSize(frames));
    for (size_t i = 0; i < frames.size(); ++i) {
      auto& sf = static_cast<wire::StreamFrame&>(*frames[i].frame);
      EXPECT_EQ(sf.DataLenPresent, i + 1 < frames.size());
      EXPECT_EQ(sf.Offset, got[sf.StreamID_].size());
      got[sf.StreamID_].insert(got[sf.StreamID_].end(), sf.Data.begin(), sf.Data.end());
      order.push_back(sf.StreamID_);
      EXPECT_NE(frames[i].handler, nullptr);  // the stream hears of its own frames
    }
  }
  EXPECT_EQ(got[s1], f.data[0]);
  EXPECT_EQ(got[s2], f.data[1]);
  // While both had data, no stream was served twice in a row.
  ASSERT_GE(order.size(), 4u);
  EXPECT_NE(order[0], order[1]);
  EXPECT_NE(order[1], order[2]);
  for (auto& w : f.writers) EXPECT_FALSE(w.get().err);
  f.writers.clear();
  // Both streams are drained (the FIN went out) and left the round robin.
  auto [frames, length] = f.framer->AppendStreamFrames({}, 1200);
  EXPECT_TRUE(frames.empty());
}

TEST(Framer, SeveralStreamsShareAPacketWithLengthFieldsOnAllButTheLast) {
  StreamFixture f;
  f.write(100);
  f.write(100);
  f.write(100);
  auto [frames, length] = f.framer->AppendStreamFrames({}, 1200);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(length, encodedSize(frames));
  for (size_t i = 0; i < 3; ++i) {
    auto& sf = static_cast<wire::StreamFrame&>(*frames[i].frame);
    EXPECT_EQ(sf.DataLenPresent, i < 2);
    EXPECT_EQ(sf.Data, f.data[i]);
  }
}

TEST(Framer, NoStreamIsAskedBelowTheMinimumFrameSize) {
  StreamFixture f;
  f.write(1000);
  auto [none, noneLen] = f.framer->AppendStreamFrames({}, 127);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(noneLen, 0u);
  auto [one, oneLen] = f.framer->AppendStreamFrames({}, 128);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(oneLen, 128u);
  EXPECT_EQ(encodedSize(one), 128u);
  // Frames already in the list are kept, and only the new ones count.
  auto [more, moreLen] = f.framer->AppendStreamFrames(std::move(one), 300);
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(moreLen, 300u);
}

TEST(Framer, ADrainedStreamRejoinsAtTheEndWhenItHasDataAgain) {
  StreamFixture f;
  StreamID s1 = f.write(200, false);
  StreamID s2 = f.write(1500);
  auto [first, l1] = f.framer->AppendStreamFrames({}, 1200);
  ASSERT_EQ(first.size(), 2u);  // all of s1, then s2 fills the rest
  EXPECT_EQ(static_cast<wire::StreamFrame&>(*first[0].frame).StreamID_, s1);
  ASSERT_TRUE(eventually([&] {
    return f.writers[0].wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  // s1 has nothing left and left the queue; a new write puts it back behind s2.
  Bytes more(50, 1);
  auto w = std::async(std::launch::async, [&] { return f.streams[0]->Write(more); });
  ASSERT_TRUE(eventually(
      [&] { return std::dynamic_pointer_cast<sendStreamI>(f.streams[0])->hasData(); }));
  f.framer->AddActiveStream(s1);
  f.framer->AddActiveStream(s1);  // queued once only
  auto [second, l2] = f.framer->AppendStreamFrames({}, 1200);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(static_cast<wire::StreamFrame&>(*second[0].frame).StreamID_, s2);
  EXPECT_EQ(static_cast<wire::StreamFrame&>(*second[1].frame).StreamID_, s1);
  EXPECT_FALSE(w.get().err);
}

TEST(RetransmissionQueue, CryptoFirstAndAMisfitBlocksItsList) {
  auto q = newRetransmissionQueue(V);
  EXPECT_FALSE(q->HasInitialData());
  auto c = crypto(100);
  auto ping = std::make_shared<wire::PingFrame>();
  q->AddInitial(c);
  q->AddInitial(ping);
  EXPECT_TRUE(q->HasInitialData());
  EXPECT_FALSE(q->HasHandshakeData());
  EXPECT_EQ(q->GetInitialFrame(10), ping);  // the CRYPTO frame does not fit, the PING does
  EXPECT_EQ(q->GetInitialFrame(1000), c);
  EXPECT_EQ(q->GetInitialFrame(1000), nullptr);
  EXPECT_FALSE(q->HasInitialData());

  auto big = maxStreamData(4, 1ull << 40);
  auto small = maxStreamData(4, 1);
  q->AddHandshake(big);
  q->AddHandshake(small);
  q->AddHandshake(c);
  EXPECT_EQ(q->GetHandshakeFrame(1000), c);
  EXPECT_EQ(q->GetHandshakeFrame(5), nullptr);  // the big one blocks the small one behind it
  EXPECT_EQ(q->GetHandshakeFrame(1000), big);
  EXPECT_EQ(q->GetHandshakeFrame(1000), small);

  q->AddAppData(big);
  q->AddAppData(small);
  EXPECT_EQ(q->GetAppDataFrame(5), nullptr);
  EXPECT_EQ(q->GetAppDataFrame(100), big);
  EXPECT_EQ(q->GetAppDataFrame(100), small);
  EXPECT_EQ(q->GetInitialFrame(1000), nullptr);
}

// Stands for the session: a stream with data tells the framer, and a completed stream is
// deleted from the map, the only other holder of a stream its user let go of.
class sessionLikeSender final : public streamSender {
 public:
  std::shared_ptr<streamsMap> m;
  std::shared_ptr<framerI> framer;
  std::vector<StreamID> completed;
  std::vector<wire::FramePtr> control;
  void queueControlFrame(wire::FramePtr f) override { control.push_back(std::move(f)); }
  void onHasStreamData(StreamID id) override { framer->AddActiveStream(id); }
  void onStreamCompleted(StreamID id) override {
    completed.push_back(id);
    EXPECT_TRUE(m->DeleteStream(id));
  }
};

// Frames in flight name their stream without holding it: a stream whose user closed, reset or
// simply dropped it stays in the map while any of its frames can still be acknowledged or lost,
// takes every acknowledgement and loss in any order (lost data is sent again and counted once
// against flow control), reports completion once, after the last frame, and only then goes.
// Run under ASan, an acknowledgement reaching a stream already freed fails here.
TEST(Framer, FramesInFlightOutliveTheirStreamsUserAndCompleteItOnce) {
  enum class End { Close, Reset, None };
  struct Case {
    const char* name;
    bool bidi;
    End end;
    bool reverse;                // acknowledge the newest frame first
    std::vector<size_t> lose;    // frames of the first flight that are lost (sent again)
  };
  constexpr size_t kLast = 99;   // the last frame sent (the FIN, when there is one)
  const std::vector<Case> cases = {
      {"uni close, in order", false, End::Close, false, {}},
      {"uni close, newest first", false, End::Close, true, {}},
      {"uni close, lost then resent", false, End::Close, false, {0, 2, 3}},
      {"uni close, the FIN lost", false, End::Close, true, {kLast}},
      {"uni reset, frames in flight acked", false, End::Reset, true, {}},
      {"uni reset, frames in flight lost", false, End::Reset, false, {1, kLast}},
      {"uni dropped unclosed", false, End::None, false, {1}},
      {"bidi close, lost then resent", true, End::Close, true, {0, 1}},
      {"bidi reset, newest first", true, End::Reset, true, {3}},
  };
  constexpr size_t n = 4000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowControllers fc;
    auto sender = std::make_shared<sessionLikeSender>();
    std::shared_ptr<streamsMap> m = newStreamsMap(sender, [&](StreamID id) { return fc.forStream(id); },
                                                  100, 100, protocol::PerspectiveClient, V);
    handshake::TransportParameters tp;
    tp.MaxBidiStreamNum = 100;
    tp.MaxUniStreamNum = 100;
    ASSERT_TRUE(m->UpdateLimits(tp));
    sender->m = m;
    sender->framer = newFramer(m, V);
    const ByteCount windowBefore = fc.conn->SendWindowSize();

    std::shared_ptr<SendStream> user;
    std::shared_ptr<Stream> bidi;
    if (c.bidi) {
      bidi = *m->OpenStream();
      user = bidi;
    } else {
      user = *m->OpenUniStream();
    }
    const StreamID id = user->StreamID_();
    Bytes data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 13 + 5);
    auto writer = std::async(std::launch::async, [&] { return user->Write(data); });
    // Pops whatever the stream has, a packet's worth of 1000 bytes at a time, until `done`
    // (for at most 20 s: the writer may be slow to park and to return on a loaded machine).
    std::vector<ackhandler::Frame> flight;
    bool drained = false;  // the last packet found nothing to send
    auto popUntil = [&](auto done) {
      drained = false;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!done() && std::chrono::steady_clock::now() < end) {
        auto [frames, length] = sender->framer->AppendStreamFrames({}, 1000);
        for (auto& f : frames) flight.push_back(std::move(f));
        drained = frames.empty();
        if (drained) std::this_thread::yield();
      }
      return done();
    };
    if (!popUntil([&] { return writer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; })) {
      user->CancelWrite(1);  // so the parked writer returns
      FAIL() << "the write was never taken";
    }
    ASSERT_EQ(writer.get().n, n);
    const size_t dataFrames = flight.size();
    ASSERT_GE(dataFrames, 4u);
    if (c.end == End::Close) { ASSERT_TRUE(user->Close()); }
    if (c.end == End::Reset) user->CancelWrite(9);
    ASSERT_TRUE(popUntil([&] { return flight.size() > dataFrames || c.end != End::Close; }));  // the FIN
    if (c.bidi) {
      // The receive half is done first, so the stream's end waits only for the send half.
      wire::ResetStreamFrame rst;
      rst.StreamID_ = id;
      rst.ErrorCode = 2;
      ASSERT_TRUE(std::dynamic_pointer_cast<streamI>(bidi)->handleResetStreamFrame(rst));
      bidi.reset();
    }
    // The user lets go; only the map and the frames' handler pointers remain.
    std::weak_ptr<SendStream> alive = user;
    user.reset();
    ASSERT_FALSE(alive.expired());

    Bytes acked(n);
    std::vector<bool> seen(n);
    bool finAcked = false;
    auto ack = [&](ackhandler::Frame& f) {
      const auto& sf = static_cast<const wire::StreamFrame&>(*f.frame);
      for (size_t i = 0; i < sf.Data.size(); ++i) {
        acked[sf.Offset + i] = sf.Data[i];
        seen[sf.Offset + i] = true;
      }
      finAcked |= sf.FinBit;
      f.Acked();
    };
    for (int round = 0; !flight.empty(); ++round) {
      ASSERT_LT(round, 3);
      std::vector<ackhandler::Frame> batch = std::move(flight);
      flight.clear();
      if (c.reverse) std::reverse(batch.begin(), batch.end());
      for (size_t i = 0; i < batch.size(); ++i) {
        ASSERT_TRUE(sender->completed.empty()) << "completed with frames in flight";
        ASSERT_FALSE(alive.expired());
        const size_t sentIndex = c.reverse ? batch.size() - 1 - i : i;
        const bool lost = std::count(c.lose.begin(), c.lose.end(), sentIndex) ||
                          (sentIndex + 1 == batch.size() && std::count(c.lose.begin(), c.lose.end(), kLast));
        if (round == 0 && lost) {
          batch[i].Lost();
        } else {
          ack(batch[i]);
        }
      }
      popUntil([&] { return drained; });  // what was lost goes out again, split where too long
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), static_cast<ptrdiff_t>(n));
    EXPECT_EQ(acked, data);
    EXPECT_EQ(finAcked, c.end == End::Close);
    // Sending lost data again took no new credit.
    EXPECT_EQ(fc.conn->SendWindowSize(), windowBefore - n);
    if (c.end == End::None) {
      EXPECT_TRUE(sender->completed.empty());
      EXPECT_FALSE(alive.expired()) << "an unfinished stream stays with its connection";
    } else {
      EXPECT_EQ(sender->completed, std::vector<StreamID>{id});
      EXPECT_TRUE(alive.expired()) << "the map let go once the stream completed";
    }
    m->CloseWithError(Error("test over"));
    sender->framer.reset();
    sender->m.reset();
  }
}

TEST(RetransmissionQueue, StreamFramesAreRefused) {
  auto q = newRetransmissionQueue(V);
  try {
    q->AddAppData(std::make_shared<wire::StreamFrame>());
    FAIL() << "no panic";
  } catch (const platform::Panic& e) {
    EXPECT_STREQ(e.what(), "STREAM frames are handled with their respective streams.");
  }
  EXPECT_EQ(q->GetAppDataFrame(1000), nullptr);
}

TEST(WindowUpdateQueue, MaxDataFirstAndOnlyStreamsWithAnUpdate) {
  FlowControllers fc;
  auto sender = std::make_shared<RecordingSender>();
  std::shared_ptr<streamsMap> m = newStreamsMap(
      sender, [&](StreamID id) { return fc.forStream(id); }, 100, 100,
      protocol::PerspectiveServer, V);
  auto framer = newFramer(m, V);
  auto q = newWindowUpdateQueue(m, fc.conn.get(),
                                [&](wire::FramePtr f) { framer->QueueControlFrame(f); });
  // The peer's stream 0 receives and reads more than a quarter of its window, so it is due an
  // update; stream 4 exists but has read nothing.
  auto r0 = *m->GetOrOpenReceiveStream(0);
  auto r4 = *m->GetOrOpenReceiveStream(4);
  ASSERT_TRUE(r0 && r4);
  auto sf = std::make_shared<wire::StreamFrame>();
  sf->StreamID_ = 0;
  sf->Data = Bytes(400000, 1);
  ASSERT_TRUE(r0->handleStreamFrame(sf));
  Bytes buf(400000);
  EXPECT_EQ(r0->Read(buf).n, 400000u);

  q->AddConnection();
  q->AddStream(0);
  q->AddStream(4);
  q->AddStream(8);  // never opened by the peer: opened now, with nothing to announce
  q->QueueAll();
  auto [frames, len] = framer->AppendControlFrames({}, 1000);
  ASSERT_EQ(frames.size(), 2u);
  auto msd = std::dynamic_pointer_cast<wire::MaxStreamDataFrame>(frames[0].frame);
  auto md = std::dynamic_pointer_cast<wire::MaxDataFrame>(frames[1].frame);
  ASSERT_TRUE(msd && md);
  EXPECT_EQ(msd->StreamID_, 0);
  EXPECT_GT(msd->ByteOffset, 524288u);
  // The connection's update came with the stream's read above.
  EXPECT_GT(md->ByteOffset, 786432u);

  // Everything was cleared: a second round queues nothing, even with the connection marked
  // again and nothing due (a MAX_DATA of 0 is still sent then).
  q->QueueAll();
  EXPECT_TRUE(framer->AppendControlFrames({}, 1000).first.empty());
  q->AddConnection();
  q->QueueAll();
  auto [again, l] = framer->AppendControlFrames({}, 1000);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(std::dynamic_pointer_cast<wire::MaxDataFrame>(again[0].frame)->ByteOffset, 0u);
}

// Streams mark themselves for an update while holding their own locks, and the connection's
// flow controller likewise. A getter that marks another stream from a second thread while it is
// being asked stands for that: the mark must not wait for QueueAll, and it is served next time.
class markingGetter : public streamGetter {
 public:
  windowUpdateQueue* q = nullptr;
  std::vector<StreamID> asked;
  bool markWaited = false;
  Result<std::shared_ptr<receiveStreamI>> GetOrOpenReceiveStream(StreamID id) override {
    asked.push_back(id);
    if (asked.size() == 1) {
      auto mark = std::async(std::launch::async, [this] { q->AddStream(12); });
      markWaited = mark.wait_for(std::chrono::seconds(10)) != std::future_status::ready;
    }
    return std::shared_ptr<receiveStreamI>();
  }
  Result<std::shared_ptr<sendStreamI>> GetOrOpenSendStream(StreamID) override {
    return std::shared_ptr<sendStreamI>();
  }
};

TEST(WindowUpdateQueue, MarksMadeWhileStreamsAreAskedNeverWaitForTheQueue) {
  FlowControllers fc;
  auto getter = std::make_shared<markingGetter>();
  auto q = newWindowUpdateQueue(getter, fc.conn.get(), [](wire::FramePtr) {});
  getter->q = q.get();
  q->AddStream(4);
  q->QueueAll();
  EXPECT_FALSE(getter->markWaited);
  EXPECT_EQ(getter->asked, std::vector<StreamID>{4});
  q->QueueAll();
  EXPECT_EQ(getter->asked, (std::vector<StreamID>{4, 12}));
}

}  // namespace
}  // namespace quic
