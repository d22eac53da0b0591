#include "quic/internal/utils/timer.h"

#include <gtest/gtest.h>

#include "platform/concurrency/select.h"

namespace quic::utils {
namespace {

using namespace std::chrono_literals;

Time now() { return std::chrono::steady_clock::now(); }

// Waits for a firing, giving up after a limit far above any deadline the tests set.
bool FiresWithin(const Timer& t, std::chrono::seconds limit) {
  bool got = false;
  platform::concurrency::Select()
      .Recv(t.Chan(), [&](platform::concurrency::WallTime, bool ok) { got = ok; })
      .Timeout(limit)
      .Run();
  return got;
}

TEST(Timer, ResetRules) {
  Timer t;
  EXPECT_FALSE(t.Chan().TryRecv().has_value());
  // A deadline in the past fires at once.
  Time past = now() - 1ms;
  t.Reset(past);
  ASSERT_TRUE(t.Chan().Recv().ok);
  t.SetRead();
  // The same (past) deadline after SetRead re-arms it and it fires again.
  t.Reset(past);
  ASSERT_TRUE(t.Chan().Recv().ok);
  t.SetRead();

  // A firing that nobody took is removed by a reset to the zero time: nothing arrives later,
  // not even once a timer armed after it has fired.
  Timer u;
  u.Reset(now() - 1ms);
  u.Reset(Time{});
  Timer later;
  later.Reset(now() + 20ms);
  ASSERT_TRUE(later.Chan().Recv().ok);
  EXPECT_FALSE(u.Chan().TryRecv().has_value());

  // Two resets to the same future deadline while armed: the second does nothing.
  Timer w;
  Time deadline = now() + 1h;
  w.Reset(deadline);
  w.Reset(deadline);
  EXPECT_EQ(w.Deadline(), deadline);
  EXPECT_FALSE(w.Chan().TryRecv().has_value());
}

// A deadline moved later keeps the earlier firing (the owner re-checks its times when woken);
// one moved earlier fires at the earlier time, and after a firing the timer is armed for the
// deadline asked last.
TEST(Timer, LaterDeadlinesKeepTheEarlierFiring) {
  Timer t;
  t.Reset(now() + 1h);
  t.Reset(now() - 1ms);
  ASSERT_TRUE(FiresWithin(t, 30s)) << "a deadline moved earlier did not fire";
  t.SetRead();

  Timer u;
  u.Reset(now() + 10ms);
  Time far = now() + 1h;
  u.Reset(far);
  EXPECT_EQ(u.Deadline(), far);
  ASSERT_TRUE(FiresWithin(u, 30s)) << "the earlier firing was lost";
  u.SetRead();
  u.Reset(far);
  EXPECT_EQ(u.Deadline(), far);
  // Armed for the hour now: a near timer fires well before it, and u stays quiet.
  Timer near;
  near.Reset(now() + 20ms);
  ASSERT_TRUE(near.Chan().Recv().ok);
  EXPECT_FALSE(u.Chan().TryRecv().has_value());
  // A zero deadline still removes an armed firing.
  u.Reset(now() + 5ms);
  u.Reset(Time{});
  Timer after;
  after.Reset(now() + 20ms);
  ASSERT_TRUE(after.Chan().Recv().ok);
  EXPECT_FALSE(u.Chan().TryRecv().has_value());
}

}  // namespace
}  // namespace quic::utils
