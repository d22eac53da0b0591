#include "quic/streams_map.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <future>
#include <latch>
#include <set>
#include <thread>

#include "platform/concurrency/serial_queue.h"
#include "quic/stream_test_util.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using platform::concurrency::Background;
using platform::concurrency::SerialQueue;
using platform::concurrency::WithCancel;
using platform::concurrency::WithTimeout;
using testing::FlowControllers;
using testing::RecordingSender;
using testing::eventually;


struct MapFixture {
  FlowControllers fc;
  std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
  std::unique_ptr<streamsMap> m;
  explicit MapFixture(protocol::Perspective p, uint64_t maxBidi = 100, uint64_t maxUni = 100) {
    m = newStreamsMap(sender, [this](StreamID id) { return fc.forStream(id); }, maxBidi, maxUni,
                      p, protocol::VersionTLS);
  }
  void peerAllows(StreamNum bidi, StreamNum uni) {
    handshake::TransportParameters tp;
    tp.MaxBidiStreamNum = bidi;
    tp.MaxUniStreamNum = uni;
    ASSERT_TRUE(m->UpdateLimits(tp));
  }
};

TEST(StreamsMap, OpeningWithinThePeersLimit) {
  MapFixture f(protocol::PerspectiveClient);
  f.peerAllows(2, 0);
  EXPECT_EQ((*f.m->OpenStream())->StreamID_(), 0);
  EXPECT_EQ((*f.m->OpenStream())->StreamID_(), 4);
  auto third = f.m->OpenStream();
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().Text(), errTooManyOpenStreams().Text());
  // A caller may try again later: temporary, but no time-out.
  EXPECT_TRUE(third.error().Temporary());
  EXPECT_FALSE(third.error().Timeout());
  f.m->OpenStream();
  auto blocked = f.sender->framesOf<wire::StreamsBlockedFrame>();
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0]->Type, protocol::StreamTypeBidi);
  EXPECT_EQ(blocked[0]->StreamLimit, 2);
  wire::MaxStreamsFrame ms;
  ms.Type = protocol::StreamTypeBidi;
  ms.MaxStreamNum = 3;
  ASSERT_TRUE(f.m->HandleMaxStreamsFrame(ms));
  EXPECT_EQ((*f.m->OpenStream())->StreamID_(), 8);
  // Unidirectional: nothing allowed; the blocked frame says limit 0.
  EXPECT_FALSE(f.m->OpenUniStream());
  EXPECT_EQ(f.sender->framesOf<wire::StreamsBlockedFrame>().back()->StreamLimit, 0);
}

TEST(StreamsMap, PeerLimitAboveTheMaximumCount) {
  MapFixture f(protocol::PerspectiveClient);
  handshake::TransportParameters tp;
  tp.MaxBidiStreamNum = protocol::MaxStreamCount + 1;
  auto r = f.m->UpdateLimits(tp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::Code(qerr::StreamLimitError));
}

TEST(StreamsMap, PeerOpenedStreamsAreCreatedAndAcceptedInOrder) {
  MapFixture f(protocol::PerspectiveServer);
  auto s8 = f.m->GetOrOpenReceiveStream(8);
  ASSERT_TRUE(s8 && *s8);
  for (StreamID want : {0, 4, 8}) {
    auto s = f.m->AcceptStream(Background());
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->StreamID_(), want);
  }
}

