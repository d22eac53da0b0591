#include <gtest/gtest.h>

#include <filesystem>

#include "engine/rpc/core/route_table.h"
#include "engine/rpc/core/routes.h"
#include "platform/testing/temp_dir.h"

namespace engine::rpc::core {
namespace {

const char* const kUnsafeRoutes[] = {"dial_seeds",          "dial_peers",
                                     "unsafe_flush_mempool", "unsafe_start_cpu_profiler",
                                     "unsafe_stop_cpu_profiler", "unsafe_write_heap_profile"};

TEST(RPCUnsafeRoutes, MountedOnlyOnRequest) {
  auto env = std::make_shared<Environment>();
  auto m = Routes(env);
  size_t safe = m.size();
  for (const char* r : kUnsafeRoutes) EXPECT_FALSE(m.contains(r)) << r;
  AddUnsafeRoutes(m, env);
  EXPECT_EQ(m.size(), safe + std::size(kUnsafeRoutes));
  for (const char* r : kUnsafeRoutes) EXPECT_TRUE(m.contains(r)) << r;
  EXPECT_EQ(m["dial_peers"].ArgNames(), (std::vector<std::string>{"peers", "persistent"}));
}

// Records what the routes ask of the switch; addresses starting with "bad" are refused.
class FakeSwitch final : public PeerSwitch {
 public:
  std::vector<std::string> log;
  platform::Result<void> AddPersistentPeers(const std::vector<std::string>& addrs) override {
    return record("persistent", addrs);
  }
  platform::Result<void> DialPeersAsync(const std::vector<std::string>& addrs) override {
    return record("dial", addrs);
  }
  const p2p::IPeerSet& Peers() const override { return peers_; }

 private:
  platform::Result<void> record(const std::string& what, const std::vector<std::string>& addrs) {
    for (const auto& a : addrs) {
      if (a.starts_with("bad")) return platform::Err("bad address " + a);
    }
    for (const auto& a : addrs) log.push_back(what + " " + a);
    return {};
  }
  p2p::PeerSet peers_;
};

TEST(RPCUnsafeRoutes, Dialing) {
  struct Case {
    std::string name;
    bool seeds;  // dial_seeds, else dial_peers
    std::vector<std::string> addrs;
    bool persistent;
    std::string error;  // empty: success
    std::vector<std::string> log;
  } cases[] = {
      {"no seeds", true, {}, false, "no seeds provided", {}},
      {"no peers", false, {}, true, "no peers provided", {}},
      {"seeds", true, {"id@1.2.3.4:26656"}, false, "", {"dial id@1.2.3.4:26656"}},
      {"persistent peers recorded before dialing",
       false,
       {"a@1.2.3.4:1", "b@1.2.3.5:2"},
       true,
       "",
       {"persistent a@1.2.3.4:1", "persistent b@1.2.3.5:2", "dial a@1.2.3.4:1", "dial b@1.2.3.5:2"}},
      {"one bad persistent address dials nothing", false, {"a@1.2.3.4:1", "bad"}, true, "bad address bad", {}},
      {"plain peers", false, {"a@1.2.3.4:1"}, false, "", {"dial a@1.2.3.4:1"}},
  };
  for (const auto& c : cases) {
    Environment env;
    auto sw = std::make_shared<FakeSwitch>();
    env.P2PPeers = sw;
    std::string err, log;
    if (c.seeds) {
      auto r = UnsafeDialSeeds(env, CallContext{}, c.addrs);
      if (!r) err = r.error().Text();
      else log = r->Log;
    } else {
      auto r = UnsafeDialPeers(env, CallContext{}, c.addrs, c.persistent);
      if (!r) err = r.error().Text();
      else log = r->Log;
    }
    EXPECT_EQ(err, c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(log, c.seeds ? "Dialing seeds in progress. See /net_info for details"
                             : "Dialing peers in progress. See /net_info for details")
          << c.name;
    }
    EXPECT_EQ(sw->log, c.log) << c.name;
  }
}

TEST(RPCUnsafeRoutes, ProfilesStayInTheDataFolder) {
  platform::testing::TempDir dir;
  Environment env;
  env.DataDir = (dir.path / "data").string();
  std::filesystem::create_directories(env.DataDir);
  for (std::string name : {"", ".", "..", "../escape.prof", "sub/cpu.prof", "/tmp/cpu.prof", "a..b"}) {
    auto r = UnsafeStartCPUProfiler(env, CallContext{}, name);
    ASSERT_FALSE(r) << name;
    EXPECT_NE(r.error().Text().find("invalid profile file name"), std::string::npos) << name;
    auto h = UnsafeWriteHeapProfile(env, CallContext{}, name);
    ASSERT_FALSE(h) << name;
    EXPECT_NE(h.error().Text().find("invalid profile file name"), std::string::npos) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path / "escape.prof"));
  // Without a data folder nothing is written anywhere.
  Environment none;
  EXPECT_FALSE(UnsafeStartCPUProfiler(none, CallContext{}, "cpu.prof"));
}

TEST(RPCUnsafeRoutes, CPUProfileStartsOnceAndStops) {
  platform::testing::TempDir dir;
  Environment env;
  env.DataDir = dir.path.string();
  auto stopFirst = UnsafeStopCPUProfiler(env, CallContext{});
  ASSERT_FALSE(stopFirst);
  EXPECT_EQ(stopFirst.error().Text(), "invalid argument");

  ASSERT_TRUE(UnsafeStartCPUProfiler(env, CallContext{}, "cpu.prof"));
  auto again = UnsafeStartCPUProfiler(env, CallContext{}, "other.prof");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "cpu profiling already in use");
  // Some work for the sampler; the profile has its header whatever it caught.
  volatile uint64_t x = 0;
  for (int i = 0; i < 2000000; ++i) x = x * 31 + static_cast<uint64_t>(i);
  ASSERT_TRUE(UnsafeStopCPUProfiler(env, CallContext{}));
  EXPECT_GT(std::filesystem::file_size(dir.path / "cpu.prof"), 0u);
  EXPECT_FALSE(UnsafeStopCPUProfiler(env, CallContext{}));
}

TEST(RPCUnsafeRoutes, HeapProfileNeedsTheHeapProfiler) {
  // Tests run on the system allocator, where gperftools' heap profiler is absent.
  platform::testing::TempDir dir;
  Environment env;
  env.DataDir = dir.path.string();
  auto r = UnsafeWriteHeapProfile(env, CallContext{}, "heap.prof");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("heap profiler is not running"), std::string::npos);
}

}  // namespace
}  // namespace engine::rpc::core
