#include "platform/concurrency/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/concurrency/timer_queue.h"

namespace platform::concurrency {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

bool IsDone(const Context& c) {
  auto r = c.Done().TryRecv();
  return r.has_value() && !r->ok;
}

std::string ErrText(const Context& c) {
  auto e = c.Err();
  return e ? e->Text() : "";
}

TEST(Context, BackgroundIsNeverDone) {
  for (const Context& c : {Background(), Context()}) {
    EXPECT_TRUE(c.Done().IsNil());
    EXPECT_FALSE(c.Err().has_value());
    EXPECT_FALSE(c.Deadline().has_value());
  }
}

TEST(Context, CancelReachesDescendantsOnly) {
  static const ContextKey<int> kKey("k");
  auto [parent, cancelParent] = WithCancel(Background());
  auto [child, cancelChild] = WithCancel(parent);
  Context valued = WithValue(child, kKey, 1);
  auto [grandchild, cancelGrandchild] = WithCancel(valued);
  auto [sibling, cancelSibling] = WithCancel(parent);

  EXPECT_FALSE(parent.Done().IsNil());
  EXPECT_TRUE(valued.Done() == child.Done()) << "a value context shares its parent's Done";
  EXPECT_FALSE(IsDone(child));
  EXPECT_EQ(ErrText(child), "");

  cancelChild();
  for (const Context* c : {&child, &valued, &grandchild}) {
    EXPECT_TRUE(IsDone(*c));
    EXPECT_EQ(ErrText(*c), "context canceled");
    EXPECT_TRUE(c->Err()->Is(Canceled()));
  }
  EXPECT_FALSE(IsDone(parent));
  EXPECT_FALSE(IsDone(sibling));

  cancelChild();  // a second call changes nothing
  cancelParent();
  EXPECT_TRUE(IsDone(sibling));
  EXPECT_EQ(ErrText(sibling), "context canceled");
  cancelSibling();
  cancelGrandchild();
}

TEST(Context, ChildOfCancelledParentStartsCancelled) {
  auto [parent, cancel] = WithCancel(Background());
  cancel();
  auto [child, cancelChild] = WithCancel(parent);
  EXPECT_TRUE(IsDone(child));
  EXPECT_EQ(ErrText(child), "context canceled");
  auto [timed, cancelTimed] = WithTimeout(parent, 1h);
  EXPECT_TRUE(IsDone(timed));
  EXPECT_EQ(ErrText(timed), "context canceled");
  cancelChild();
  cancelTimed();
}

TEST(Context, DeadlineCancelsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_LE(*ctx.Deadline(), Clock::now() + 20ms);
  auto [child, cancelChild] = WithCancel(ctx);
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  EXPECT_FALSE(child.Done().Recv().ok);  // blocks until the deadline
  EXPECT_EQ(ErrText(ctx), "context deadline exceeded");
  EXPECT_EQ(ErrText(child), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err()->Is(DeadlineExceeded()));
  cancel();
  EXPECT_EQ(ErrText(ctx), "context deadline exceeded") << "the first reason stays";
  cancelChild();
}

TEST(Context, DeadlineEdgeCases) {
  // Already passed: cancelled at once.
  auto [past, cancelPast] = WithDeadline(Background(), Clock::now() - 1s);
  EXPECT_TRUE(IsDone(past));
  EXPECT_EQ(ErrText(past), "context deadline exceeded");

  // A later deadline under an earlier one keeps the earlier.
  auto [early, cancelEarly] = WithTimeout(Background(), 1h);
  auto [late, cancelLate] = WithTimeout(early, 2h);
  EXPECT_EQ(late.Deadline(), early.Deadline());
  auto [earlier, cancelEarlier] = WithTimeout(early, 1min);
  EXPECT_LT(*earlier.Deadline(), *early.Deadline());

  // Cancelled before its deadline: "context canceled", and the timer is gone.
  cancelEarlier();
  EXPECT_EQ(ErrText(earlier), "context canceled");
  cancelLate();
  cancelEarly();
  cancelPast();
}

TEST(Context, FinishedContextsLeaveNoTimers) {
  size_t before = TimerQueue::Shared().Pending();
  {
    auto [a, cancelA] = WithTimeout(Background(), 1h);
    auto [b, cancelB] = WithTimeout(a, 30min);
    EXPECT_EQ(TimerQueue::Shared().Pending(), before + 2);
    cancelA();  // also cancels b, which drops its timer
    EXPECT_EQ(TimerQueue::Shared().Pending(), before);
  }
  {
    // Dropped without a cancel: the last handle going away takes the timer with it.
    auto [c, cancelC] = WithTimeout(Background(), 1h);
    EXPECT_EQ(TimerQueue::Shared().Pending(), before + 1);
  }
  EXPECT_EQ(TimerQueue::Shared().Pending(), before);
}

TEST(Context, ValuesResolveNearestFirst) {
  static const ContextKey<std::string> kName("name");
  static const ContextKey<std::string> kOther("other");
  static const ContextKey<int> kNumber("number");
  Context a = WithValue(Background(), kName, std::string("outer"));
  Context b = WithValue(a, kNumber, 7);
  auto [c, cancel] = WithCancel(b);
  Context d = WithValue(c, kName, std::string("inner"));

  EXPECT_EQ(b.Value(kName), "outer");
  EXPECT_EQ(d.Value(kName), "inner");
  EXPECT_EQ(d.Value(kNumber), 7);
  EXPECT_EQ(a.Value(kNumber), std::nullopt);
  EXPECT_EQ(d.Value(kOther), std::nullopt) << "keys of one type are told apart";
  EXPECT_EQ(Background().Value(kName), std::nullopt);
  cancel();
  EXPECT_EQ(d.Value(kName), "inner") << "values outlive cancellation";
}

// Parents cancelled while children are being made from other threads: no child is missed.
TEST(Context, ConcurrentCancelAndDerive) {
  for (int round = 0; round < 20; ++round) {
    auto made0 = WithCancel(Background());
    Context root = made0.first;
    CancelFunc cancelRoot = made0.second;
    std::vector<Context> made[4];
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          auto [c, cancel] = WithCancel(root);
          made[t].push_back(c);
          if (i % 3 == 0) cancel();
        }
      });
    }
    std::thread canceller([&] { cancelRoot(); });
    for (auto& t : threads) t.join();
    canceller.join();
    for (auto& list : made) {
      for (auto& c : list) ASSERT_TRUE(IsDone(c));
    }
  }
}

}  // namespace
}  // namespace platform::concurrency
