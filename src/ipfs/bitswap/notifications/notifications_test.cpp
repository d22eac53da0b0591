#include "ipfs/bitswap/notifications/notifications.h"

#include <gtest/gtest.h>

#include <thread>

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
