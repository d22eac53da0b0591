#include "engine/libs/flowrate/flowrate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/libs/timer/throttle_timer.h"
#include "platform/concurrency/select.h"

namespace engine::libs {
namespace {

using namespace std::chrono_literals;
using flowrate::Monitor;
using platform::concurrency::Select;

TEST(FlowRate, ConstructionDefaultsAndClock) {
  struct Case {
    std::chrono::nanoseconds sample, window, wantSample;
    double wantWindow;
  };
  for (auto c : {Case{0ns, 0ns, 100ms, 1.0}, Case{15ms, 2s, 20ms, 2.0}, Case{5ms, -1s, 100ms, 1.0},
                 Case{1s, 40s, 1s, 40.0}}) {
    Monitor m(c.sample, c.window);
    EXPECT_EQ(m.SampleRate(), c.wantSample);
    EXPECT_EQ(m.Window(), c.wantWindow);
  }
  EXPECT_EQ(flowrate::ClockRound(9ms), 0ms);
  EXPECT_EQ(flowrate::ClockRound(10ms), 20ms);
  EXPECT_EQ(flowrate::Clock() % 20ms, 0ms);
  Monitor fresh(0ns, 0ns);
  auto s = fresh.GetStatus();
  EXPECT_EQ(s.Duration, 0ns);
  EXPECT_EQ(s.CurRate, 0);
  EXPECT_EQ(s.AvgRate, 0);
  EXPECT_EQ(s.InstRate, 0);
  EXPECT_TRUE(s.Active);
}

TEST(FlowRate, PercentAndRounding) {
  EXPECT_EQ(flowrate::Percent{12345}.String(), "12.345%");
  EXPECT_EQ(flowrate::Percent{5}.String(), "0.005%");
  EXPECT_EQ(flowrate::Percent{100000}.String(), "100.000%");
  EXPECT_DOUBLE_EQ(flowrate::Percent{12345}.Float(), 12.345);
  EXPECT_EQ(flowrate::Round(2.5), 3);
  EXPECT_EQ(flowrate::Round(2.49), 2);
  EXPECT_EQ(flowrate::PercentOf(1, 2).value, 50000u);
  EXPECT_EQ(flowrate::PercentOf(-1, 2).value, 0u);
  EXPECT_EQ(flowrate::PercentOf(1, 0).value, 0u);
  EXPECT_EQ(flowrate::PercentOf(1e12, 1).value, 4294967295u);
  Monitor m(0ns, 0ns);
  m.SetTransferSize(-5);
  EXPECT_EQ(m.GetStatus().Progress.value, 0u);
  EXPECT_EQ(m.GetStatus().BytesRem, 0);
}

TEST(FlowRate, LimitPerSample) {
  Monitor m(100ms, 1s);
  EXPECT_EQ(m.Limit(0, 1000, false), 0);
  EXPECT_EQ(m.Limit(500, 0, false), 500);
  // Start at the beginning of a fresh sample so the sample does not close under us.
  m.Update(0);
  EXPECT_EQ(m.Limit(500, 1000, false), 100);
  m.Update(100);
  // 0 unless the sample closed in between, which allows 100 again.
  auto used = m.Limit(500, 1000, false);
  EXPECT_TRUE(used == 0 || used == 100) << used;
  // Blocking waits for the next sample, which allows 100 bytes again.
  m.Update(1000);
  EXPECT_EQ(m.Limit(500, 1000, true), 100);
  EXPECT_EQ(m.Limit(50, 1000, false), 50);
}

TEST(FlowRate, DoneFreezesTheMonitor) {
  Monitor m(20ms, 1s);
  m.SetTransferSize(1000);
  m.Update(300);
  std::this_thread::sleep_for(45ms);
  m.Update(200);
  auto s = m.GetStatus();
  EXPECT_GT(s.Samples, 0);
  EXPECT_GT(s.PeakRate, 0);
  int64_t total = m.Done();
  EXPECT_EQ(total, 500);
  EXPECT_EQ(m.Limit(500, 1000, true), 500);
  m.Update(100);
  auto done = m.GetStatus();
  EXPECT_EQ(done.Bytes, 500);
  EXPECT_FALSE(done.Active);
  EXPECT_EQ(done.Idle, 0ns);
  EXPECT_EQ(done.CurRate, 0);
  EXPECT_EQ(done.Progress.value, 50000u);
  auto [n, err] = m.IO(7, std::string("e"));
  EXPECT_EQ(n, 7);
  EXPECT_EQ(err, "e");
}

bool Receive(const timer::ThrottleTimer& t, std::chrono::milliseconds within) {
  bool got = false;
  Select().Recv(t.Ch, [&] { got = true; }).Timeout(within).Run();
  return got;
}

TEST(ThrottleTimer, BurstDeliversOnce) {
  timer::ThrottleTimer t("flush", 30ms);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) t.Set();
  ASSERT_TRUE(Receive(t, 2000ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_FALSE(Receive(t, 90ms));
  t.Set();
  EXPECT_TRUE(Receive(t, 2000ms));
}

TEST(ThrottleTimer, RetriesUntilReceivedAndStops) {
  timer::ThrottleTimer t("flush", 10ms);
  t.Set();
  std::this_thread::sleep_for(50ms);  // nobody receives: it keeps retrying
  EXPECT_TRUE(Receive(t, 2000ms));
  t.Set();
  t.Unset();
  EXPECT_FALSE(Receive(t, 50ms));
  t.Set();
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(Receive(t, 30ms));
  EXPECT_FALSE(t.Stop());
  EXPECT_FALSE(timer::Stop(nullptr));
}

}  // namespace
}  // namespace engine::libs
