#include "engine/consensus/ticker.h"

#include <gtest/gtest.h>

#include "platform/concurrency/select.h"

namespace engine::consensus {
namespace {

using namespace std::chrono_literals;

TimeoutInfo TI(int64_t dur, int64_t h, int64_t r, uint8_t step) {
  TimeoutInfo t;
  t.Duration = dur;
  t.Height = h;
  t.Round = r;
  t.Step = RoundStepType(step);
  return t;
}

std::optional<TimeoutInfo> Next(DefaultTimeoutTicker& t, std::chrono::milliseconds within) {
  std::optional<TimeoutInfo> got;
  platform::concurrency::Select().Recv(t.Chan(), [&](TimeoutInfo ti) { got = ti; }).Timeout(within).Run();
  return got;
}

TEST(TimeoutTicker, Text) {
  EXPECT_EQ(TI(3'000'000'000, 5, 0, 3).String(), "3s ; 5/0 RoundStepPropose");
  EXPECT_EQ(TI(1'500'000'000, 1, 2, 5).String(), "1.5s ; 1/2 RoundStepPrevoteWait");
}

TEST(TimeoutTicker, LaterRequestsReplaceEarlierOnesAreDropped) {
  struct Case {
    std::string name;
    TimeoutInfo first;
    TimeoutInfo second;
    bool secondAccepted;
  };
  const int64_t longNs = 60'000'000'000;
  std::vector<Case> cases = {
      {"lower height dropped", TI(0, 5, 0, 3), TI(0, 4, 9, 8), false},
      {"same height lower round dropped", TI(0, 5, 2, 3), TI(0, 5, 1, 8), false},
      {"same step dropped", TI(0, 5, 2, 3), TI(0, 5, 2, 3), false},
      {"lower step dropped", TI(0, 5, 2, 5), TI(0, 5, 2, 3), false},
      {"later step accepted", TI(longNs, 5, 2, 3), TI(0, 5, 2, 5), true},
      {"later round accepted", TI(longNs, 5, 2, 5), TI(0, 5, 3, 1), true},
      {"later height accepted", TI(longNs, 5, 2, 5), TI(0, 6, 0, 1), true},
  };
  for (const auto& c : cases) {
    DefaultTimeoutTicker t;
    ASSERT_TRUE(t.Start());
    t.ScheduleTimeout(c.first);
    if (c.first.Duration == 0) {
      auto f = Next(t, 2000ms);
      ASSERT_TRUE(f) << c.name;
    }
    t.ScheduleTimeout(c.second);
    auto got = Next(t, c.secondAccepted ? 2000ms : 100ms);
    if (c.secondAccepted) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->Height, c.second.Height) << c.name;
      EXPECT_EQ(got->Round, c.second.Round) << c.name;
      EXPECT_EQ(got->Step, c.second.Step) << c.name;
    } else {
      EXPECT_FALSE(got) << c.name;
    }
    ASSERT_TRUE(t.Stop());
  }
}

TEST(TimeoutTicker, ZeroAndNegativeDurationsFireAtOnceAndFirstRequestIsAccepted) {
  DefaultTimeoutTicker t;
  ASSERT_TRUE(t.Start());
  t.ScheduleTimeout(TI(-5'000'000'000, 1, 0, 1));
  auto a = Next(t, 2000ms);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Height, 1);
  EXPECT_EQ(a->Duration, -5'000'000'000);
  ASSERT_TRUE(t.Stop());

  DefaultTimeoutTicker zero;
  ASSERT_TRUE(zero.Start());
  zero.ScheduleTimeout(TI(0, 0, 0, 0));  // height 0, round 0 against the all-zero start
  EXPECT_TRUE(Next(zero, 2000ms));
  ASSERT_TRUE(zero.Stop());
}

TEST(TimeoutTicker, StopWithPendingTimeoutEndsCleanly) {
  DefaultTimeoutTicker t;
  ASSERT_TRUE(t.Start());
  t.ScheduleTimeout(TI(3'600'000'000'000, 1, 0, 3));
  ASSERT_TRUE(t.Stop());
  EXPECT_FALSE(Next(t, 50ms));
}

}  // namespace
}  // namespace engine::consensus
