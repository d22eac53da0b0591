// The observed-address set with a hand-driven clock: activation by observer groups, the TTL
// edge, forgetting old groups at clean-up, per-local-address keys and the bounded queue.
#include "p2p/protocol/identify/obsaddr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/log/core.h"
#include "platform/log/formats.h"
#include "platform/log/sink.h"

namespace p2p::protocol::identify {
namespace {

namespace cc = platform::concurrency;
using namespace std::chrono_literals;
using multiaddr::Multiaddr;
using multiaddr::StringCast;

struct FakeClock {
  std::atomic<int64_t> ns{int64_t(1) << 40};
  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns.load()));
  }
  void advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

struct SetFixture {
  FakeClock clock;
  ObservedAddrSet set{cc::Background(), [this] { return clock.now(); }};
  size_t sent = 0;

  // Adds one report and waits until the worker applied it.
  void report(const std::string& observed, const std::string& local, const std::string& observer) {
    set.Add(StringCast(observed), StringCast(local), StringCast(observer));
    ++sent;
    for (int i = 0; i < 3000 && set.applied() < sent; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(set.applied(), sent);
  }
};

const std::string kObs = "/ip4/203.0.113.7/tcp/4001";
const std::string kLocal = "/ip4/0.0.0.0/tcp/4001";

std::vector<std::string> texts(const std::vector<Multiaddr>& v) {
  std::vector<std::string> out;
  for (auto& a : v) out.push_back(a.String());
  return out;
}

TEST(ObservedAddrSet, ActivatedByFourObserverGroups) {
  struct Case {
    std::string name;
    std::vector<std::string> observers;
    bool returned;
  };
  const Case cases[] = {
      {"three addresses", {"/ip4/1.1.1.1/tcp/1", "/ip4/2.2.2.2/tcp/1", "/ip4/3.3.3.3/tcp/1"}, false},
      {"four addresses", {"/ip4/1.1.1.1/tcp/1", "/ip4/2.2.2.2/tcp/1", "/ip4/3.3.3.3/tcp/1", "/ip4/4.4.4.4/udp/9/quic"}, true},
      {"one address, four ports",
       {"/ip4/1.1.1.1/tcp/1", "/ip4/1.1.1.1/tcp/2", "/ip4/1.1.1.1/udp/3/quic", "/ip4/1.1.1.1/tcp/4"},
       false},
      {"one group reporting twice and three others", {"/ip4/1.1.1.1/tcp/1", "/ip4/1.1.1.1/tcp/1", "/ip4/2.2.2.2/tcp/1", "/ip4/3.3.3.3/tcp/1"}, false},
  };
  for (const auto& c : cases) {
    SetFixture f;
    for (const auto& o : c.observers) f.report(kObs, kLocal, o);
    auto got = texts(f.set.Addrs());
    EXPECT_EQ(got, c.returned ? std::vector<std::string>{kObs} : std::vector<std::string>{}) << c.name;
    EXPECT_EQ(texts(f.set.AddrsFor(StringCast(kLocal))), got) << c.name;
  }
}

TEST(ObservedAddrSet, ValidForTheTtlAfterTheLastReport) {
  SetFixture f;
  for (int i = 1; i <= 4; ++i) f.report(kObs, kLocal, "/ip4/10.0.0." + std::to_string(i) + "/tcp/1");
  EXPECT_EQ(f.set.TTL(), std::chrono::nanoseconds(10min));
  f.clock.advance(10min);
  EXPECT_EQ(texts(f.set.Addrs()), std::vector<std::string>{kObs});
  f.clock.advance(1s);
  EXPECT_TRUE(f.set.Addrs().empty());
  // Cleaned up as well: a new report starts from one group.
  f.set.gc();
  f.report(kObs, kLocal, "/ip4/10.0.0.1/tcp/1");
  EXPECT_TRUE(f.set.Addrs().empty());
}

TEST(ObservedAddrSet, OldObserverGroupsCountUntilTheCleanUp) {
  SetFixture f;
  for (int i = 1; i <= 4; ++i) f.report(kObs, kLocal, "/ip4/10.0.0." + std::to_string(i) + "/tcp/1");
  f.clock.advance(35min);
  for (int i = 1; i <= 3; ++i) f.report(kObs, kLocal, "/ip4/10.0.0." + std::to_string(i) + "/tcp/1");
  f.clock.advance(6min);  // the fourth group is 41 minutes old
  EXPECT_EQ(texts(f.set.Addrs()), std::vector<std::string>{kObs});
  f.set.gc();
  EXPECT_TRUE(f.set.Addrs().empty());
  f.report(kObs, kLocal, "/ip4/10.0.0.9/tcp/1");
  EXPECT_EQ(texts(f.set.Addrs()), std::vector<std::string>{kObs});
}

TEST(ObservedAddrSet, KeyedByLocalAddress) {
  SetFixture f;
  const std::string other = "/ip4/0.0.0.0/udp/4001/quic";
  for (int i = 1; i <= 4; ++i) {
    f.report(kObs, kLocal, "/ip4/10.0.0." + std::to_string(i) + "/tcp/1");
    f.report(kObs, other, "/ip4/10.0.1." + std::to_string(i) + "/tcp/1");
  }
  EXPECT_EQ(texts(f.set.Addrs()), (std::vector<std::string>{kObs, kObs}));
  EXPECT_EQ(texts(f.set.AddrsFor(StringCast(kLocal))), std::vector<std::string>{kObs});
  EXPECT_EQ(texts(f.set.AddrsFor(StringCast(other))), std::vector<std::string>{kObs});
  EXPECT_TRUE(f.set.AddrsFor(StringCast("/ip4/127.0.0.1/tcp/1")).empty());
}

TEST(ObservedAddrSet, AFullQueueDropsTheReportWithoutWaiting) {
  auto sink = std::make_shared<platform::log::MemorySink>();
  platform::log::Core::Options lo;
  lo.outputs.push_back({sink,
                        std::make_shared<platform::log::KeyValueFormatter>(platform::log::KeyValueFormatter::Options{
                            .time_key = "", .level_key = "level", .message_key = "msg", .logger_key = "",
                            .time = nullptr}),
                        platform::log::Level::kTrace});
  platform::log::Logger log(std::make_shared<platform::log::Core>(std::move(lo)),
                            {.threshold = platform::log::Level::kTrace});
  auto [ctx, cancel] = cc::WithCancel(cc::Background());
  cancel();
  ObservedAddrSet set(ctx, nullptr, log);
  for (int i = 0; i < 3000 && !set.stopped(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(set.stopped());
  for (int i = 0; i < 17; ++i) set.Add(StringCast(kObs), StringCast(kLocal), StringCast("/ip4/1.1.1.1/tcp/1"));
  EXPECT_EQ(set.dropped(), 1u);
  EXPECT_EQ(set.applied(), 0u);
  const auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=debug"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("dropping address observation of " + kObs + "; buffer full"), std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace p2p::protocol::identify
