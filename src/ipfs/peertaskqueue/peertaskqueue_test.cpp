#include "ipfs/peertaskqueue/peertaskqueue.h"

#include <gtest/gtest.h>

#include "platform/ipld/block.h"

namespace ipfs::peertaskqueue {
namespace {

using peertask::Identifier;

Identifier I(std::string_view s) { return platform::ipld::Block(platform::ToBytes(s)).Cid(); }
ID P(std::string_view s) { return ID::FromRaw(std::string(s)); }
Task T(std::string_view s, int64_t prio) { return Task{I(s), prio}; }

std::vector<Identifier> Ids(const TaskBlockPtr& b) {
  std::vector<Identifier> out;
  if (b) for (auto& t : b->Tasks) out.push_back(t.Identifier);
  return out;
}

TEST(PeerTaskQueue, PeerOrder) {
  PeerTaskQueue q;
  // a gets one task in flight; b has none in flight: b goes next.
  q.PushBlock(P("a"), {T("a1", 1)});
  q.PushBlock(P("a"), {T("a2", 1)});
  auto first = q.PopBlock();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Target, P("a"));
  q.PushBlock(P("b"), {T("b1", 1)});
  auto second = q.PopBlock();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Target, P("b"));

  // Equal in flight: the peer with more queued blocks first.
  PeerTaskQueue q2;
  q2.PushBlock(P("x"), {T("x1", 1)});
  q2.PushBlock(P("y"), {T("y1", 1)});
  q2.PushBlock(P("y"), {T("y2", 1)});
  EXPECT_EQ(q2.PopBlock()->Target, P("y"));
}

TEST(PeerTaskQueue, BlocksWithinAPeer) {
  PeerTaskQueue q;
  q.PushBlock(P("a"), {T("low", 3)});
  q.PushBlock(P("a"), {T("high", 5)});
  // Already queued: nothing new, but the queued block rises to the higher priority.
  q.PushBlock(P("a"), {T("low", 8)});
  EXPECT_EQ(Ids(q.PopBlock()), std::vector<Identifier>{I("low")});
  // In flight: dropped at push.
  q.PushBlock(P("a"), {T("low", 9), T("new", 1)});
  EXPECT_EQ(Ids(q.PopBlock()), std::vector<Identifier>{I("high")});
  EXPECT_EQ(Ids(q.PopBlock()), std::vector<Identifier>{I("new")});

  // A negative priority gives a block of priority 0.
  q.PushBlock(P("n"), {T("neg", -4)});
  auto b = q.PopBlock();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Priority, 0);
}

TEST(PeerTaskQueue, RemoveFreezesAndPrunes) {
  PeerTaskQueue q;
  q.PushBlock(P("a"), {T("1", 5), T("2", 5)});
  q.PushBlock(P("a"), {T("3", 1)});
  q.Remove(I("1"), P("a"));
  EXPECT_EQ(q.PopBlock(), nullptr);  // frozen at level 1
  q.ThawRound();
  EXPECT_EQ(Ids(q.PopBlock()), std::vector<Identifier>{I("2")});

  // A block whose tasks were all removed is skipped.
  PeerTaskQueue q2;
  q2.PushBlock(P("a"), {T("gone", 5)});
  q2.PushBlock(P("a"), {T("kept", 1)});
  q2.Remove(I("gone"), P("a"));
  q2.ThawRound();
  EXPECT_EQ(Ids(q2.PopBlock()), std::vector<Identifier>{I("kept")});

  // Levels fall n -> n - ceil(n/2): 2 -> 1 -> 0.
  PeerTaskQueue q3;
  q3.PushBlock(P("a"), {T("1", 1), T("2", 1), T("3", 1)});
  q3.Remove(I("1"), P("a"));
  q3.Remove(I("2"), P("a"));
  q3.ThawRound();
  EXPECT_EQ(q3.PopBlock(), nullptr);
  q3.ThawRound();
  EXPECT_EQ(Ids(q3.PopBlock()), std::vector<Identifier>{I("3")});
}

