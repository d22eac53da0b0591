#include "engine/libs/events/events.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/libs/fail/fail.h"
#include "engine/libs/parallel/parallel.h"

namespace engine::libs {
namespace {

using namespace std::chrono_literals;

TEST(EventSwitch, FireRegisterAndRemove) {
  events::EventSwitch sw;
  sw.FireEvent("nobody", 1);  // nothing registered: nothing happens
  int a = 0, b = 0;
  ASSERT_TRUE(sw.AddListenerForEvent("l1", "A", [&](const events::EventData& d) { a += 100; }).has_value());
  ASSERT_TRUE(sw.AddListenerForEvent("l1", "A", [&](const events::EventData& d) { a += std::any_cast<int>(d); }).has_value());
  ASSERT_TRUE(sw.AddListenerForEvent("l2", "A", [&](const events::EventData&) { ++b; }).has_value());
  sw.FireEvent("A", 5);
  EXPECT_EQ(a, 5);  // the second callback replaced the first
  EXPECT_EQ(b, 1);
  EXPECT_EQ(sw.ListenerEvents("l1"), (std::vector<std::string>{"A", "A"}));
  sw.RemoveListener("l1");
  sw.FireEvent("A", 5);
  EXPECT_EQ(a, 5);
  EXPECT_EQ(b, 2);
  EXPECT_TRUE(sw.HasEventCell("A"));
  sw.RemoveListenerForEvent("A", "l2");
  EXPECT_FALSE(sw.HasEventCell("A"));  // the last listener took the cell with it
  sw.RemoveListener("never-registered");
  ASSERT_TRUE(sw.AddListenerForEvent("l3", "A", [&](const events::EventData&) { ++b; }).has_value());
  EXPECT_TRUE(sw.HasEventCell("A"));
  sw.FireEvent("A", 0);
  EXPECT_EQ(b, 3);
  EXPECT_EQ(events::ErrListenerWasRemoved("x").Text(), "listener #x was removed");
}

// One listener comes and goes on an event while another registers on it: a registration that
// reported success must be called by the next firing, even when the other listener's removal
// deleted the event's cell in between.
TEST(EventSwitch, RegistrationSurvivesAConcurrentCellRemoval) {
  events::EventSwitch sw;
  std::atomic<bool> done{false};
  std::thread churn([&] {
    while (!done) {
      (void)sw.AddListenerForEvent("churn", "E", [](const events::EventData&) {});
      sw.RemoveListener("churn");
    }
  });
  int lost = 0;
  for (int i = 0; i < 20000 && lost == 0; ++i) {
    bool called = false;
    ASSERT_TRUE(sw.AddListenerForEvent("steady", "E", [&](const events::EventData&) { called = true; }).has_value());
    sw.FireEvent("E", 0);
    if (!called) ++lost;
    sw.RemoveListener("steady");
  }
  done = true;
  churn.join();
  EXPECT_EQ(lost, 0);
}

TEST(EventSwitch, CallbacksMayChangeListenersWhileFiring) {
  events::EventSwitch sw;
  int calls = 0;
  ASSERT_TRUE(sw.AddListenerForEvent("self", "E", [&](const events::EventData&) {
                  ++calls;
                  sw.RemoveListener("self");
                  (void)sw.AddListenerForEvent("new", "E", [&](const events::EventData&) { calls += 10; });
                  sw.FireEvent("F", 0);
                }).has_value());
  sw.FireEvent("E", 0);
  EXPECT_EQ(calls, 1);  // the listener added during the firing was not called by it
  sw.FireEvent("E", 0);
  EXPECT_EQ(calls, 11);
}

TEST(Parallel, ResultsErrorsAndPanics) {
  auto [empty, okEmpty] = parallel::Parallel({});
  EXPECT_TRUE(okEmpty);
  EXPECT_TRUE(empty.Channels().empty());

  auto [set, ok] = parallel::Parallel({
      [](int i) { return parallel::TaskOutcome{i * 10, false, std::nullopt}; },
      [](int) { return parallel::TaskOutcome{{}, false, platform::Error("bad")}; },
      [](int) -> parallel::TaskOutcome { throw platform::Panic("boom"); },
  });
  EXPECT_FALSE(ok);
  auto [r0, ok0] = set.LatestResult(0);
  EXPECT_TRUE(ok0);
  EXPECT_EQ(std::any_cast<int>(r0.Value), 0);
  EXPECT_EQ(set.FirstError()->Text(), "bad");
  EXPECT_EQ(set.LatestResult(2).first.Error->Text(), "panic in task boom");
  EXPECT_EQ(std::any_cast<int>(set.FirstValue()), 0);
  EXPECT_FALSE(set.LatestResult(3).second);

  auto [good, okGood] = parallel::Parallel({[](int i) { return parallel::TaskOutcome{i, false, std::nullopt}; },
                                            [](int i) { return parallel::TaskOutcome{i, false, std::nullopt}; }});
  EXPECT_TRUE(okGood);
  EXPECT_FALSE(good.FirstError().has_value());
}

TEST(Parallel, AbortReturnsEarlyAndWaitCollectsTheRest) {
  std::atomic<bool> release{false};
  auto [set, ok] = parallel::Parallel({
      [](int) { return parallel::TaskOutcome{std::string("first"), true, std::nullopt}; },
      [&](int) {
        while (!release) std::this_thread::sleep_for(1ms);
        return parallel::TaskOutcome{std::string("late"), false, std::nullopt};
      },
  });
  EXPECT_FALSE(ok);
  EXPECT_TRUE(set.LatestResult(0).second);
  EXPECT_FALSE(set.LatestResult(1).second);
  release = true;
  set.Wait();
  EXPECT_EQ(std::any_cast<std::string>(set.LatestResult(1).first.Value), "late");
}

TEST(FailPoints, IndexFromTheEnvironment) {
  ::unsetenv("FAIL_TEST_INDEX");
  for (int i = 0; i < 5; ++i) fail::Fail();
  ::setenv("FAIL_TEST_INDEX", "two", 1);
  for (int i = 0; i < 5; ++i) fail::Fail();
  ::setenv("FAIL_TEST_INDEX", "-1", 1);
  fail::Fail();
  // None of those moved the counter: the third crossing is index 2.
  ::setenv("FAIL_TEST_INDEX", "2", 1);
  EXPECT_EXIT(
      {
        ::dup2(2, 1);  // the line goes to standard output; let the check see it
        fail::Fail();
        fail::Fail();
        std::fprintf(stderr, "survived two\n");
        fail::Fail();
        std::fprintf(stderr, "survived three\n");
      },
      testing::ExitedWithCode(1), "survived two\n\\*\\*\\* fail-test 2 \\*\\*\\*");
  ::unsetenv("FAIL_TEST_INDEX");
}

}  // namespace
}  // namespace engine::libs
