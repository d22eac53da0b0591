#include "client/core/seed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace client::core {
namespace {

constexpr const char* kPeer = "QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC";
const std::string kNode = "a1b2c3d4e5f6a1b2c3d4e5f6a1b2c3d4e5f6a1b2";

std::string Seed() { return std::string(kPeer) + "|" + kNode + "@203.0.113.7:4001|26656"; }

TEST(SeedTest, DecodesTheSeedText) {
  auto a = DecodeSeed(Seed());
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->ipfs, std::string("/ip4/203.0.113.7/udp/4001/quic/p2p/") + kPeer);
  EXPECT_EQ(a->chain, kNode + "@203.0.113.7:26656");
  std::string bad[] = {
      "",
      "no bars",
      std::string(kPeer) + "|" + kNode + "@203.0.113.7:4001",            // no chain port
      std::string(kPeer) + "|" + kNode + "203.0.113.7:4001|26656",        // no "@"
      std::string(kPeer) + "|" + kNode + "@203.0.113:4001|26656",         // not an address
      std::string(kPeer) + "|" + kNode + "@203.0.113.7:99999|26656",      // port out of range
      std::string(kPeer) + "|" + kNode + "@203.0.113.7:4001|x",           // port not a number
      std::string("Qm/ip4/1.2.3.4") + "|" + kNode + "@203.0.113.7:4001|1",  // not a peer id
      std::string(kPeer) + "|node,other@1.2.3.4@203.0.113.7:4001|26656",  // not a node id
      Seed() + "|1",
  };
  for (const auto& s : bad) EXPECT_FALSE(DecodeSeed(s)) << s;
}

struct FakeNodes {
  std::mutex mu;
  size_t ipfsPeers = 0;
  int outbound = 0;
  bool bootstrapFails = false, switchFails = false;
  int peersAfterBootstrap = 0;  // peers that appear once the bootstrap list was replaced
  std::vector<std::string> calls;

  SeedHooks Hooks() {
    SeedHooks h;
    h.poll = std::chrono::milliseconds(1);
    h.checks = 60;
    h.ipfs_peer_count = [this]() -> platform::Result<size_t> {
      std::lock_guard l(mu);
      return ipfsPeers;
    };
    h.replace_bootstrap = [this](const std::string& addr) -> platform::Result<void> {
      std::lock_guard l(mu);
      calls.push_back("bootstrap " + addr);
      if (bootstrapFails) return platform::Err("api down");
      ipfsPeers = size_t(peersAfterBootstrap);
      return {};
    };
    h.switch_seeds = [this](const std::string& addr) -> platform::Result<void> {
      std::lock_guard l(mu);
      calls.push_back("seeds " + addr);
      if (switchFails) return platform::Err("seeds error");
      return {};
    };
    h.chain_outbound_peers = [this]() -> platform::Result<int> {
      std::lock_guard l(mu);
      return outbound;
    };
    return h;
  }
};

TEST(SeedTest, PushSeedTaskRecordsEachOutcome) {
  struct Case {
    const char* name;
    std::string seed;
    size_t peers;
    int peersAfterBootstrap, outbound;
    bool bootstrapFails, switchFails;
    int want;
    size_t calls;
  };
  Case cases[] = {
      {"connected with peers already", Seed(), 3, 0, 1, false, false, 1, 1},
      {"connected after bootstrap", Seed(), 0, 2, 2, false, false, 1, 2},
      {"bad seed", "garbage", 3, 0, 1, false, false, -1, 0},
      {"empty default seed", "", 3, 0, 1, false, false, -1, 0},
      {"bootstrap call fails", Seed(), 0, 2, 1, true, false, -1, 1},
      {"no IPFS peer appears", Seed(), 0, 0, 1, false, false, -1, 1},
      {"seed switch fails", Seed(), 1, 0, 1, false, true, -1, 1},
      {"no outbound chain peer", Seed(), 1, 0, 0, false, false, -1, 1},
  };
  for (const auto& c : cases) {
    FakeNodes n;
    n.ipfsPeers = c.peers;
    n.peersAfterBootstrap = c.peersAfterBootstrap;
    n.outbound = c.outbound;
    n.bootstrapFails = c.bootstrapFails;
    n.switchFails = c.switchFails;
    SeedConnector s(n.Hooks());
    EXPECT_EQ(s.ST().Status, 0) << c.name;
    s.PushSeedTask(c.seed);
    SeedTask st = s.ST();
    EXPECT_EQ(st.Status, c.want) << c.name;
    EXPECT_GT(st.StartTime, 0) << c.name;
    EXPECT_GE(st.EndTime, st.StartTime) << c.name;
    EXPECT_EQ(n.calls.size(), c.calls) << c.name;
  }
  FakeNodes n;
  SeedConnector s(n.Hooks());
  s.PushSeedTask(Seed());
  ASSERT_EQ(n.calls.size(), 1u);
  EXPECT_EQ(n.calls[0], std::string("bootstrap /ip4/203.0.113.7/udp/4001/quic/p2p/") + kPeer);
  EXPECT_EQ(s.DefaultSeed(), "");
}