// A cancel repeated for a task already removed must not count it off again: the peer would
// look idle with a block still queued and be dropped together with that block.
TEST(PeerTaskQueue, RepeatedCancelKeepsRemainingWork) {
  PeerTaskQueue q;
  q.PushBlock(P("a"), {T("1", 1), T("2", 1)});
  q.Remove(I("1"), P("a"));
  q.Remove(I("1"), P("a"));
  q.ThawRound();
  EXPECT_EQ(Ids(q.PopBlock()), std::vector<Identifier>{I("2")});
}

// A task removed (cancelled) while queued and pushed again (wanted again) before its block
// pops is served with that block, once, and counts as queued work again: the peer is not
// taken for idle. Left out, the new want would wait for the requester's next full resend.
TEST(PeerTaskQueue, RemovedThenPushedAgainIsServed) {
  struct Row {
    const char* name;
    std::vector<Task> block;     // queued first
    std::vector<Task> again;     // pushed after "x" was removed
    std::vector<Identifier> popped;
  };
  const Row rows[] = {
      {"alone in its block", {T("x", 5)}, {T("x", 5)}, {I("x")}},
      {"beside another task", {T("x", 5), T("y", 5)}, {T("x", 5)}, {I("x"), I("y")}},
      {"with a new task", {T("x", 5)}, {T("x", 5), T("z", 4)}, {I("x")}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PeerTaskQueue q;
    q.PushBlock(P("a"), row.block);
    q.Remove(I("x"), P("a"));
    q.PushBlock(P("a"), row.again);
    q.ThawRound();
    auto b = q.PopBlock();
    EXPECT_EQ(Ids(b), row.popped);
    ASSERT_TRUE(b);
    b->Done(b->Tasks);
  }

  // Removed twice, pushed again, removed again: left out, and the tracker stays consistent.
  PeerTaskQueue q;
  q.PushBlock(P("a"), {T("x", 1), T("y", 1)});
  q.Remove(I("x"), P("a"));
  q.Remove(I("x"), P("a"));
  q.PushBlock(P("a"), {T("x", 1)});
  q.Remove(I("x"), P("a"));
  q.ThawRound();
  q.ThawRound();
  EXPECT_EQ(Ids(q.PopBlock()), std::vector<Identifier>{I("y")});
}

TEST(PeerTaskQueue, HooksAndIdleTrackers) {
  std::vector<std::pair<std::string, ID>> events;
  PeerTaskQueue q({OnPeerAddedHook([&](const ID& p) { events.push_back({"added", p}); }),
                   OnPeerRemovedHook([&](const ID& p) { events.push_back({"removed", p}); })});
  q.PushBlock(P("e"), {});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "added");
  EXPECT_EQ(q.PopBlock(), nullptr);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].first, "removed");

  // A block in flight keeps its tracker until Done; then the next pop drops it.
  q.PushBlock(P("w"), {T("t", 1)});
  auto b = q.PopBlock();
  ASSERT_TRUE(b);
  EXPECT_EQ(events.size(), 3u);
  b->Done(b->Tasks);
  EXPECT_EQ(q.PopBlock(), nullptr);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3], (std::pair<std::string, ID>{"removed", P("w")}));
}

TEST(PeerTaskQueue, OptionsUndoInReverse) {
  std::vector<int> calls;
  PeerTaskQueue q;
  Option undo = Options(q, {OnPeerAddedHook([&](const ID&) { calls.push_back(1); }),
                            OnPeerAddedHook([&](const ID&) { calls.push_back(2); })});
  q.PushBlock(P("a"), {});
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
  Option redo = undo.apply(q);
  q.PushBlock(P("b"), {});
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
  redo.apply(q);
  q.PushBlock(P("c"), {});
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 1, 2}));
}

TEST(PeerTaskQueue, MoreDoneThanStartedIsFatal) {
  peertracker::PeerTracker t(P("a"));
  EXPECT_THROW(t.TaskDone(I("x")), platform::Panic);
}

}  // namespace
}  // namespace ipfs::peertaskqueue
