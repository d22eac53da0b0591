// The budget of large messages in decoding: small ones pass, large ones wait for room and are
// served in the order they came, a wait ends with its context, and nothing taken is lost.
#include "platform/net/message_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/concurrency/executor.h"

namespace platform::net {
namespace {

using namespace std::chrono_literals;
namespace cc = platform::concurrency;
constexpr size_t MiB = 1 << 20;

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

MessageBudget::Permit Take(MessageBudget& b, size_t bytes, std::string sender = "holder") {
  auto got = cc::RunSync(cc::ExecutorPool::Network().Executor(), b.Enter(bytes, sender, cc::Background()));
  EXPECT_TRUE(got.has_value());
  return got ? std::move(*got) : MessageBudget::Permit{};
}

// A waiter of its own: enters with `bytes`, records its turn in `order`, holds the permit until
// `release` is set.
struct Waiter {
  std::atomic<bool> entered{false}, refused{false}, release{false}, done{false};
  void Start(MessageBudget& b, size_t bytes, std::atomic<int>& order, int* turn, const cc::Context& ctx,
             std::string sender = {}) {
    // By default each waiter is a sender of its own.
    if (sender.empty()) sender = "waiter " + std::to_string(reinterpret_cast<uintptr_t>(this));
    cc::Spawn(cc::ExecutorPool::Network().Executor(), [](Waiter* w, MessageBudget* b, size_t bytes,
                                                         std::atomic<int>* order, int* turn, cc::Context ctx,
                                                         std::string sender) -> cc::Task<void> {
      {
        auto p = co_await b->Enter(bytes, sender, ctx);
        if (!p) {
          w->refused = true;
        } else {
          *turn = order->fetch_add(1);
          w->entered = true;
          while (!w->release) co_await cc::AsyncSleep(cc::Background(), 1ms);
        }
      }
      w->done = true;
    }(this, &b, bytes, &order, turn, ctx, std::move(sender)));
  }
};

TEST(MessageBudget, LargeMessagesShareTheBudgetAndWaitInTurn) {
  MessageBudget b(8 * MiB);
  EXPECT_EQ(b.Size(), 8 * MiB);
  auto held = Take(b, 6 * MiB);
  EXPECT_EQ(b.InUse(), 6 * MiB);
  // Small messages pass whatever is spent.
  for (size_t small : {size_t{0}, size_t{100}, MessageBudget::kUnit - 1}) {
    auto p = Take(b, small);
    EXPECT_EQ(b.InUse(), 6 * MiB) << small;
  }
  // A large one that does not fit waits, and so does the one that came after it; when room
  // comes the first takes its turn first, and the second waits for what the first still holds.
  std::atomic<int> order{0};
  int bigTurn = -1, laterTurn = -1;
  Waiter big, later;
  big.Start(b, 4 * MiB, order, &bigTurn, cc::Background());
  // The first in line takes what is free and waits for the rest: only then does the next come.
  ASSERT_TRUE(Eventually([&] { return b.InUse() == 8 * MiB; }));
  later.Start(b, 5 * MiB, order, &laterTurn, cc::Background());
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(big.entered);
  EXPECT_FALSE(later.entered);
  held.Release();
  ASSERT_TRUE(Eventually([&] { return big.entered.load(); }));
  ASSERT_TRUE(Eventually([&] { return b.InUse() == 8 * MiB; }));  // the second took the rest
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(later.entered);
  big.release = true;
  ASSERT_TRUE(Eventually([&] { return later.entered.load(); }));
  EXPECT_EQ(bigTurn, 0);
  EXPECT_EQ(laterTurn, 1);
  ASSERT_TRUE(Eventually([&] { return big.done.load(); }));
  EXPECT_EQ(b.InUse(), 5 * MiB);
  // A message larger than the whole budget takes all of it, once the rest is free.
  Waiter huge;
  int hugeTurn = -1;
  huge.Start(b, 20 * MiB, order, &hugeTurn, cc::Background());
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(huge.entered);
  later.release = true;
  ASSERT_TRUE(Eventually([&] { return huge.entered.load(); }));
  EXPECT_EQ(b.InUse(), 8 * MiB);
  huge.release = true;
  ASSERT_TRUE(Eventually([&] { return later.done && huge.done; }));
  EXPECT_EQ(b.InUse(), 0u);
}

TEST(MessageBudget, AWaitEndsWithItsContextAndGivesBackWhatItTook) {
  MessageBudget b(4 * MiB);
  auto held = Take(b, 3 * MiB);
  std::atomic<int> order{0};
  int turn = -1;
  auto [ctx, cancel] = cc::WithCancel(cc::Background());
  // It takes the free MiB, then waits for the rest.
  Waiter w;
  w.Start(b, 4 * MiB, order, &turn, ctx);
  ASSERT_TRUE(Eventually([&] { return b.InUse() == 4 * MiB; }));
  cancel();
  ASSERT_TRUE(Eventually([&] { return w.refused.load(); }));
  ASSERT_TRUE(Eventually([&] { return b.InUse() == 3 * MiB; }));
  // The turn it held is free again: the next one gets in once there is room.
  Waiter next;
  next.Start(b, 2 * MiB, order, &turn, cc::Background());
  held.Release();
  ASSERT_TRUE(Eventually([&] { return next.entered.load(); }));
  next.release = true;
  ASSERT_TRUE(Eventually([&] { return w.done && next.done; }));
  EXPECT_EQ(b.InUse(), 0u);
}

// One sender holds at most its share (here half the budget) at a time: its further large messages wait for room
// in its share, outside the line, so another sender's message gets the room that is free instead
// of waiting behind them (and being refused once its wait ends). A message larger than the share
// takes the whole share. A sender's wait also ends with its context, and a permit given back after
// its budget is gone is harmless.
TEST(MessageBudget, OneSenderHoldsAtMostItsShareAndOthersPassIt) {
  auto b = std::make_unique<MessageBudget>(16 * MiB, 8 * MiB);
  std::atomic<int> order{0};
  int t1 = -1, t2 = -1, t3 = -1, tOther = -1, tCancelled = -1;
  Waiter first, second, third, other, cancelled;
  first.Start(*b, 4 * MiB, order, &t1, cc::Background(), "flooder");
  second.Start(*b, 4 * MiB, order, &t2, cc::Background(), "flooder");
  ASSERT_TRUE(Eventually([&] { return first.entered && second.entered; }));
  third.Start(*b, 4 * MiB, order, &t3, cc::Background(), "flooder");
  auto [ctx, cancel] = cc::WithCancel(cc::Background());
  cancelled.Start(*b, 4 * MiB, order, &tCancelled, ctx, "flooder");
  std::this_thread::sleep_for(100ms);
  // Room for two more messages, yet the flooder's share is spent.
  EXPECT_FALSE(third.entered);
  EXPECT_EQ(b->InUse(), 8 * MiB);
  EXPECT_EQ(b->Senders(), 1u);
  // Another sender is let in at once, with a message above its share: it takes the share.
  other.Start(*b, 12 * MiB, order, &tOther, cc::Background(), "honest");
  ASSERT_TRUE(Eventually([&] { return other.entered.load(); }));
  EXPECT_EQ(b->InUse(), 16 * MiB);
  EXPECT_EQ(b->Senders(), 2u);
  cancel();
  ASSERT_TRUE(Eventually([&] { return cancelled.refused.load(); }));
  // The flooder's next message takes the room its first gives back.
  first.release = true;
  ASSERT_TRUE(Eventually([&] { return third.entered.load(); }));
  EXPECT_EQ(b->InUse(), 16 * MiB);
  second.release = third.release = true;
  ASSERT_TRUE(Eventually([&] { return first.done && second.done && third.done; }));
  EXPECT_EQ(b->InUse(), 8 * MiB);
  EXPECT_EQ(b->Senders(), 1u);
  // The honest sender's permit outlives the budget.
  b.reset();
  other.release = true;
  ASSERT_TRUE(Eventually([&] { return other.done.load(); }));
  EXPECT_GE(tOther, 0);
}

// A sender's message whose length alone has come holds only the sender's share: senders that
// hold their whole shares that way, bodies never coming, leave the budget to others. Another
// sender's message gets in while they hold, whether entered at once or in two steps, and so do
// the holders' own messages once their bytes are in.
TEST(MessageBudget, ALengthAloneHoldsOnlyItsSendersShare) {
  MessageBudget b(16 * MiB, 8 * MiB);
  auto run = [](cc::Task<std::optional<MessageBudget::Permit>> t) {
    return cc::RunSync(cc::ExecutorPool::Network().Executor(), std::move(t));
  };
  std::vector<MessageBudget::Permit> lengths;
  for (const char* host : {"flooder a", "flooder b"}) {
    for (int k = 0; k < 2; ++k) {
      auto p = run(b.EnterShare(4 * MiB, host, cc::Background()));
      ASSERT_TRUE(p.has_value()) << host;
      lengths.push_back(std::move(*p));
    }
    EXPECT_EQ(b.ShareInUse(host), 8 * MiB) << host;
  }
  EXPECT_EQ(b.InUse(), 0u);
  // Contexts that end only long after any run of this test: the entries below complete while
  // the flooders hold, or never.
  auto [ctx, cancel] = cc::WithTimeout(cc::Background(), std::chrono::hours(24));
  std::atomic<int> order{0};
  int turn = -1;
  Waiter honest;
  honest.Start(b, 4 * MiB, order, &turn, ctx, "honest");
  ASSERT_TRUE(Eventually([&] { return honest.entered.load(); }));
  EXPECT_EQ(b.InUse(), 4 * MiB);
  EXPECT_EQ(b.ShareInUse("honest"), 4 * MiB);
  auto second = run(b.EnterShare(4 * MiB, "honest", ctx));
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(cc::RunSync(cc::ExecutorPool::Network().Executor(), second->EnterBudget(ctx)));
  EXPECT_EQ(b.InUse(), 8 * MiB);
  // A flooder's message whose body has come takes its room in the budget too.
  ASSERT_TRUE(cc::RunSync(cc::ExecutorPool::Network().Executor(), lengths[0].EnterBudget(ctx)));
  EXPECT_EQ(b.InUse(), 12 * MiB);
  EXPECT_EQ(b.ShareInUse("flooder a"), 8 * MiB);
  honest.release = true;
  ASSERT_TRUE(Eventually([&] { return honest.done.load(); }));
  second.reset();
  lengths.clear();
  cancel();
  EXPECT_EQ(b.InUse(), 0u);
  EXPECT_EQ(b.Senders(), 0u);
}

// Every way a permit comes and goes gives back exactly what it holds, of the budget and of the
// share: after each case the budget, the share and the senders are as before it. `other` holds
// room of another sender's where a case needs the budget full, `same` room of the sender's own
// where it needs the share full; `ended` is a context that has ended.
TEST(MessageBudget, EveryPermitGivesBackExactlyWhatItHolds) {
  using Permit = MessageBudget::Permit;
  struct Case {
    const char* name;
    size_t budget, share;
    std::function<cc::Task<void>(MessageBudget&, const cc::Context& ended)> run;
  };
  const std::vector<Case> cases = {
      {"a small message holds nothing", 4 * MiB, 2 * MiB,
       [](MessageBudget& b, const cc::Context&) -> cc::Task<void> {
         auto p = co_await b.EnterShare(MessageBudget::kUnit - 1, "s", cc::Background());
         EXPECT_TRUE(p.has_value());
         EXPECT_TRUE(co_await p->EnterBudget(cc::Background()));
         EXPECT_EQ(b.InUse(), 0u);
         EXPECT_EQ(b.ShareInUse("s"), 0u);
       }},
      {"the share alone, dropped", 4 * MiB, 2 * MiB,
       [](MessageBudget& b, const cc::Context&) -> cc::Task<void> {
         auto p = co_await b.EnterShare(MiB + 1, "s", cc::Background());
         EXPECT_TRUE(p.has_value());
         EXPECT_EQ(b.ShareInUse("s"), MiB + MessageBudget::kUnit);
         EXPECT_EQ(b.InUse(), 0u);
       }},
      {"share and budget, entered twice, released twice", 4 * MiB, 2 * MiB,
       [](MessageBudget& b, const cc::Context&) -> cc::Task<void> {
         auto p = co_await b.EnterShare(MiB, "s", cc::Background());
         EXPECT_TRUE(p.has_value());
         EXPECT_TRUE(co_await p->EnterBudget(cc::Background()));
         EXPECT_TRUE(co_await p->EnterBudget(cc::Background()));
         EXPECT_EQ(b.InUse(), MiB);
         EXPECT_EQ(b.ShareInUse("s"), MiB);
         p->Release();
         p->Release();
         EXPECT_EQ(b.InUse(), 0u);
       }},
      {"a message above the share takes the share in both", 4 * MiB, 2 * MiB,
       [](MessageBudget& b, const cc::Context&) -> cc::Task<void> {
         auto p = co_await b.Enter(3 * MiB, "s", cc::Background());
         EXPECT_TRUE(p.has_value());
         EXPECT_EQ(b.InUse(), 2 * MiB);
         EXPECT_EQ(b.ShareInUse("s"), 2 * MiB);
       }},
      {"the budget's wait ends: the share stays held until dropped", 4 * MiB, 4 * MiB,
       [](MessageBudget& b, const cc::Context& ended) -> cc::Task<void> {
         Permit other = *co_await b.Enter(3 * MiB, "other", cc::Background());
         auto p = co_await b.EnterShare(2 * MiB, "s", cc::Background());
         EXPECT_TRUE(p.has_value());
         EXPECT_FALSE(co_await p->EnterBudget(ended));
         EXPECT_EQ(b.InUse(), 3 * MiB);  // what it took of the free MiB is back
         EXPECT_EQ(b.ShareInUse("s"), 2 * MiB);
         other.Release();
         EXPECT_TRUE(co_await p->EnterBudget(cc::Background()));  // and it may try again
         EXPECT_EQ(b.InUse(), 2 * MiB);
       }},
      {"Enter's budget wait ends: nothing stays", 4 * MiB, 4 * MiB,
       [](MessageBudget& b, const cc::Context& ended) -> cc::Task<void> {
         Permit other = *co_await b.Enter(3 * MiB, "other", cc::Background());
         EXPECT_FALSE((co_await b.Enter(2 * MiB, "s", ended)).has_value());
         EXPECT_EQ(b.InUse(), 3 * MiB);
         EXPECT_EQ(b.ShareInUse("s"), 0u);
       }},
      {"the share's wait ends: what it took of the share is back", 4 * MiB, 2 * MiB,
       [](MessageBudget& b, const cc::Context& ended) -> cc::Task<void> {
         Permit same = *co_await b.EnterShare(MiB, "s", cc::Background());
         EXPECT_FALSE((co_await b.EnterShare(2 * MiB, "s", ended)).has_value());
         EXPECT_EQ(b.ShareInUse("s"), MiB);
         EXPECT_EQ(b.Senders(), 1u);
       }},
      {"a permit moved onto a held one gives the held one back", 4 * MiB, 4 * MiB,
       [](MessageBudget& b, const cc::Context&) -> cc::Task<void> {
         Permit held = *co_await b.Enter(MiB, "s", cc::Background());
         Permit next = *co_await b.EnterShare(2 * MiB, "t", cc::Background());
         held = std::move(next);
         EXPECT_EQ(b.InUse(), 0u);
         EXPECT_EQ(b.ShareInUse("s"), 0u);
         EXPECT_EQ(b.ShareInUse("t"), 2 * MiB);
         EXPECT_TRUE(co_await held.EnterBudget(cc::Background()));
         EXPECT_EQ(b.InUse(), 2 * MiB);
         Permit moved(std::move(held));
         EXPECT_EQ(b.InUse(), 2 * MiB);
       }},
  };
  auto [ended, cancel] = cc::WithCancel(cc::Background());
  cancel();
  for (const Case& c : cases) {
    MessageBudget b(c.budget, c.share);
    cc::RunSync(cc::ExecutorPool::Network().Executor(), c.run(b, ended));
    EXPECT_EQ(b.InUse(), 0u) << c.name;
    EXPECT_EQ(b.Senders(), 0u) << c.name;
    EXPECT_EQ(b.ShareInUse("s"), 0u) << c.name;
    // All of it is free again: a message of the whole budget's size gets its room (a unit kept
    // back by mistake would keep it waiting until this generous wait ends).
    auto [ctx, stop] = cc::WithTimeout(cc::Background(), 60s);
    auto all = cc::RunSync(cc::ExecutorPool::Network().Executor(), b.Enter(c.budget, "s", ctx));
    EXPECT_TRUE(all.has_value()) << c.name;
    all.reset();
    auto again = cc::RunSync(cc::ExecutorPool::Network().Executor(), b.Enter(c.budget, "other", ctx));
    EXPECT_TRUE(again.has_value()) << c.name;
    stop();
  }
}

}  // namespace
}  // namespace platform::net
