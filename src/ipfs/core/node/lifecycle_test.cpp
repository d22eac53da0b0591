#include <gtest/gtest.h>

#include <atomic>

#include "ipfs/core/node/lifecycle.h"

namespace ipfs::core::node {
namespace {

// Start in order, stop reversed; a failed start stops what started (newest first) and a later
// Stop releases the rest.
TEST(Lifecycle, OrderAndFailedStart) {
  std::vector<std::string> log;
  Lifecycle lc;
  auto hook = [&](std::string n, bool fail = false) {
    lc.Append(Hook{[&log, n, fail]() -> Result<void> {
                     log.push_back("start " + n);
                     if (fail) return platform::Err("boom " + n);
                     return {};
                   },
                   [&log, n]() -> Result<void> {
                     log.push_back("stop " + n);
                     return {};
                   }});
  };
  hook("a");
  hook("b");
  hook("c", true);
  hook("d");
  auto r = lc.Start();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "boom c");
  EXPECT_EQ(log, (std::vector<std::string>{"start a", "start b", "start c", "stop b", "stop a"}));
  log.clear();
  ASSERT_TRUE(lc.Stop().has_value());
  EXPECT_EQ(log, (std::vector<std::string>{"stop d", "stop c"}));
  log.clear();
  ASSERT_TRUE(lc.Stop().has_value());  // every stop hook runs once
  EXPECT_TRUE(log.empty());
}

TEST(Lifecycle, ContextsEndInReverseOrderAtStop) {
  Lifecycle lc;
  auto [root, cancelRoot] = platform::concurrency::WithCancel(platform::concurrency::Background());
  Context a = LifecycleCtx(root, lc);
  Context b = LifecycleCtx(root, lc);
  std::vector<std::string> order;
  lc.Append(Hook{nullptr, [&]() -> Result<void> {
                   order.push_back(b.Err() ? "b ended" : "b alive");
                   return {};
                 }});
  ASSERT_TRUE(lc.Start().has_value());
  EXPECT_FALSE(a.Err().has_value());
  ASSERT_TRUE(lc.Stop().has_value());
  EXPECT_EQ(order, std::vector<std::string>{"b alive"});  // the newest hook stops first
  EXPECT_TRUE(a.Err().has_value());
  EXPECT_TRUE(b.Err().has_value());
  cancelRoot();
}

TEST(Lifecycle, AppendedProcessRunsUnderTheBaseProcess) {
  Lifecycle lc;
  auto base = baseProcess(lc);
  lcProcess lp{&lc, base};
  std::atomic<bool> running{false}, ended{false};
  lp.Append("loop", [&](Context ctx) {
    running = true;
    ctx.Done().Recv();
    ended = true;
  });
  ASSERT_TRUE(lc.Start().has_value());
  for (int i = 0; i < 5000 && !running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(running);
  // Closing the base process closes the appended loop first.
  ASSERT_TRUE(base->Close().has_value());
  EXPECT_TRUE(ended);
  ASSERT_TRUE(lc.Stop().has_value());
}

TEST(Lifecycle, StopWithoutStartReportsTheAppendedProcess) {
  Lifecycle lc;
  auto base = baseProcess(lc);
  lcProcess lp{&lc, base};
  lp.Append("never", [](Context) {});
  auto r = lc.Stop();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "lcProcess: proc was nil");
  EXPECT_TRUE(base->Closing());
}

}  // namespace
}  // namespace ipfs::core::node
