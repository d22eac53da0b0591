#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "quic/internal/flowcontrol/flow_controller.h"

namespace quic::flowcontrol {
namespace {

constexpr ByteCount kStreamWindow = 524288;
constexpr ByteCount kConnWindow = 786432;

struct Fixture {
  congestion::RTTStats rtt;
  int connUpdates = 0;
  int streamUpdates = 0;
  std::unique_ptr<connectionFlowController> conn;
  std::unique_ptr<streamFlowController> stream;

  explicit Fixture(ByteCount streamMax = 6 << 20, ByteCount connMax = 15 << 20,
                   ByteCount streamWindow = kStreamWindow, ByteCount connWindow = kConnWindow) {
    conn = NewConnectionFlowController(connWindow, connMax, [this] { ++connUpdates; }, &rtt,
                                       nullptr);
    stream = NewStreamFlowController(8, conn.get(), streamWindow, streamMax, 0,
                                     [this](StreamID id) {
                                       EXPECT_EQ(id, 8);
                                       ++streamUpdates;
                                     },
                                     &rtt, nullptr);
  }
  // A large smoothed RTT makes every read "fast", so auto-tuning grows the window.
  void slowRTT() { rtt.UpdateRTT(std::chrono::seconds(100), Duration::zero()); }
  void receiveAndRead(ByteCount n) {
    ASSERT_TRUE(stream->UpdateHighestReceived(received += n, false).has_value());
    stream->AddBytesRead(n);
    conn->GetWindowUpdate();  // the connection's window moves along
  }
  ByteCount received = 0;
};

TEST(FlowControl, UpdateIsDueOnceAQuarterOfTheWindowIsRead) {
  Fixture f;
  f.receiveAndRead(131071);
  EXPECT_EQ(f.streamUpdates, 0);
  EXPECT_EQ(f.stream->GetWindowUpdate(), 0u);
  f.receiveAndRead(1);
  EXPECT_EQ(f.streamUpdates, 1);
  EXPECT_EQ(f.stream->GetWindowUpdate(), 131072 + kStreamWindow);
  // Taken: not due again until another quarter is read.
  EXPECT_EQ(f.stream->GetWindowUpdate(), 0u);
}

// The read at which the connection's update falls due, byte for byte, as its window moves
// and as a stream's growth raises its size past what the window leaves.
TEST(FlowControl, ConnectionUpdateFallsDueAtExactlyTheByte) {
  congestion::RTTStats rtt;
  int updates = 0;
  auto conn = NewConnectionFlowController(kConnWindow, 15 << 20, [&] { ++updates; }, &rtt, nullptr);
  ByteCount read = 0;
  // Reads up to one byte short of `due`, then that byte: only it makes the update due.
  auto dueAt = [&](ByteCount due) {
    if (due - 1 > read) conn->AddBytesRead(due - 1 - read);
    read = due - 1;
    EXPECT_EQ(updates, 0) << "before " << due;
    conn->AddBytesRead(1);
    read = due;
    EXPECT_EQ(updates, 1) << "at " << due;
    updates = 0;
  };
  // Three quarters of 786432 remaining: due with 196608 read.
  dueAt(196608);
  ASSERT_EQ(conn->GetWindowUpdate(), 196608 + kConnWindow);
  // The new window, 983040, is due again with 393216 read.
  dueAt(393216);
  ASSERT_EQ(conn->GetWindowUpdate(), 393216 + kConnWindow);
  // A stream grew to 1 MiB: the size becomes 1572864, whose three quarters are more than the
  // window leaves, so the next byte read makes the update due.
  conn->EnsureMinimumWindowSize(1572864);
  dueAt(read + 1);
  EXPECT_EQ(conn->GetWindowUpdate(), read + 1572864);
  // And from that window on, three quarters of the new size again.
  dueAt(read + 1572864 / 4);
}

TEST(FlowControl, NoGrowthWithoutAnRTTSample) {
  Fixture f;
  for (int i = 0; i < 8; ++i) {
    f.receiveAndRead(kStreamWindow / 2);
    ByteCount update = f.stream->GetWindowUpdate();
    EXPECT_EQ(update, f.received + kStreamWindow);
  }
}

TEST(FlowControl, GrowthDoublesUpToTheMaximumAndRaisesTheConnectionWindow) {
  Fixture f(3 * kStreamWindow);
  f.slowRTT();
  // More than half the window read within the epoch, fast: the window doubles to 1 MiB.
  f.receiveAndRead(kStreamWindow / 2 + 1);
  EXPECT_EQ(f.stream->GetWindowUpdate(), f.received + 1048576);
  // The connection window follows to 1.5 x 1 MiB.
  f.conn->AddBytesRead(300000);
  EXPECT_EQ(f.conn->GetWindowUpdate(), f.received + 300000 + 1572864);
  // Capped at three times 512 KiB, not 2 MiB.
  f.receiveAndRead(1048576 / 2 + 1);
  EXPECT_EQ(f.stream->GetWindowUpdate(), f.received + 1572864);
  f.receiveAndRead(1572864 / 2 + 1);
  EXPECT_EQ(f.stream->GetWindowUpdate(), f.received + 1572864);
}

TEST(FlowControl, UpdateWithLittleReadInTheEpochKeepsTheEpochRunning) {
  Fixture f;
  f.slowRTT();
  // Exactly a quarter read: due, but at most half the window in the epoch: no growth.
  f.receiveAndRead(kStreamWindow / 4);
  EXPECT_EQ(f.stream->GetWindowUpdate(), f.received + kStreamWindow);
  // The epoch continues: another 3/8 makes it more than half, and it grows then.
  f.receiveAndRead(kStreamWindow / 4 + kStreamWindow / 8);
  EXPECT_EQ(f.stream->GetWindowUpdate(), f.received + 2 * kStreamWindow);
}

TEST(FlowControl, MaximumBelowTheInitialWindowNeverShrinksIt) {
  Fixture f(/*streamMax=*/100000, /*connMax=*/200000);
  f.slowRTT();
  f.receiveAndRead(kStreamWindow / 2 + 1);
  EXPECT_EQ(f.stream->GetWindowUpdate(), f.received + kStreamWindow);
  congestion::RTTStats rtt;
  rtt.UpdateRTT(std::chrono::seconds(100), Duration::zero());
  auto conn = NewConnectionFlowController(kConnWindow, 200000, nullptr, &rtt, nullptr);
  conn->EnsureMinimumWindowSize(kConnWindow + 1);
  ASSERT_TRUE(conn->IncrementHighestReceived(400000));
  conn->AddBytesRead(400000);
  // Before, "growth" to the maximum gave 400000 + 200000.
  EXPECT_EQ(conn->GetWindowUpdate(), 400000 + kConnWindow);
}

TEST(FlowControl, ConnectionWindowStaysWhenAlreadyLarger) {
  congestion::RTTStats rtt;
  auto conn = NewConnectionFlowController(4 << 20, 15 << 20, nullptr, &rtt, nullptr);
  conn->EnsureMinimumWindowSize(1 << 20);
  ASSERT_TRUE(conn->IncrementHighestReceived(4 << 20).has_value());
  EXPECT_FALSE(conn->IncrementHighestReceived(1).has_value());
}

TEST(FlowControl, ReceiveErrors) {
  struct Case {
    const char* name;
    std::vector<std::pair<ByteCount, bool>> steps;  // all but the last succeed
    qerr::ErrorCode code;
    std::string text;
  };
  std::vector<Case> cases = {
      {"beyond window", {{kStreamWindow, false}, {kStreamWindow + 1, false}},
       qerr::FlowControlError, "Received 0x80001 bytes on stream 8, allowed 0x80000 bytes"},
      {"second final size", {{100, true}, {101, true}}, qerr::FinalSizeError,
       "Received inconsistent final offset for stream 8 (old: 0x64, new: 0x65 bytes)"},
      {"data beyond final", {{100, true}, {101, false}}, qerr::FinalSizeError,
       "Received offset 0x65 for stream 8. Final offset was already received at 0x64"},
      {"final below data", {{100, false}, {50, true}}, qerr::FinalSizeError,
       "Received final offset 0x32 for stream 8, but already received offset 0x64 before"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (size_t i = 0; i + 1 < c.steps.size(); ++i) {
      ASSERT_TRUE(f.stream->UpdateHighestReceived(c.steps[i].first, c.steps[i].second));
    }
    auto r = f.stream->UpdateHighestReceived(c.steps.back().first, c.steps.back().second);
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(r.error().Quic(), nullptr);
    EXPECT_EQ(r.error().Quic()->ErrorCode_, c.code);
    EXPECT_EQ(r.error().Quic()->ErrorMessage, c.text);
  }
}

TEST(FlowControl, AcceptedReceiveCases) {
  Fixture f;
  EXPECT_TRUE(f.stream->UpdateHighestReceived(kStreamWindow, false));  // exactly the window
  EXPECT_TRUE(f.stream->UpdateHighestReceived(100, false));            // reordered
  EXPECT_TRUE(f.stream->UpdateHighestReceived(kStreamWindow, true));
  EXPECT_TRUE(f.stream->UpdateHighestReceived(kStreamWindow, true));  // same final size again
  EXPECT_TRUE(f.stream->UpdateHighestReceived(10, false));
}

TEST(FlowControl, ConnectionWindowCountsAllStreams) {
  Fixture f;
  auto other = NewStreamFlowController(12, f.conn.get(), kStreamWindow, 6 << 20, 0, nullptr,
                                       &f.rtt, nullptr);
  ASSERT_TRUE(f.stream->UpdateHighestReceived(kStreamWindow, false));
  ASSERT_TRUE(other->UpdateHighestReceived(kConnWindow - kStreamWindow, false));
  auto r = other->UpdateHighestReceived(kConnWindow - kStreamWindow + 1, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Quic()->ErrorMessage,
            "Received 786433 bytes for the connection, allowed 786432 bytes");
}

// Streams of one connection receive and read on their own threads; the connection's counts
// move without a lock, so a lost update would show as a wrong window or a false error.
TEST(FlowControl, StreamsOnSeveralThreadsCreditTheConnectionExactly) {
  congestion::RTTStats rtt;
  // The update callbacks run on the reading threads, as the session's queue is called.
  std::atomic<int> connUpdates{0};
  auto conn = NewConnectionFlowController(kConnWindow, 15 << 20, [&] { ++connUpdates; }, &rtt, nullptr);
  constexpr int kStreams = 4;
  constexpr ByteCount kPerStream = 100000, kStep = 100;
  std::vector<std::unique_ptr<streamFlowController>> streams;
  for (int i = 0; i <= kStreams; ++i) {
    streams.push_back(NewStreamFlowController(4 * i, conn.get(), kStreamWindow, 6 << 20, 0, nullptr,
                                              &rtt, nullptr));
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kStreams; ++i) {
    threads.emplace_back([s = streams[i].get(), &failures] {
      for (ByteCount got = kStep; got <= kPerStream; got += kStep) {
        if (!s->UpdateHighestReceived(got, false)) ++failures;
        s->AddBytesRead(kStep);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 196608 bytes read (a quarter of the window) made the update due; later reads repeat that.
  EXPECT_GT(connUpdates.load(), 0);
  // The received count is exact: the rest of the connection window fits, one byte more not.
  auto& last = streams[kStreams];
  ASSERT_TRUE(last->UpdateHighestReceived(kConnWindow - kStreams * kPerStream, false));
  auto over = last->UpdateHighestReceived(kConnWindow - kStreams * kPerStream + 1, false);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Quic()->ErrorMessage,
            "Received 786433 bytes for the connection, allowed 786432 bytes");
  // 400000 of 786432 read: the new limit counts every byte read exactly once.
  EXPECT_EQ(conn->GetWindowUpdate(), kStreams * kPerStream + kConnWindow);
}

TEST(FlowControl, FinalSizeStopsStreamUpdatesButCreditsTheConnection) {
  Fixture f;
  ASSERT_TRUE(f.stream->UpdateHighestReceived(400000, true));
  f.stream->AddBytesRead(400000);
  EXPECT_EQ(f.streamUpdates, 0);
  EXPECT_EQ(f.stream->GetWindowUpdate(), 0u);
  EXPECT_EQ(f.connUpdates, 1);  // 400000 of 786432 read leaves less than 3/4
  EXPECT_EQ(f.conn->GetWindowUpdate(), 400000 + kConnWindow);
}

TEST(FlowControl, AbandonCreditsExactlyTheUnreadBytes) {
  Fixture f;
  ASSERT_TRUE(f.stream->UpdateHighestReceived(1000, false));
  f.stream->AddBytesRead(1000);
  f.stream->Abandon();  // nothing unread
  ASSERT_TRUE(f.stream->UpdateHighestReceived(190000, true));
  f.stream->Abandon();
  // 190000 bytes credited in all: less than a quarter of the window, not yet due...
  EXPECT_EQ(f.conn->GetWindowUpdate(), 0u);
  f.conn->AddBytesRead(ByteCount{786432 / 4} - 190000);
  EXPECT_EQ(f.conn->GetWindowUpdate(), 786432 / 4 + kConnWindow);
}

// A reset or a cancel abandons a stream while its reader may still be counting what it read,
// on its own thread: every received byte reaches the connection once, read or abandoned, and
// a read counted after the abandon reaches the stream's count only.
TEST(FlowControl, ReadsBesideAnAbandonCreditTheConnectionOnce) {
  constexpr ByteCount kFinal = 300000;  // past a quarter of the window: the update shows it
  struct Case {
    const char* name;
    ByteCount readFirst;  // counted before the abandon starts
    bool racing;          // the rest counted on another thread beside the abandon
  };
  const Case cases[] = {
      {"all read, then abandoned", kFinal, false},
      {"nothing read, abandoned, then all read", 0, false},
      {"part read, abandoned, then the rest read", 123000, false},
      {"reads on another thread beside the abandon", 0, true},
      {"part read, the rest beside the abandon", 200000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < (c.racing ? 200 : 1); ++round) {
      congestion::RTTStats rtt;
      auto conn = NewConnectionFlowController(kConnWindow, 15 << 20, nullptr, &rtt, nullptr);
      auto stream = NewStreamFlowController(8, conn.get(), kStreamWindow, 6 << 20, 0, nullptr, &rtt, nullptr);
      ASSERT_TRUE(stream->UpdateHighestReceived(kFinal, true));
      constexpr ByteCount kStep = 1000;
      auto readRest = [&, s = stream.get()] {
        for (ByteCount got = c.readFirst; got < kFinal; got += kStep) s->AddBytesRead(kStep);
      };
      for (ByteCount got = 0; got < c.readFirst; got += kStep) stream->AddBytesRead(kStep);
      if (c.racing) {
        std::atomic<bool> go{false};
        std::thread reader([&] {
          while (!go.load()) {
          }
          readRest();
        });
        go.store(true);
        // Somewhere inside the reader's run, or just before or after it.
        for (int spin = round * 50; spin > 0; --spin) std::atomic_signal_fence(std::memory_order_seq_cst);
        stream->Abandon();
        reader.join();
      } else {
        stream->Abandon();
        readRest();
      }
      ASSERT_EQ(conn->GetWindowUpdate(), kFinal + kConnWindow) << "round " << round;
      EXPECT_EQ(stream->GetWindowUpdate(), 0u);  // the final size is known
    }
  }
}

TEST(FlowControl, SendWindowAndBlocking) {
  Fixture f;
  // A send window of 0 is never reported.
  EXPECT_EQ(f.stream->IsNewlyBlocked(), std::make_pair(false, ByteCount{0}));
  f.conn->UpdateSendWindow(10000);
  f.stream->UpdateSendWindow(100);
  f.stream->UpdateSendWindow(50);  // lower: ignored
  EXPECT_EQ(f.stream->SendWindowSize(), 100u);
  f.stream->AddBytesSent(100);
  EXPECT_EQ(f.stream->SendWindowSize(), 0u);
  EXPECT_EQ(f.conn->SendWindowSize(), 9900u);
  EXPECT_EQ(f.stream->IsNewlyBlocked(), std::make_pair(true, ByteCount{100}));
  EXPECT_EQ(f.stream->IsNewlyBlocked(), std::make_pair(false, ByteCount{0}));
  f.stream->UpdateSendWindow(300);
  EXPECT_EQ(f.stream->IsNewlyBlocked(), std::make_pair(false, ByteCount{0}));
  f.stream->AddBytesSent(200);
  EXPECT_EQ(f.stream->IsNewlyBlocked(), std::make_pair(true, ByteCount{300}));
  // The stream's window is bounded by the connection's.
  f.stream->UpdateSendWindow(20000);
  EXPECT_EQ(f.stream->SendWindowSize(), 9700u);
}

}  // namespace
}  // namespace quic::flowcontrol
