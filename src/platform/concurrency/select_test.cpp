#include "platform/concurrency/select.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"

namespace platform::concurrency {
namespace {

using namespace std::chrono_literals;

TEST(Select, DefaultRunsOnlyWhenNothingIsReady) {
  auto empty = Chan<int>::Make(1);
  auto full = Chan<int>::Make(1);
  full.Send(3);
  Chan<int> nil;

  bool defaulted = false;
  size_t idx = Select().Recv(empty).Send(full, 1).Recv(nil).Default([&] { defaulted = true; }).Run();
  EXPECT_TRUE(defaulted);
  EXPECT_EQ(idx, 3u);

  int got = 0;
  idx = Select()
            .Recv(empty)
            .Recv(full, [&](int v, bool ok) { got = ok ? v : -1; })
            .Default([] { FAIL() << "default chosen over a ready case"; })
            .Run();
  EXPECT_EQ(idx, 1u);
  EXPECT_EQ(got, 3);
}

TEST(Select, NilCasesNeverFire) {
  Chan<int> nil;
  auto start = std::chrono::steady_clock::now();
  bool timedOut = false;
  size_t idx = Select()
                   .Recv(nil, [] { FAIL() << "nil receive fired"; })
                   .Send(nil, 1, [] { FAIL() << "nil send fired"; })
                   .Done(Background(), [] { FAIL() << "background Done fired"; })
                   .Timeout(10ms, [&] { timedOut = true; })
                   .Run();
  EXPECT_TRUE(timedOut);
  EXPECT_EQ(idx, 3u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);

  try {
    Select().Recv(nil).Run();
    FAIL() << "a select that can never proceed must raise";
  } catch (const Panic&) {
  }
}

TEST(Select, TimeoutYieldsToLateValue) {
  auto ch = Chan<std::string>::Make(0);
  std::thread sender([&] {
    std::this_thread::sleep_for(5ms);
    ch.Send("late");
  });
  std::string got;
  size_t idx = Select()
                   .Timeout(10s, [] { FAIL() << "timed out"; })
                   .Recv(ch, [&](std::string v) { got = v; })
                   .Run();
  sender.join();
  EXPECT_EQ(idx, 1u);
  EXPECT_EQ(got, "late");
}

TEST(Select, ClosedChannelCases) {
  auto ch = Chan<int>::Make(0);
  ch.Close();
  bool ok = true;
  Select().Recv(ch, [&](int, bool o) { ok = o; }).Run();
  EXPECT_FALSE(ok);

  try {
    Select().Send(ch, 1).Run();
    FAIL() << "send case on a closed channel must raise";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "send on closed channel");
  }

  // Closed while the select waits.
  auto later = Chan<int>::Make(0);
  std::thread closer([&] {
    std::this_thread::sleep_for(5ms);
    later.Close();
  });
  std::string text;
  try {
    Select().Send(later, 1).Run();
  } catch (const Panic& p) {
    text = p.what();
  }
  closer.join();
  EXPECT_EQ(text, "send on closed channel");
}

TEST(Select, ChoosesAtRandomAmongReady) {
  auto a = Chan<int>::Make(1);
  auto b = Chan<int>::Make(1);
  int counts[2] = {0, 0};
  for (int i = 0; i < 2000; ++i) {
    if (a.Len() == 0) a.Send(0);
    if (b.Len() == 0) b.Send(1);
    ++counts[Select().Recv(a).Recv(b).Run()];
  }
  // Each side wins half the time; falling under 600 of 2000 would be a ~1e-70 event.
  EXPECT_GT(counts[0], 600);
  EXPECT_GT(counts[1], 600);
}

// An unbuffered hand-off completes only once a receiver takes the value, whichever side uses
// Select.
TEST(Select, UnbufferedHandOffThroughSelect) {
  enum Side { kPlain, kSelect };
  for (Side sendSide : {kPlain, kSelect}) {
    for (Side recvSide : {kPlain, kSelect}) {
      SCOPED_TRACE(testing::Message() << "send " << sendSide << " recv " << recvSide);
      auto ch = Chan<int>::Make(0);
      std::atomic<bool> sent{false};
      std::thread sender([&] {
        if (sendSide == kPlain) {
          ch.Send(11);
        } else {
          Select().Send(ch, 11).Run();
        }
        sent = true;
      });
      std::this_thread::sleep_for(10ms);
      EXPECT_FALSE(sent.load());
      int got = 0;
      if (recvSide == kPlain) {
        got = ch.Recv().value;
      } else {
        Select().Recv(ch, [&](int v) { got = v; }).Run();
      }
      sender.join();
      EXPECT_EQ(got, 11);
      EXPECT_TRUE(sent.load());
    }
  }
}

TEST(Select, DoneFiresOnCancel) {
  auto [ctx, cancel] = WithCancel(Background());
  auto work = Chan<int>::Make(0);
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(5ms);
    c();
  });
  bool done = false;
  size_t idx = Select().Recv(work).Done(ctx, [&] { done = true; }).Run();
  canceller.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(idx, 1u);
}