TEST(SeedTest, TheRecordReadsWhileAnAttemptRuns) {
  FakeNodes n;
  n.ipfsPeers = 1;
  SeedHooks h = n.Hooks();
  h.poll = std::chrono::milliseconds(50);
  h.checks = 2400;  // 2 min of checks: room for a reader on a loaded machine; ends at the peer
  SeedConnector s(h);
  std::atomic<bool> done{false};
  std::thread t([&] {
    s.PushSeedTask(Seed());
    done = true;
  });
  bool sawConnecting = false;
  while (!done) {
    if (s.ST().Status == 2) sawConnecting = true;
    if (sawConnecting) {
      std::lock_guard l(n.mu);
      n.outbound = 1;
    }
  }
  t.join();
  EXPECT_TRUE(sawConnecting);
  EXPECT_EQ(s.ST().Status, 1);
  EXPECT_EQ(*LocalNodeInfo(), "");
}

// The owner of the thread that runs an attempt ends it through the attempt's context, wherever
// it waits; an attempt that could not be stopped would hold the owner's join for minutes.
TEST(SeedTest, AnEndedContextStopsTheAttemptWhereverItWaits) {
  struct Case {
    const char* name;
    size_t peers;       // IPFS peers before the attempt
    const char* calls;  // the last hook called when the attempt is stopped
    bool endFirst;      // the context has ended before the attempt starts
  };
  Case cases[] = {
      {"waiting for an IPFS peer", 0, "bootstrap ", false},
      {"waiting for an outbound chain peer", 1, "seeds ", false},
      {"ended before the start", 1, "", true},
  };
  for (const auto& c : cases) {
    FakeNodes n;
    n.ipfsPeers = c.peers;
    SeedHooks h = n.Hooks();
    h.poll = std::chrono::seconds(1);
    h.checks = 3600;  // an hour of checks: only the context can end these waits
    SeedConnector s(h);
    auto [ctx, cancel] = platform::concurrency::WithCancel(platform::concurrency::Background());
    if (c.endFirst) cancel();
    std::atomic<bool> done{false};
    std::thread t([&, ctx = ctx] {
      s.PushSeedTask(ctx, Seed());
      done = true;
    });
    if (!c.endFirst) {
      // Stop it once it waits where the case says.
      for (;;) {
        {
          std::lock_guard l(n.mu);
          if (!n.calls.empty() && n.calls.back().rfind(c.calls, 0) == 0) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_EQ(s.ST().Status, 2) << c.name;
      cancel();
    }
    t.join();
    EXPECT_TRUE(done) << c.name;
    SeedTask st = s.ST();
    EXPECT_EQ(st.Status, -1) << c.name;
    EXPECT_GE(st.EndTime, st.StartTime) << c.name;
    EXPECT_GT(st.EndTime, 0) << c.name;
    if (c.endFirst) {
      std::lock_guard l(n.mu);
      EXPECT_TRUE(n.calls.empty()) << c.name << ": the chain's seeds were switched after the end";
    }
  }
}

}  // namespace
}  // namespace client::core
