#include "engine/libs/service/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace engine::libs::service {
namespace {

class Counter : public BaseService {
 public:
  Counter() : BaseService(nullptr, "Counter") {}
  platform::Result<void> OnStart() override {
    ++starts;
    runningDuringStart = IsRunning();
    if (failStart) return platform::Err("boom");
    return {};
  }
  void OnStop() override {
    ++stops;
    runningDuringStop = IsRunning();
    quitFiredDuringStop = Quit().TryRecv().has_value();
  }
  platform::Result<void> OnReset() override {
    ++resets;
    return {};
  }
  std::atomic<int> starts{0}, stops{0}, resets{0};
  bool failStart = false;
  bool runningDuringStart = false, runningDuringStop = true, quitFiredDuringStop = true;
};

TEST(Service, StartStopTransitions) {
  Counter s;
  EXPECT_TRUE(s.Stop().error().Is(ErrNotStarted()));
  EXPECT_FALSE(s.IsRunning());
  ASSERT_TRUE(s.Start().has_value());
  EXPECT_TRUE(s.runningDuringStart);
  EXPECT_TRUE(s.IsRunning());
  EXPECT_TRUE(s.Start().error().Is(ErrAlreadyStarted()));
  EXPECT_EQ(s.starts, 1);
  ASSERT_TRUE(s.Stop().has_value());
  EXPECT_FALSE(s.runningDuringStop);
  EXPECT_FALSE(s.quitFiredDuringStop);  // the hook runs before the signal
  EXPECT_FALSE(s.Quit().Recv().ok);     // closed
  EXPECT_TRUE(s.Stop().error().Is(ErrAlreadyStopped()));
  EXPECT_TRUE(s.Start().error().Is(ErrAlreadyStarted()));
  EXPECT_EQ(s.stops, 1);
}

TEST(Service, ResetMakesItStartableAgain) {
  Counter s;
  auto running = s.Reset();
  EXPECT_EQ(running.error().Text(), "can't reset running Counter");
  ASSERT_TRUE(s.Start().has_value());
  EXPECT_EQ(s.Reset().error().Text(), "can't reset running Counter");
  EXPECT_TRUE(s.IsRunning());
  ASSERT_TRUE(s.Stop().has_value());
  auto oldQuit = s.Quit();
  ASSERT_TRUE(s.Reset().has_value());
  EXPECT_EQ(s.resets, 1);
  EXPECT_FALSE(s.Quit() == oldQuit);
  EXPECT_FALSE(s.Quit().TryRecv().has_value());
  ASSERT_TRUE(s.Start().has_value());
  EXPECT_EQ(s.starts, 2);
}

TEST(Service, DefaultResetIsAFault) {
  BaseService s(nullptr, "Plain");
  ASSERT_TRUE(s.Start().has_value());
  ASSERT_TRUE(s.Stop().has_value());
  EXPECT_THROW((void)s.Reset(), platform::Panic);
}

TEST(Service, FailedStartLeavesItNew) {
  Counter s;
  s.failStart = true;
  EXPECT_EQ(s.Start().error().Text(), "boom");
  EXPECT_FALSE(s.IsRunning());
  s.failStart = false;
  ASSERT_TRUE(s.Start().has_value());
  EXPECT_EQ(s.starts, 2);
}

TEST(Service, ConcurrentStartsAndStopsRunEachHookOnce) {
  Counter s;
  std::vector<std::thread> ts;
  std::atomic<int> okStarts{0}, okStops{0};
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { okStarts += s.Start().has_value(); });
  for (auto& t : ts) t.join();
  ts.clear();
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { okStops += s.Stop().has_value(); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(okStarts, 1);
  EXPECT_EQ(okStops, 1);
  EXPECT_EQ(s.starts, 1);
  EXPECT_EQ(s.stops, 1);
}

TEST(Service, WaitReturnsAfterStop) {
  Counter s;
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    s.Wait();
    done = true;
  });
  ASSERT_TRUE(s.Start().has_value());
  EXPECT_FALSE(done);
  ASSERT_TRUE(s.Stop().has_value());
  waiter.join();
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace engine::libs::service
