#include "ipfs/bitswap/notifications/notifications.h"

#include <gtest/gtest.h>

#include <thread>
#include <unordered_set>

#include "ipfs/bitswap/getter/getter.h"
#include "platform/concurrency/executor.h"

namespace ipfs::bitswap::notifications {
namespace {

using namespace std::chrono_literals;
using platform::Result;

Block B(std::string_view s) { return Block(platform::ToBytes(s)); }

// Everything the stream yields until it closes (failing on a stream that stays open).
std::vector<Cid> Drain(const cc::Chan<Block>& ch, std::chrono::milliseconds limit = 20s) {
  std::vector<Cid> out;
  for (;;) {
    bool closed = false, timeout = false;
    cc::Select sel;
    sel.Recv(ch, [&](Block b, bool ok) {
         if (ok) out.push_back(b.Cid());
         closed = !ok;
       })
        .Timeout(limit, [&] { timeout = true; });
    sel.Run();
    if (timeout) {
      ADD_FAILURE() << "stream still open";
      return out;
    }
    if (closed) return out;
  }
}

TEST(Notifications, EachSubscriberGetsEachBlockOnce) {
  auto ps = New();
  EXPECT_TRUE(Drain(ps->Subscribe(cc::Background(), {})).empty());

  auto one = ps->Subscribe(cc::Background(), {B("a").Cid(), B("b").Cid()});
  auto two = ps->Subscribe(cc::Background(), {B("a").Cid(), B("a").Cid()});
  ps->Publish(B("a"));
  ps->Publish(B("a"));
  ps->Publish(B("b"));
  EXPECT_EQ(Drain(one), (std::vector<Cid>{B("a").Cid(), B("b").Cid()}));
  EXPECT_EQ(Drain(two), (std::vector<Cid>{B("a").Cid()}));
}

TEST(Notifications, ContextEndAndShutdownCloseStreams) {
  auto ps = New();
  auto [ctx, cancel] = cc::WithCancel(cc::Background());
  auto early = ps->Subscribe(ctx, {B("x").Cid()});
  cancel();
  EXPECT_TRUE(Drain(early).empty());
  // The ended subscription no longer holds the hub up.
  ps->Publish(B("x"));

  auto waiting = ps->Subscribe(cc::Background(), {B("y").Cid()});
  ps->Shutdown();
  EXPECT_TRUE(Drain(waiting).empty());
  EXPECT_TRUE(Drain(ps->Subscribe(cc::Background(), {B("y").Cid()})).empty());
  ps->Publish(B("y"));
  ps->Shutdown();
}

// Publishers on many threads against subscriptions that wait, end by their context or stay
// open until the point shuts down: every stream gets each of its blocks at most once, the
// complete ones all of them, and every stream closes.
TEST(Notifications, ConcurrentPublishesReachEachStreamOnce) {
  constexpr int kBlocks = 400;
  constexpr int kPublishers = 8;
  std::vector<Block> blocks;
  for (int i = 0; i < kBlocks; ++i) blocks.push_back(B("block " + std::to_string(i)));
  struct Case {
    const char* name;
    int first, count;  // the subscription's keys: blocks [first, first + count)
    bool cancelled;    // its context ends while the blocks are published
    bool complete;     // every key comes before the shutdown
  } cases[] = {
      {"all the blocks", 0, kBlocks, false, true},
      {"a middle range", 100, 200, false, true},
      {"one block", 7, 1, false, true},
      {"ended while publishing", 0, kBlocks, true, false},
      {"a key nobody publishes", kBlocks - 1, 2, false, false},
  };
  auto ps = New();
  std::vector<cc::Chan<Block>> streams;
  std::vector<cc::CancelFunc> cancels;
  for (const auto& c : cases) {
    auto [ctx, cancel] = cc::WithCancel(cc::Background());
    std::vector<Cid> keys;
    for (int i = c.first; i < c.first + c.count; ++i) {
      keys.push_back(i < kBlocks ? blocks[i].Cid() : B("never published").Cid());
    }
    streams.push_back(ps->Subscribe(ctx, keys));
    cancels.push_back(cancel);
  }
  std::vector<std::thread> publishers;
  for (int t = 0; t < kPublishers; ++t) {
    // Every publisher sends every block: each stream must still see each once.
    publishers.emplace_back([&, t] {
      for (int i = 0; i < kBlocks; ++i) {
        ps->Publish(blocks[(i + t * 50) % kBlocks]);
        if (t == 0 && i == kBlocks / 2) {
          for (size_t k = 0; k < std::size(cases); ++k) {
            if (cases[k].cancelled) cancels[k]();
          }
        }
      }
    });
  }
  for (auto& th : publishers) th.join();
  std::vector<std::vector<Cid>> got(std::size(cases));
  for (size_t k = 0; k < std::size(cases); ++k) {
    if (cases[k].complete) got[k] = Drain(streams[k]);
  }
  ps->Shutdown();
  for (size_t k = 0; k < std::size(cases); ++k) {
    const auto& c = cases[k];
    SCOPED_TRACE(c.name);
    if (!c.complete) got[k] = Drain(streams[k]);
    std::unordered_set<Cid> seen(got[k].begin(), got[k].end());
    EXPECT_EQ(seen.size(), got[k].size()) << "a block came twice";
    for (const Cid& cid : got[k]) {
      bool asked = false;
      for (int i = c.first; i < std::min(c.first + c.count, kBlocks); ++i) asked = asked || blocks[i].Cid() == cid;
      EXPECT_TRUE(asked) << "a block it did not ask for";
    }
    if (c.complete) { EXPECT_EQ(got[k].size(), static_cast<size_t>(c.count)); }
    if (!c.cancelled && !c.complete) { EXPECT_EQ(got[k].size(), static_cast<size_t>(kBlocks - c.first)); }
  }
  for (auto& cancel : cancels) cancel();
}

TEST(Getter, SyncGetBlock) {
  bool called = false;
  getter::GetBlocksFunc none = [&](const cc::Context&, const std::vector<Cid>&) -> Result<cc::Chan<Block>> {
    called = true;
    return std::unexpected(platform::Error("unused"));
  };
  auto undefined = getter::SyncGetBlock(cc::Background(), Cid(), none);
  ASSERT_FALSE(undefined.has_value());
  EXPECT_EQ(undefined.error().Text(), "blockstore: block not found");
  EXPECT_FALSE(called);

  auto fails = getter::SyncGetBlock(cc::Background(), B("a").Cid(), none);
  ASSERT_FALSE(fails.has_value());
  EXPECT_EQ(fails.error().Text(), "unused");

  getter::GetBlocksFunc closes = [](const cc::Context&, const std::vector<Cid>&) -> Result<cc::Chan<Block>> {
    auto ch = cc::Chan<Block>::Make(1);
    ch.Close();
    return ch;
  };
  auto closed = getter::SyncGetBlock(cc::Background(), B("a").Cid(), closes);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Text(), "promise channel was closed");

