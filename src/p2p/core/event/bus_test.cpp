// The event bus: typed delivery in order to every subscription of the type, the stateful
// emitter's last event, a full buffer holding up its emitter, and closing under a waiting
// emitter.
#include "p2p/core/event/bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>

#include "platform/concurrency/executor.h"
#include "platform/concurrency/thread.h"

namespace p2p::core::event {
namespace {

using namespace std::chrono_literals;

struct ProtocolsUpdated {
  std::vector<std::string> added;
};
struct Other {
  int n = 0;
};

TEST(EventBus, DeliversEachTypeToItsSubscriptionsInOrder) {
  Bus bus;
  auto a = bus.Subscribe<ProtocolsUpdated>(4);
  auto b = bus.Subscribe<ProtocolsUpdated>(4);
  auto other = bus.Subscribe<Other>(4);
  auto em = bus.Emitter<ProtocolsUpdated>();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(em->Emit({{"/p/" + std::to_string(i)}}));
  for (auto* s : {a.get(), b.get()}) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(s->Out().Recv().value.added.at(0), "/p/" + std::to_string(i));
  }
  EXPECT_FALSE(other->Out().TryRecv().has_value());
  // The awaitable form delivers the same way.
  ASSERT_TRUE(cc::BlockOn(em->AsyncEmit({{"/q"}})));
  EXPECT_EQ(a->Out().Recv().value.added.at(0), "/q");
  // A closed emitter refuses; a closed subscription's queue ends after what it held.
  em->Close();
  EXPECT_FALSE(em->Emit({{"/late"}}));
  b->Close();
  EXPECT_EQ(b->Out().Recv().value.added.at(0), "/q");
  EXPECT_FALSE(b->Out().Recv().ok);
}

TEST(EventBus, StatefulEmitterHandsItsLastEventToNewSubscriptions) {
  Bus bus;
  auto em = bus.Emitter<Other>(/*stateful=*/true);
  ASSERT_TRUE(em->Emit({1}));
  ASSERT_TRUE(em->Emit({2}));
  auto late = bus.Subscribe<Other>(2);
  EXPECT_EQ(late->Out().Recv().value.n, 2);
  ASSERT_TRUE(em->Emit({3}));
  EXPECT_EQ(late->Out().Recv().value.n, 3);
  // A plain emitter keeps nothing for later subscriptions.
  auto plain = bus.Emitter<ProtocolsUpdated>();
  ASSERT_TRUE(plain->Emit({{"/x"}}));
  auto none = bus.Subscribe<ProtocolsUpdated>(2);
  EXPECT_FALSE(none->Out().TryRecv().has_value());
}

TEST(EventBus, FullBufferHoldsItsEmitterUntilReadOrClosed) {
  Bus bus;
  auto slow = bus.Subscribe<Other>(1);
  auto em = bus.Emitter<Other>();
  ASSERT_TRUE(em->Emit({1}));  // fills the buffer
  std::atomic<bool> emitted{false};
  cc::Thread t("emit", [&] {
    (void)em->Emit({2});
    emitted = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(emitted.load());
  EXPECT_EQ(slow->Out().Recv().value.n, 1);
  for (int i = 0; i < 1000 && !emitted; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(emitted.load());
  EXPECT_EQ(slow->Out().Recv().value.n, 2);

  // Closing the subscription frees an emitter waiting on it.
  ASSERT_TRUE(em->Emit({3}));
  std::atomic<bool> freed{false};
  cc::Thread t2("emit", [&] {
    (void)em->Emit({4});
    freed = true;
  });
  std::this_thread::sleep_for(20ms);
  slow->Close();
  t2.Join();
  EXPECT_TRUE(freed.load());
  EXPECT_EQ(slow->Out().Recv().value.n, 3);
  EXPECT_FALSE(slow->Out().Recv().ok);
  t.Join();
}

TEST(EventBus, CloseOnAPoolThreadDoesNotWaitForAnEmitterOfThatThread) {
  // One thread: the emitter coroutine waiting on the full queue can only resume on the very
  // thread that runs Close, so a Close that waited for the emitter would never return.
  cc::ExecutorPool pool("bus-close", 1);
  Bus bus;
  auto sub = bus.Subscribe<Other>(1);
  auto em = bus.Emitter<Other>();
  ASSERT_TRUE(em->Emit({1}));  // fills the buffer
  auto emitted = cc::Chan<bool>::Make(1);
  auto closed = cc::Chan<cc::Empty>::Make(1);
  cc::Spawn(pool.Executor(), [](std::shared_ptr<event::Emitter<Other>> em, cc::Chan<bool> done) -> cc::Task<void> {
    auto r = co_await em->AsyncEmit({2});
    done.TrySend(bool(r));
  }(em, emitted));
  // The pool's one thread runs its work in order: the emitter reaches its wait on the full
  // queue before the Close posted after it starts.
  boost::asio::post(pool.Executor(), [sub, closed] {
    sub->Close();
    closed.TrySend(cc::Empty{});
  });
  bool closeReturned = false, emitReturned = false;
  cc::Select().Recv(closed, [&](cc::Empty, bool) { closeReturned = true; }).Timeout(60s).Run();
  ASSERT_TRUE(closeReturned) << "Close deadlocked on the pool thread";
  cc::Select().Recv(emitted, [&](bool ok, bool) { emitReturned = ok; }).Timeout(60s).Run();
  EXPECT_TRUE(emitReturned);
  // The queue holds what it had and then ends.
  EXPECT_EQ(sub->Out().Recv().value.n, 1);
  EXPECT_FALSE(sub->Out().Recv().ok);
}

}  // namespace
}  // namespace p2p::core::event
