#include "platform/concurrency/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"

namespace platform::concurrency {
namespace {

using namespace std::chrono_literals;

// Runs `fn` and returns the text of the Panic it raises ("" when none).
template <class F>
std::string PanicText(F&& fn) {
  try {
    fn();
  } catch (const Panic& p) {
    return p.what();
  }
  return "";
}

TEST(Chan, BufferedKeepsOrderAndCapacity) {
  auto ch = Chan<int>::Make(3);
  EXPECT_EQ(ch.Cap(), 3u);
  for (int i = 1; i <= 3; ++i) ch.Send(i);
  EXPECT_EQ(ch.Len(), 3u);
  EXPECT_FALSE(ch.TrySend(4)) << "a full buffer must not take more";
  for (int i = 1; i <= 3; ++i) {
    auto [v, ok] = ch.Recv();
    EXPECT_TRUE(ok);
    EXPECT_EQ(v, i);
  }
  EXPECT_EQ(ch.Len(), 0u);
  EXPECT_FALSE(ch.TryRecv().has_value());
  // Wrapping around the ring keeps the order too.
  for (int round = 0; round < 5; ++round) {
    EXPECT_TRUE(ch.TrySend(round * 2));
    EXPECT_TRUE(ch.TrySend(round * 2 + 1));
    EXPECT_EQ(ch.Recv().value, round * 2);
    EXPECT_EQ(ch.Recv().value, round * 2 + 1);
  }
}

TEST(Chan, CloseDrainsThenReportsNotOk) {
  auto ch = Chan<std::string>::Make(2);
  ch.Send("a");
  ch.Send("b");
  ch.Close();
  EXPECT_EQ(ch.Recv().value, "a");
  auto second = ch.TryRecv();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->ok);
  EXPECT_EQ(second->value, "b");
  for (int i = 0; i < 3; ++i) {
    auto [v, ok] = ch.Recv();
    EXPECT_FALSE(ok);
    EXPECT_EQ(v, "");
    auto t = ch.TryRecv();
    ASSERT_TRUE(t.has_value()) << "a closed, drained channel is always ready";
    EXPECT_FALSE(t->ok);
  }
}

TEST(Chan, MisuseRaisesExactTexts) {
  auto closed = Chan<int>::Make(1);
  closed.Close();
  Chan<int> nil;
  struct Case {
    const char* name;
    std::function<void()> fn;
    const char* text;
  };
  const Case cases[] = {
      {"send on closed", [&] { closed.Send(1); }, "send on closed channel"},
      {"try-send on closed", [&] { closed.TrySend(1); }, "send on closed channel"},
      {"close twice", [&] { closed.Close(); }, "close of closed channel"},
      {"close nil", [&] { nil.Close(); }, "close of nil channel"},
      {"send on nil", [&] { nil.Send(1); }, "send on nil channel"},
      {"receive from nil", [&] { nil.Recv(); }, "receive from nil channel"},
  };
  for (const auto& c : cases) EXPECT_EQ(PanicText(c.fn), c.text) << c.name;
  EXPECT_TRUE(nil.IsNil());
  EXPECT_FALSE(nil.TrySend(1));
  EXPECT_FALSE(nil.TryRecv().has_value());
  EXPECT_EQ(nil.Len(), 0u);
}

TEST(Chan, HandlesShareOneChannel) {
  auto a = Chan<int>::Make(1);
  Chan<int> b = a;
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == Chan<int>::Make(1));
  b.Send(7);
  EXPECT_EQ(a.Recv().value, 7);
}

TEST(Chan, UnbufferedSendWaitsForReceiver) {
  auto ch = Chan<int>::Make(0);
  EXPECT_FALSE(ch.TrySend(1)) << "no receiver waits, so nothing can be handed over";
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    ch.Send(5);
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load()) << "an unbuffered send completed with nobody receiving";
  EXPECT_EQ(ch.Recv().value, 5);
  sender.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(ch.Len(), 0u);
}

TEST(Chan, UnbufferedTryRecvTakesFromWaitingSender) {
  auto ch = Chan<int>::Make(0);
  std::thread sender([&] { ch.Send(9); });
  std::optional<RecvResult<int>> got;
  while (!(got = ch.TryRecv())) std::this_thread::yield();
  EXPECT_TRUE(got->ok);
  EXPECT_EQ(got->value, 9);
  sender.join();
}

TEST(Chan, CloseWakesBlockedReceiversAndSenders) {
  for (size_t cap : {0u, 1u}) {
    SCOPED_TRACE(cap);
    auto ch = Chan<int>::Make(cap);
    if (cap) ch.Send(1);  // fill the buffer so that senders block
    std::vector<std::string> senderTexts(3);
    std::vector<std::thread> senders;
    for (int i = 0; i < 3; ++i) {
      senders.emplace_back([&, i] { senderTexts[i] = PanicText([&] { ch.Send(2); }); });
    }
    std::this_thread::sleep_for(10ms);
    ch.Close();
    for (auto& t : senders) t.join();
    for (const auto& t : senderTexts) EXPECT_EQ(t, "send on closed channel");

    auto rc = Chan<int>::Make(cap);
    std::atomic<int> notOk{0};
    std::vector<std::thread> receivers;
    for (int i = 0; i < 3; ++i) {
      receivers.emplace_back([&] {
        if (!rc.Recv().ok) ++notOk;
      });
    }
    std::this_thread::sleep_for(10ms);
    rc.Close();
    for (auto& t : receivers) t.join();
    EXPECT_EQ(notOk.load(), 3);
  }
}