// Two threads, each offering both to send and to receive on one unbuffered channel, pair up.
TEST(Select, SymmetricSelectsPairUp) {
  for (int round = 0; round < 50; ++round) {
    auto ch = Chan<int>::Make(0);
    int result[2] = {-1, -1};
    auto body = [&](int me) {
      result[me] = static_cast<int>(Select()
                                        .Send(ch, me)
                                        .Recv(ch, [](int, bool) {})
                                        .Timeout(10s, [] { ADD_FAILURE() << "no pairing"; })
                                        .Run());
    };
    std::thread t0(body, 0), t1(body, 1);
    t0.join();
    t1.join();
    // One sent (case 0) and the other received (case 1).
    EXPECT_EQ(result[0] + result[1], 1);
  }
}

// Selecting senders and receivers on shared channels: every value is delivered exactly once,
// and no value is lost to a select that gave up (time-out) or chose another case.
TEST(Select, ConcurrentSelectsDeliverEachValueOnce) {
  constexpr int kPer = 3000;
  auto a = Chan<int>::Make(0);
  auto b = Chan<int>::Make(2);
  auto [ctx, cancel] = WithCancel(Background());
  std::vector<std::atomic<int>> seen(2 * kPer);
  std::atomic<int> received{0};

  std::vector<std::thread> consumers;
  for (int c = 0; c < 3; ++c) {
    consumers.emplace_back([&, ctx = ctx] {
      bool stop = false;
      while (!stop) {
        auto count = [&](int v, bool ok) {
          if (ok) {
            seen[v].fetch_add(1);
            received.fetch_add(1);
          }
        };
        Select()
            .Recv(a, count)
            .Recv(b, count)
            .Done(ctx, [&] { stop = true; })
            .Timeout(1ms)
            .Run();
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < 2; ++p) {
    producers.emplace_back([&, p] {
      for (int i = p * kPer; i < (p + 1) * kPer;) {
        bool sent = false;
        Select()
            .Send(a, i, [&] { sent = true; })
            .Send(b, i, [&] { sent = true; })
            .Timeout(1ms)
            .Run();
        if (sent) ++i;
      }
    });
  }
  for (auto& t : producers) t.join();
  while (received.load() < 2 * kPer) std::this_thread::sleep_for(1ms);
  cancel();
  for (auto& t : consumers) t.join();
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << "value " << i;
}

// A case holds its channel: a Select built over several statements may name a channel that
// nothing else keeps alive by the time it runs (a temporary, or a context dropped meanwhile).
TEST(Select, CasesKeepTheirChannelsAlive) {
  struct Case {
    const char* name;
    // Adds a case whose channel is released by the caller before Run.
    std::function<void(Select&, int* got)> add;
    size_t want;
  };
  const Case cases[] = {
      {"receive from a dropped buffered channel",
       [](Select& s, int* got) {
         auto ch = Chan<int>::Make(1);
         ch.Send(7);
         s.Recv(ch, [got](int v) { *got = v; });
       },
       0},
      {"send to a dropped buffered channel",
       [](Select& s, int* got) { s.Send(Chan<int>::Make(1), 9, [got] { *got = 9; }); },
       0},
      {"Done of a dropped cancelled context",
       [](Select& s, int* got) {
         auto [ctx, cancel] = WithCancel(Background());
         cancel();
         s.Done(ctx, [got] { *got = 1; });
       },
       0},
      {"Done of a dropped live context",
       [](Select& s, int*) { s.Done(WithCancel(Background()).first); },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int got = 0;
    Select s;
    c.add(s, &got);
    s.Timeout(1ms);
    EXPECT_EQ(s.Run(), c.want);
    if (c.want == 0) {
      EXPECT_NE(got, 0);
    }
  }
}

// More cases than fit in the Select's own storage, and values and handlers too large for it:
// blocking, waking and the handler's value all still work.
TEST(Select, ManyCasesAndLargeValues) {
  constexpr int kCases = 20;
  std::vector<Chan<std::string>> chans;
  for (int i = 0; i < kCases; ++i) chans.push_back(Chan<std::string>::Make(0));
  auto big = Chan<std::array<char, 4096>>::Make(0);

  for (int target : {0, kCases / 2, kCases - 1}) {
    SCOPED_TRACE(target);
    std::thread sender([&] { chans[target].Send(std::string(100, 'x') + std::to_string(target)); });
    std::array<char, 512> ballast{};
    std::string got;
    int fired = -1;
    Select s;
    for (int i = 0; i < kCases; ++i) {
      s.Recv(chans[i], [&, i, ballast](std::string v) {
        fired = i;
        got = std::move(v) + ballast.data();
      });
    }
    s.Send(big, std::array<char, 4096>{});
    EXPECT_EQ(s.Run(), static_cast<size_t>(target));
    sender.join();
    EXPECT_EQ(fired, target);
    EXPECT_EQ(got, std::string(100, 'x') + std::to_string(target));
  }

  // The large send case itself fires.
  std::array<char, 4096> value{};
  value[4095] = 'z';
  std::thread receiver([&] { EXPECT_EQ(big.Recv().value[4095], 'z'); });
  Select s;
  for (int i = 0; i < kCases; ++i) s.Recv(chans[i]);
  EXPECT_EQ(s.Send(big, value).Run(), static_cast<size_t>(kCases));
  receiver.join();
}

TEST(Select, SpecialCasesOnlyOnce) {
  EXPECT_THROW(Select().Default().Default(), std::logic_error);
  EXPECT_THROW(Select().Timeout(1s).Timeout(2s), std::logic_error);
  Select s;
  s.Default();
  s.Run();
  EXPECT_THROW(s.Run(), std::logic_error);
}

// A handler whose move throws: the Timeout or Default call that was given it fails and leaves
// the Select as it was, so the positions of later cases and Run's choice are unchanged.
TEST(Select, SpecialCaseWhoseHandlerFailsToMoveIsNotAdded) {
  struct ThrowingMove {
    ThrowingMove() = default;
    ThrowingMove(ThrowingMove&&) { throw std::runtime_error("move"); }
    void operator()() const {}
  };
  struct Case {
    const char* name;
    std::function<void(Select&)> addFailing;
  };
  const Case cases[] = {
      {"Default", [](Select& s) { s.Default(ThrowingMove{}); }},
      {"Timeout", [](Select& s) { s.Timeout(1h, ThrowingMove{}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Select s;
    EXPECT_THROW(c.addFailing(s), std::runtime_error);
    bool timedOut = false;
    s.Recv(Chan<int>::Make(0)).Timeout(1ms, [&] { timedOut = true; });
    EXPECT_EQ(s.Run(), 1u);
    EXPECT_TRUE(timedOut);
  }
}

// Selects blocked with a send case are woken by Close and raise; every queue entry of theirs is
// gone from the other channels by then, so later operations on those find no waiter.
TEST(Select, CloseOfSendCaseUnlinksEveryWaitingCase) {
  constexpr int kThreads = 4;
  for (int round = 0; round < 50; ++round) {
    auto closing = Chan<int>::Make(0);
    auto other = Chan<int>::Make(0);
    auto third = Chan<std::string>::Make(0);
    std::atomic<int> raised{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        try {
          Select().Recv(other).Send(closing, t).Send(third, std::string(64, 'v')).Recv(other).Run();
        } catch (const Panic& p) {
          if (std::string(p.what()) == "send on closed channel") raised.fetch_add(1);
        }
      });
    }
    closing.Close();
    for (auto& t : threads) t.join();
    ASSERT_EQ(raised.load(), kThreads);
    EXPECT_FALSE(other.TrySend(1));
    EXPECT_FALSE(third.TryRecv().has_value());
  }
}

// Every thread offers to send and to receive on one unbuffered channel in the same Select (one
// lock, two queues). Threads pair up; each value sent is received exactly once.
TEST(Select, SendAndReceiveOnOneChannelAcrossThreads) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 300;
  auto ch = Chan<int>::Make(0);
  std::vector<std::atomic<int>> received(kThreads * kRounds);
  std::atomic<int> sent{0};
  std::atomic<int> got{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        const int v = t * kRounds + r;
        Select()
            .Send(ch, v, [&] { sent.fetch_add(1); })
            .Recv(ch,
                  [&](int x, bool ok) {
                    ASSERT_TRUE(ok);
                    received[x].fetch_add(1);
                    got.fetch_add(1);
                  })
            .Timeout(2ms)
            .Run();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sent.load(), got.load());
  for (size_t i = 0; i < received.size(); ++i) ASSERT_LE(received[i].load(), 1) << "value " << i;
}

}  // namespace
}  // namespace platform::concurrency