TEST(StreamsMap, PeerErrorsNameStreamIDs) {
  struct Case {
    protocol::Perspective us;
    uint64_t maxBidi, maxUni;
    StreamID id;
    bool send;
    std::string text;
  };
  std::vector<Case> cases = {
      {protocol::PerspectiveServer, 100, 100, 400, false,
       "peer tried to open stream 400 (current limit: 396)"},
      {protocol::PerspectiveServer, 2, 100, 8, false,
       "peer tried to open stream 8 (current limit: 4)"},
      {protocol::PerspectiveServer, 100, 0, 2, false,
       "peer tried to open stream 2 (current limit: -1)"},
      {protocol::PerspectiveServer, 100, 100, 3, false, "peer attempted to open receive stream 3"},
      {protocol::PerspectiveServer, 100, 100, 2, true, "peer attempted to open send stream 2"},
      {protocol::PerspectiveServer, 100, 100, 1, true, "peer attempted to open stream 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    MapFixture f(c.us, c.maxBidi, c.maxUni);
    Error e("");
    if (c.send) {
      auto r = f.m->GetOrOpenSendStream(c.id);
      ASSERT_FALSE(r);
      e = r.error();
    } else {
      auto r = f.m->GetOrOpenReceiveStream(c.id);
      ASSERT_FALSE(r);
      e = r.error();
    }
    ASSERT_NE(e.Quic(), nullptr);
    EXPECT_EQ(e.Quic()->ErrorCode_, qerr::StreamStateError);
    EXPECT_EQ(e.Quic()->ErrorMessage, c.text);
  }
}

TEST(StreamsMap, DeletingAcceptedStreamsRaisesThePeersLimit) {
  MapFixture f(protocol::PerspectiveServer);
  ASSERT_TRUE(f.m->GetOrOpenReceiveStream(396));  // numbers 1..100
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(f.m->AcceptStream(Background()));
  ASSERT_TRUE(f.m->DeleteStream(4));
  auto ms = f.sender->framesOf<wire::MaxStreamsFrame>();
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0]->Type, protocol::StreamTypeBidi);
  EXPECT_EQ(ms[0]->MaxStreamNum, 101);
  // A frame for the deleted stream finds nothing.
  auto gone = f.m->GetOrOpenReceiveStream(4);
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, nullptr);
  // Deleting twice or unknown streams are errors.
  EXPECT_EQ(f.m->DeleteStream(4).error().Text(), "Tried to delete unknown incoming stream 4");
  EXPECT_EQ(f.m->DeleteStream(1).error().Text(), "Tried to delete unknown outgoing stream 1");
}

TEST(StreamsMap, StreamFinishedBeforeAcceptIsDeletedWhenAccepted) {
  MapFixture f(protocol::PerspectiveServer);
  ASSERT_TRUE(f.m->GetOrOpenReceiveStream(0));
  ASSERT_TRUE(f.m->DeleteStream(0));
  EXPECT_EQ(f.m->DeleteStream(0).error().Text(), "Tried to delete incoming stream 0 multiple times");
  EXPECT_TRUE(f.sender->framesOf<wire::MaxStreamsFrame>().empty());
  auto gone = f.m->GetOrOpenReceiveStream(0);
  EXPECT_EQ(*gone, nullptr);
  auto s = f.m->AcceptStream(Background());
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->StreamID_(), 0);
  EXPECT_EQ(f.sender->framesOf<wire::MaxStreamsFrame>().size(), 1u);
}

TEST(StreamsMap, OpenStreamSyncWaitsForTheLimitAndGivesUpWithItsContext) {
  MapFixture f(protocol::PerspectiveClient);
  auto [ctx, cancel] = WithCancel(Background());
  auto a = std::async(std::launch::async, [&, c = ctx] { return f.m->OpenStreamSync(c); });
  ASSERT_TRUE(eventually([&] { return !f.sender->framesOf<wire::StreamsBlockedFrame>().empty(); }));
  auto b = std::async(std::launch::async, [&] { return f.m->OpenStreamSync(Background()); });
  EXPECT_EQ(a.wait_for(20ms), std::future_status::timeout);
  cancel();
  EXPECT_EQ(a.get().error().Text(), "context canceled");
  // The raise goes to the next waiter.
  f.peerAllows(1, 0);
  auto sb = b.get();
  ASSERT_TRUE(sb);
  EXPECT_EQ((*sb)->StreamID_(), 0);
}

TEST(StreamsMap, CloseWakesEveryWaiter) {
  MapFixture f(protocol::PerspectiveClient);
  std::vector<std::future<Error>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] { return f.m->OpenStreamSync(Background()).error(); }));
    waiters.push_back(std::async(std::launch::async, [&] { return f.m->AcceptStream(Background()).error(); }));
  }
  EXPECT_EQ(waiters[0].wait_for(20ms), std::future_status::timeout);
  f.m->CloseWithError(Error("closed"));
  for (auto& w : waiters) EXPECT_EQ(w.get().Text(), "closed");
  EXPECT_EQ(f.m->OpenStream().error().Text(), "closed");
}