TEST(Chan, MovesMoveOnlyValues) {
  for (size_t cap : {0u, 2u}) {
    auto ch = Chan<std::unique_ptr<int>>::Make(cap);
    std::thread sender([&] { ch.Send(std::make_unique<int>(42)); });
    auto [v, ok] = ch.Recv();
    sender.join();
    ASSERT_TRUE(ok);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*v, 42);
  }
}

// Many producers and consumers: every value arrives exactly once, whatever the capacity.
TEST(Chan, ManyProducersAndConsumersDeliverEachValueOnce) {
  constexpr int kProducers = 4, kConsumers = 4, kPer = 2000;
  for (size_t cap : {0u, 1u, 64u}) {
    SCOPED_TRACE(cap);
    auto ch = Chan<int>::Make(cap);
    std::vector<std::atomic<int>> seen(kProducers * kPer);
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
      threads.emplace_back([&, p] {
        for (int i = 0; i < kPer; ++i) ch.Send(p * kPer + i);
      });
    }
    std::vector<std::thread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&] {
        for (;;) {
          auto [v, ok] = ch.Recv();
          if (!ok) return;
          seen[v].fetch_add(1);
        }
      });
    }
    for (auto& t : threads) t.join();
    ch.Close();
    for (auto& t : consumers) t.join();
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << "value " << i;
  }
}

// Per-producer order is kept through a buffered channel, also when senders had to wait.
TEST(Chan, BufferedKeepsOrderWhenSendersWait) {
  auto ch = Chan<int>::Make(2);
  constexpr int kN = 5000;
  std::thread producer([&] {
    for (int i = 0; i < kN; ++i) ch.Send(i);
    ch.Close();
  });
  int expect = 0;
  for (;;) {
    auto [v, ok] = ch.Recv();
    if (!ok) break;
    ASSERT_EQ(v, expect++);
  }
  producer.join();
  EXPECT_EQ(expect, kN);
}

// The blocked thread's side of a hand-off, by when its claimant wakes it. A timed wait that
// gave up can still lose its own claim to a counterpart that got there first; it must then
// wait for that counterpart's wake-up (which follows the data transfer) rather than take the
// time-out's mark as one.
TEST(ChanWaiter, ReturnsOnlyOnceItsClaimantWokeIt) {
  enum class When { kBeforeItParks, kWhileItSleeps, kAfterItTimedOut };
  struct Case {
    const char* name;
    When when;
    // Between the claim and the wake-up: none, or long enough for the owner to sleep again.
    std::chrono::milliseconds wakeAfter;
    int index;
    bool success;
  };
  const Case cases[] = {
      {"woken before it parks", When::kBeforeItParks, 0ms, 1, true},
      {"woken while it sleeps", When::kWhileItSleeps, 20ms, 2, false},
      {"claimed after its time-out, woken at once", When::kAfterItTimedOut, 0ms, 3, true},
      {"claimed after its time-out, woken once it sleeps again", When::kAfterItTimedOut, 50ms, 4,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detail::Waiter waiter;
    std::atomic<bool> timedOut{false}, claimed{false}, transferred{false};
    bool claimantWon = false;
    std::thread claimant([&] {
      if (c.when == When::kAfterItTimedOut) {
        while (!timedOut.load()) std::this_thread::yield();
      } else if (c.when == When::kWhileItSleeps) {
        std::this_thread::sleep_for(c.wakeAfter);
      }
      claimantWon = waiter.TryClaim();
      claimed.store(true);
      if (!claimantWon) return;
      if (c.when == When::kAfterItTimedOut) std::this_thread::sleep_for(c.wakeAfter);
      transferred.store(true);
      waiter.Wake(c.index, c.success);
    });
    if (c.when == When::kBeforeItParks) {
      while (!transferred.load()) std::this_thread::yield();
    }
    if (c.when == When::kAfterItTimedOut) {
      ASSERT_FALSE(waiter.ParkUntil(std::chrono::steady_clock::now() + 1ms));
      timedOut.store(true);
      while (!claimed.load()) std::this_thread::yield();
      // The counterpart holds the claim: this thread is committed to its hand-off.
      EXPECT_FALSE(waiter.TryClaim());
      waiter.Park();
    } else {
      EXPECT_TRUE(waiter.ParkUntil(std::chrono::steady_clock::now() + 60s));
    }
    EXPECT_TRUE(transferred.load()) << "returned before the claimant's wake-up";
    claimant.join();
    EXPECT_TRUE(claimantWon);
    EXPECT_EQ(waiter.fired(), c.index);
    EXPECT_EQ(waiter.success(), c.success);
  }
}

// A hand-off moves values after the thread on the other side is committed to it; an element
// whose move can throw would strand that thread, so it is refused at compile time.
template <class T>
concept Carriable = requires { typename Chan<T>; };

struct ThrowingMoveAssign {
  ThrowingMoveAssign() = default;
  ThrowingMoveAssign(ThrowingMoveAssign&&) noexcept = default;
  ThrowingMoveAssign& operator=(ThrowingMoveAssign&&) { return *this; }
};
struct ThrowingMoveConstruct {
  ThrowingMoveConstruct() = default;
  ThrowingMoveConstruct(ThrowingMoveConstruct&&) {}
  ThrowingMoveConstruct& operator=(ThrowingMoveConstruct&&) noexcept { return *this; }
};
static_assert(Carriable<int> && Carriable<std::string> && Carriable<std::unique_ptr<int>> &&
              Carriable<Empty>);
static_assert(!Carriable<ThrowingMoveAssign>);
static_assert(!Carriable<ThrowingMoveConstruct>);

}  // namespace
}  // namespace platform::concurrency