  getter::GetBlocksFunc gives = [](const cc::Context&, const std::vector<Cid>& keys) -> Result<cc::Chan<Block>> {
    auto ch = cc::Chan<Block>::Make(1);
    ch.Send(B("a"));
    EXPECT_EQ(keys, std::vector<Cid>{B("a").Cid()});
    return ch;
  };
  auto got = getter::SyncGetBlock(cc::Background(), B("a").Cid(), gives);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Cid(), B("a").Cid());
}

TEST(Getter, AsyncGetBlocksCancelsWhatNeverCame) {
  auto ps = New();
  auto [sess, endSession] = cc::WithCancel(cc::Background());
  auto wanted = cc::Chan<std::vector<Cid>>::Make(1);
  auto cancelled = cc::Chan<std::vector<Cid>>::Make(1);
  auto out = cc::BlockOn(getter::AsyncGetBlocks(
      cc::Background(), sess, {B("a").Cid(), B("b").Cid()}, *ps,
      [&](const cc::Context&, const std::vector<Cid>& ks) { wanted.TrySend(ks); },
      [&](const std::vector<Cid>& ks) { cancelled.TrySend(ks); }));
  ASSERT_TRUE(out.has_value());
  // Subscribed before the wants went out: a block published right after them arrives.
  auto [ks, ok] = wanted.Recv();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ks.size(), 2u);
  ps->Publish(B("a"));
  auto [first, got] = out->Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(first.Cid(), B("a").Cid());
  endSession();
  EXPECT_TRUE(Drain(*out).empty());
  auto [left, ok2] = cancelled.Recv();
  ASSERT_TRUE(ok2);
  EXPECT_EQ(left, std::vector<Cid>{B("b").Cid()});

  bool calledAny = false;
  auto none = cc::BlockOn(getter::AsyncGetBlocks(
      cc::Background(), cc::Background(), {}, *ps, [&](const cc::Context&, const std::vector<Cid>&) { calledAny = true; },
      [&](const std::vector<Cid>&) { calledAny = true; }));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(Drain(*none).empty());
  EXPECT_FALSE(calledAny);
}

}  // namespace
}  // namespace ipfs::bitswap::notifications