// After the close, a frame of the peer still finds the streams the map holds; one for a stream
// the peer has not opened yet opens nothing (before, it signalled the closed channel and threw).
TEST(StreamsMap, LookupsAfterCloseFindStoredStreamsAndOpenNone) {
  MapFixture f(protocol::PerspectiveServer);
  auto s0 = f.m->GetOrOpenReceiveStream(0);
  ASSERT_TRUE(s0 && *s0);
  f.m->CloseWithError(Error("closed"));
  auto again = f.m->GetOrOpenReceiveStream(0);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *s0);
  auto later = f.m->GetOrOpenReceiveStream(4);
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, nullptr);
}

// CPU time used by a thread so far.
std::chrono::nanoseconds threadCPU(pthread_t t) {
  clockid_t cid;
  pthread_getcpuclockid(t, &cid);
  timespec ts{};
  clock_gettime(cid, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

TEST(StreamsMap, WokenOpenerWithoutRoomWaitsWithoutSpinning) {
  MapFixture f(protocol::PerspectiveClient);
  std::promise<Result<std::shared_ptr<Stream>>> ra, rb;
  std::thread a([&] { ra.set_value(f.m->OpenStreamSync(Background())); });
  ASSERT_TRUE(eventually([&] { return !f.sender->framesOf<wire::StreamsBlockedFrame>().empty(); }));
  std::thread b([&] { rb.set_value(f.m->OpenStreamSync(Background())); });
  auto fb = rb.get_future();
  EXPECT_EQ(fb.wait_for(20ms), std::future_status::timeout);
  // One more stream: A takes it and wakes B, which finds no room.
  f.peerAllows(1, 0);
  ASSERT_TRUE(ra.get_future().get());
  auto cpuBefore = threadCPU(b.native_handle());
  EXPECT_EQ(fb.wait_for(200ms), std::future_status::timeout);
  auto used = threadCPU(b.native_handle()) - cpuBefore;
  // A waiter looping on its already closed wake-up would burn the whole interval.
  EXPECT_LT(used, 100ms);
  f.peerAllows(2, 0);
  auto sb = fb.get();
  ASSERT_TRUE(sb);
  EXPECT_EQ((*sb)->StreamID_(), 4);
  a.join();
  b.join();
}

TEST(StreamsMap, WokenOpenerThatGivesUpPassesItsWakeUpOn) {
  MapFixture f(protocol::PerspectiveClient);
  SerialQueue q(Background());
  auto [ctx, cancel] = WithCancel(Background());
  std::promise<Error> aResult;
  // Coroutine lambdas take what they use as parameters: captures die with the closure.
  ASSERT_TRUE(q.TrySpawn([](streamsMap* m, Context c, std::promise<Error>* out) -> Task<void> {
    auto op = m->AsyncOpenStreamSync(c);
    auto r = co_await std::move(op);
    out->set_value(r ? Error("opened") : r.error());
  }(f.m.get(), ctx, &aResult)));
  ASSERT_TRUE(eventually([&] { return !f.sender->framesOf<wire::StreamsBlockedFrame>().empty(); }));
  auto b = std::async(std::launch::async, [&] { return f.m->OpenStreamSync(Background()); });
  // Hold A's queue so that its context's end and the wake-up both happen before it resumes.
  std::latch hold(1);
  std::atomic<bool> holding{false};
  ASSERT_TRUE(q.TryPost([&] {
    holding = true;
    hold.wait();
  }));
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  cancel();
  f.peerAllows(1, 0);  // wakes A, which will see its context ended
  hold.count_down();
  EXPECT_EQ(aResult.get_future().get().Text(), "context canceled");
  // Before, B kept waiting for a raise that never came although a stream could be opened.
  ASSERT_EQ(b.wait_for(20s), std::future_status::ready);
  auto sb = b.get();
  ASSERT_TRUE(sb);
  EXPECT_EQ((*sb)->StreamID_(), 0);
  q.Close();
}

// Threads and coroutines open, accept and delete streams at once while the peer raises
// limits; then the maps close. Every stream is handed out exactly once and nobody hangs.
TEST(StreamsMap, RaceOfOpenersAcceptersAndClose) {
  constexpr int kStreams = 400;
  MapFixture server(protocol::PerspectiveServer, 10, 10);
  MapFixture client(protocol::PerspectiveClient);
  client.peerAllows(0, 0);
  auto [ctx, cancel] = WithTimeout(Background(), 60s);

  std::mutex mu;
  std::set<StreamID> accepted, opened;
  std::atomic<int> acceptedCount{0};
  auto onAccepted = [&](StreamID id) {
    {
      std::lock_guard l(mu);
      EXPECT_TRUE(accepted.insert(id).second) << id;
    }
    ++acceptedCount;
    EXPECT_TRUE(server.m->DeleteStream(id));  // completion frees a slot for the peer
  };
  auto onOpened = [&](StreamID id) {
    std::lock_guard l(mu);
    EXPECT_TRUE(opened.insert(id).second) << id;
  };

  // The peer opens streams as fast as our MAX_STREAMS allow.
  std::thread peer([&] {
    for (StreamNum n = 1; n <= kStreams;) {
      auto r = server.m->GetOrOpenReceiveStream(protocol::StreamIDOf(n, protocol::StreamTypeBidi,
                                                                     protocol::PerspectiveClient));
      if (r) {
        ++n;
      } else {
        std::this_thread::yield();
      }
      if (ctx.Err()) return;
    }
  });
  // The client's peer raises our limit step by step.
  std::thread raiser([&] {
    for (StreamNum n = 1; n <= kStreams; ++n) {
      wire::MaxStreamsFrame ms;
      ms.Type = protocol::StreamTypeBidi;
      ms.MaxStreamNum = n;
      client.m->HandleMaxStreamsFrame(ms);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, c = ctx] {
      for (;;) {
        auto s = server.m->AcceptStream(c);
        if (!s) return;
        onAccepted((*s)->StreamID_());
      }
    });
    threads.emplace_back([&, c = ctx] {
      for (;;) {
        auto s = client.m->OpenStreamSync(c);
        if (!s) return;
        onOpened((*s)->StreamID_());
      }
    });
  }
  std::vector<std::unique_ptr<SerialQueue>> queues;
  std::atomic<int> tasksDone{0};
  std::function<void(StreamID)> acceptedFn = onAccepted, openedFn = onOpened;
  for (int i = 0; i < 2; ++i) {
    queues.push_back(std::make_unique<SerialQueue>(Background()));
    ASSERT_TRUE(queues.back()->TrySpawn(
        [](streamsMap* m, Context c, std::function<void(StreamID)>* done,
           std::atomic<int>* finished) -> Task<void> {
          for (;;) {
            auto op = m->AsyncAcceptStream(c);
            auto s = co_await std::move(op);
            if (!s) break;
            (*done)((*s)->StreamID_());
          }
          ++*finished;
        }(server.m.get(), ctx, &acceptedFn, &tasksDone)));
    queues.push_back(std::make_unique<SerialQueue>(Background()));
    ASSERT_TRUE(queues.back()->TrySpawn(
        [](streamsMap* m, Context c, std::function<void(StreamID)>* done,
           std::atomic<int>* finished) -> Task<void> {
          for (;;) {
            auto op = m->AsyncOpenStreamSync(c);
            auto s = co_await std::move(op);
            if (!s) break;
            (*done)((*s)->StreamID_());
          }
          ++*finished;
        }(client.m.get(), ctx, &openedFn, &tasksDone)));
  }
  peer.join();
  raiser.join();
  EXPECT_TRUE(eventually([&] { return acceptedCount.load() == kStreams; }));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return opened.size() == static_cast<size_t>(kStreams);
  }));
  EXPECT_FALSE(ctx.Err()) << "a waiter missed its wake-up";
  server.m->CloseWithError(Error("done"));
  client.m->CloseWithError(Error("done"));
  for (auto& t : threads) t.join();
  EXPECT_TRUE(eventually([&] { return tasksDone.load() == 4; }));
  for (auto& q : queues) q->Close();
  cancel();
  EXPECT_EQ(accepted.size(), static_cast<size_t>(kStreams));
}

}  // namespace
}  // namespace quic
