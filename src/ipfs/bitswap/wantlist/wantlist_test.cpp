#include "ipfs/bitswap/wantlist/wantlist.h"

#include <gtest/gtest.h>

#include "platform/ipld/block.h"

namespace ipfs::bitswap::wantlist {
namespace {

Cid C(std::string_view s) { return platform::ipld::Block(platform::ToBytes(s)).Cid(); }

TEST(Wantlist, SessionTransitionsAndFirstPriorityKept) {
  SessionTrackedWantlist wl;
  EXPECT_TRUE(wl.Add(C("a"), 5, 1));
  EXPECT_FALSE(wl.Add(C("a"), 9, 2));
  EXPECT_EQ(wl.Len(), 1u);
  EXPECT_EQ(wl.Contains(C("a")).first.Priority, 5);
  EXPECT_FALSE(wl.Remove(C("a"), 3));  // never added by session 3
  EXPECT_FALSE(wl.Remove(C("a"), 1));
  EXPECT_TRUE(wl.Contains(C("a")).second);
  EXPECT_TRUE(wl.Remove(C("a"), 2));
  EXPECT_FALSE(wl.Contains(C("a")).second);
  EXPECT_FALSE(wl.Remove(C("b"), 1));
  auto [e, ok] = wl.Contains(C("b"));
  EXPECT_FALSE(ok);
  EXPECT_EQ(e, Entry{});
  EXPECT_TRUE(wl.Entries().empty());
  EXPECT_TRUE(wl.SortedEntries().empty());

  Wantlist plain;
  EXPECT_TRUE(plain.Add(C("a"), 5));
  EXPECT_FALSE(plain.Add(C("a"), 9));
  EXPECT_EQ(plain.Contains(C("a")).first.Priority, 5);
  EXPECT_TRUE(plain.Remove(C("a")));
  EXPECT_FALSE(plain.Remove(C("a")));
}

TEST(Wantlist, CopyWantsCarriesEverySession) {
  SessionTrackedWantlist from, into, held;
  from.Add(C("a"), 5, 1);
  from.Add(C("a"), 5, 2);
  from.CopyWants(into);
  EXPECT_FALSE(into.Remove(C("a"), 1));
  EXPECT_TRUE(into.Remove(C("a"), 2));

  held.Add(C("a"), 1, 7);
  from.CopyWants(held);
  EXPECT_EQ(held.Contains(C("a")).first.Priority, 1);
  EXPECT_FALSE(held.Remove(C("a"), 7));
  EXPECT_FALSE(held.Remove(C("a"), 1));
  EXPECT_TRUE(held.Remove(C("a"), 2));
}

TEST(Wantlist, SortedHighestFirstStable) {
  std::vector<Entry> es = {{C("a"), 5}, {C("b"), 9}, {C("c"), 7}, {C("d"), 5}, {C("e"), 9}};
  SortEntries(es);
  std::vector<Cid> order;
  for (auto& e : es) order.push_back(e.Cid);
  EXPECT_EQ(order, (std::vector<Cid>{C("b"), C("e"), C("c"), C("a"), C("d")}));

  Wantlist wl;
  wl.Add(C("x"), 5);
  wl.Add(C("y"), 9);
  wl.Add(C("z"), 7);
  auto s = wl.SortedEntries();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].Priority, 9);
  EXPECT_EQ(s[1].Priority, 7);
  EXPECT_EQ(s[2].Priority, 5);
}

}  // namespace
}  // namespace ipfs::bitswap::wantlist
