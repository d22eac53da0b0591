#include "chain/db/dht/routing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <thread>

namespace chain::db::dht {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

// A 20-byte id whose first byte is `first` and whose last byte is `last`.
std::string Id(uint8_t first, uint8_t last = 0) {
  std::string id(20, '\0');
  id[0] = char(first);
  id[19] = char(last);
  return id;
}

NodePtr Node(const std::string& id, int port) {
  auto n = newNode(id, "udp", "127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(n);
  return *n;
}

TEST(BitmapTest, BitsTextsAndOrder) {
  bitmap b = newBitmap(10);
  for (int i : {0, 2, 5, 7, 8}) b.Set(i);
  EXPECT_EQ(b.String(), "1010010110");  // first byte 0xA5, then 1 and 0
  EXPECT_EQ(uint8_t(b.RawString()[0]), 0xA5);
  b.Unset(8);
  EXPECT_EQ(b.Bit(8), 0);
  EXPECT_THROW(b.Bit(10), platform::Panic);
  EXPECT_THROW(b.Set(-1), platform::Panic);

  bitmap x = newBitmapFromString("\xC0");  // 1100...
  bitmap y = newBitmapFromString("\xA0");  // 1010...
  EXPECT_EQ(x.Compare(y, 2), 1);
  EXPECT_EQ(x.Compare(y, 1), 0);
  EXPECT_EQ(y.Compare(x, 8), -1);
  EXPECT_THROW(x.Compare(y, 9), platform::Panic);
  EXPECT_THROW(x.Xor(newBitmap(16)), platform::Panic);
  // XOR across the 8-byte words and the remaining bytes.
  std::string a(20, '\x0f'), c(20, '\xff');
  EXPECT_EQ(newBitmapFromString(a).Xor(newBitmapFromString(c)).RawString(), std::string(20, '\xf0'));
  EXPECT_EQ(newBitmapFrom(b, 4).String(), "1010");
  EXPECT_EQ(newBitmapFrom(newBitmapFromString("\xff"), 12).String(), "111111110000");
}

TEST(CompactFormsTest, Table) {
  EXPECT_EQ(int2bytes(0), std::string(1, '\0'));
  EXPECT_EQ(int2bytes(255), "\xff");
  EXPECT_EQ(int2bytes(256), std::string("\x01\x00", 2));
  const std::string want("\x0a\x00\x00\x01\x00\x50", 6);
  EXPECT_EQ(*encodeCompactIPPortInfo(ip::make_address("10.0.0.1"), 80), want);
  EXPECT_EQ(*encodeCompactIPPortInfo(ip::make_address("::ffff:10.0.0.1"), 80), want);
  EXPECT_EQ(encodeCompactIPPortInfo(ip::make_address("::1"), 80)->size(), 18u);
  for (int64_t bad : {int64_t(65536), int64_t(-1)})
    EXPECT_EQ(encodeCompactIPPortInfo(ip::make_address("10.0.0.1"), bad).error().Text(),
              "port should be no greater than 65535 and no less than 0");
  for (size_t n : {25u, 27u})
    EXPECT_EQ(newNodeFromCompactInfo(std::string(n, 'a'), "udp").error().Text(),
              "compactNodeInfo should be a 26-length string");
  EXPECT_EQ(newPeerFromCompactIPPortInfo("12345", "").error().Text(),
            "compact info should be 6-length long");
  EXPECT_EQ(newNode("short", "udp", "127.0.0.1:1").error().Text(),
            "node id should be a 20-length string");
  auto n = newNodeFromCompactInfo(Id(7) + want, "udp");
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)->AddrText(), "10.0.0.1:80");
  EXPECT_EQ((*n)->CompactNodeInfo(), Id(7) + want);
  auto p = newPeerFromCompactIPPortInfo(want, "tok");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Port, 80);
  EXPECT_EQ(p->CompactIPPortInfo(), want);
}

// The handlers make a node from the sender's address without the resolver; for every sender
// and network it must be the node that resolving the sender's address text gives.
TEST(CompactFormsTest, NodeFromASenderIsTheNodeOfItsAddressText) {
  const std::vector<UdpAddr> senders = {
      UdpAddr(ip::make_address("127.0.0.1"), 6881), UdpAddr(ip::make_address("10.1.2.3"), 1),
      UdpAddr(ip::make_address("::ffff:192.168.0.9"), 65535), UdpAddr(ip::make_address("::1"), 80),
      UdpAddr(ip::make_address("0.0.0.0"), 0)};
  for (const auto& from : senders) {
    for (const char* net : {"udp", "udp4", "udp6"}) {
      for (const std::string& id : {Id(3, 4), std::string(19, 'x')}) {
        SCOPED_TRACE(addrText(from) + " " + net + " id of " + std::to_string(id.size()));
        auto fast = newNode(id, net, from);
        auto slow = newNode(id, net, addrText(from));
        ASSERT_EQ(fast.has_value(), slow.has_value());
        if (!slow) {
          EXPECT_EQ(fast.error().Text(), slow.error().Text());
          continue;
        }
        EXPECT_EQ((*fast)->addr, (*slow)->addr);
        EXPECT_EQ((*fast)->AddrText(), (*slow)->AddrText());
        EXPECT_EQ((*fast)->CompactNodeInfo(), (*slow)->CompactNodeInfo());
      }
    }
  }
}

TEST(PeersManagerTest, KeepsTheNewestK) {
  peersManager pm(3, 2);
  auto peer = [](int port) { return newPeer(ip::make_address("10.0.0.1"), port, "t"); };
  for (int port = 1; port <= 4; ++port) pm.Insert("h", peer(port));
  auto ports = [&](size_t size) {
    std::vector<int> out;
    for (const auto& p : pm.GetPeers("h", size)) out.push_back(p.Port);
    return out;
  };
  EXPECT_EQ(ports(10), (std::vector<int>{2, 3, 4}));
  pm.Insert("h", peer(2));  // seen again: newest, count unchanged
  EXPECT_EQ(ports(10), (std::vector<int>{3, 4, 2}));
  EXPECT_EQ(ports(2), (std::vector<int>{4, 2}));
  EXPECT_TRUE(pm.GetPeers("none", 5).empty());
  // The number of info-hashes is bounded too.
  pm.Insert("h2", peer(1));
  pm.Insert("h3", peer(1));
  EXPECT_EQ(pm.Hashes(), 2u);
  EXPECT_TRUE(pm.GetPeers("h3", 5).empty());
}

routingTableOwner Owner(blackList* bl, size_t maxNodes = 1000) {
  routingTableOwner o;
  o.blacklist = bl;
  o.maxNodes = maxNodes;
  return o;
}

TEST(RoutingTableTest, SplitsAFullBucketAndMovesItsNodes) {
  blackList bl(100, 1h);
  routingTable rt(2, Owner(&bl));
  EXPECT_EQ(rt.BucketPrefixes(), (std::vector<std::string>{""}));
  EXPECT_TRUE(rt.Insert(Node(Id(0x00), 1)));  // 00...
  EXPECT_TRUE(rt.Insert(Node(Id(0x40), 2)));  // 01...
  EXPECT_TRUE(rt.Insert(Node(Id(0x80), 3)));  // 10... splits the root
  auto prefixes = rt.BucketPrefixes();
  std::sort(prefixes.begin(), prefixes.end());
  EXPECT_EQ(prefixes, (std::vector<std::string>{"0", "1"}));
  auto b0 = rt.GetNodeKBucktByID(newBitmapFromString(Id(0x40)));
  ASSERT_TRUE(b0);
  EXPECT_EQ(b0->second->prefix().String(), "0");
  EXPECT_EQ(b0->second->nodes().Len(), 2u);
  EXPECT_EQ(rt.GetNodeKBucktByID(newBitmapFromString(Id(0x80)))->second->prefix().String(), "1");
  // Same id again: moves to the back, false, count unchanged.
  EXPECT_FALSE(rt.Insert(Node(Id(0x00), 1)));
  EXPECT_EQ(rt.Len(), 3u);
  EXPECT_EQ(b0->second->nodes().Back()->Value->id->RawString(), Id(0x00));
  // A fourth id in the full bucket "0" splits it again, whatever part of the space it covers.
  EXPECT_TRUE(rt.Insert(Node(Id(0x20), 4)));
  EXPECT_EQ(rt.Len(), 4u);
  EXPECT_EQ(rt.GetNodeByAddress("127.0.0.1:4").value()->id->RawString(), Id(0x20));
  rt.RemoveByAddr("127.0.0.1:4");
  rt.RemoveByAddr("127.0.0.1:99");  // absent: nothing
  rt.Remove(newBitmapFromString(Id(0x77)));
  EXPECT_EQ(rt.Len(), 3u);
  EXPECT_FALSE(rt.GetNodeKBucktByID(newBitmapFromString(Id(0x20))));
}

TEST(RoutingTableTest, RefusesBlacklistedFullAndUnsplittable) {
  blackList bl(100, 1h);
  bl.insert("127.0.0.1", 9);
  routingTable rt(1, Owner(&bl, 2));
  EXPECT_FALSE(rt.Insert(Node(Id(1), 9)));
  EXPECT_TRUE(rt.Insert(Node(Id(1), 1)));
  // Two ids that differ only in their last bit: the split goes down to depth 160 and then the
  // walk gives up.
  EXPECT_FALSE(rt.Insert(Node(Id(1, 1), 2)));
  EXPECT_EQ(rt.Len(), 1u);
  EXPECT_TRUE(rt.Insert(Node(Id(0x80), 3)));
  EXPECT_FALSE(rt.Insert(Node(Id(0xC0), 4)));  // MaxNodes reached
  EXPECT_EQ(rt.Len(), 2u);
}

// Nodes seen again are refreshed while other threads insert new nodes that split buckets: in
// the end the table must hold each node once, in the bucket its id leads to, with no bucket
// over k, and have the shape that inserting the same nodes one at a time gives.
TEST(RoutingTableTest, RefreshesBesideSplitsFromManyThreadsKeepTheTableWhole) {
  constexpr size_t kK = 3;
  constexpr int kNodes = 96, kThreads = 8, kRounds = 6;
  std::vector<NodePtr> nodes;
  std::mt19937 rng(7);
  std::set<uint8_t> used;
  while (nodes.size() < size_t(kNodes)) {
    uint8_t first = uint8_t(rng());
    if (!used.insert(first).second) continue;
    nodes.push_back(Node(Id(first, uint8_t(rng())), 1000 + int(nodes.size())));
  }
  blackList bl(100, 1h);
  routingTable rt(kK, Owner(&bl));
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      // Every thread walks all nodes in its own order, several times: the first visit of a
      // node by any thread inserts it, every later one refreshes it.
      std::vector<size_t> order(nodes.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::mt19937 r{uint32_t(t)};
      for (int round = 0; round < kRounds; ++round) {
        std::shuffle(order.begin(), order.end(), r);
        for (size_t i : order) rt.Insert(Node(nodes[i]->id->RawString(), nodes[i]->addr.port()));
      }
    });
  for (auto& t : ts) t.join();

  EXPECT_EQ(rt.Len(), size_t(kNodes));
  for (const auto& n : nodes) {
    auto found = rt.GetNodeKBucktByID(*n->id);
    ASSERT_TRUE(found) << n->AddrText();
    EXPECT_EQ(found->first->AddrText(), n->AddrText());
    EXPECT_LE(found->second->nodes().Len(), kK);
    EXPECT_EQ(found->second->nodes().IndexSizes().first, found->second->nodes().Len());
    auto byAddr = rt.GetNodeByAddress(n->AddrText());
    ASSERT_TRUE(byAddr);
    EXPECT_EQ((*byAddr)->id->RawString(), n->id->RawString());
  }
  routingTable one(kK, Owner(&bl));
  for (const auto& n : nodes) EXPECT_TRUE(one.Insert(n));
  auto shape = rt.BucketPrefixes(), want = one.BucketPrefixes();
  std::sort(shape.begin(), shape.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(shape, want);
}

TEST(RoutingTableTest, TopKIsNearestFirstWhateverTheInputOrder) {
  std::vector<NodePtr> nodes;
  for (int i = 0; i < 5; ++i) nodes.push_back(Node(Id(uint8_t(1 << i)), 10 + i));
  bitmap target = newBitmapFromString(Id(0));
  std::mt19937 rng(7);
  for (int round = 0; round < 5; ++round) {
    std::shuffle(nodes.begin(), nodes.end(), rng);
    auto top = getTopK(nodes, target, 3);
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(top[0]->id->RawString(), Id(1));
    EXPECT_EQ(top[1]->id->RawString(), Id(2));
    EXPECT_EQ(top[2]->id->RawString(), Id(4));
    auto all = getTopK(nodes, target, 10);
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[4]->id->RawString(), Id(16));
  }
  EXPECT_TRUE(getTopK(nodes, target, 0).empty());
}

TEST(RoutingTableTest, RefreshAsksStaleBucketsAndCrawlModeForgetsThem) {
  for (bool crawl : {false, true}) {
    blackList bl(100, 1h);
    std::vector<std::pair<std::string, std::string>> asked;  // (address, target)
    auto o = Owner(&bl);
    o.crawlMode = crawl;
    o.refreshNodeNum = 2;
    o.kbucketExpiredAfter = 0s;
    o.findNode = [&](const NodePtr& n, const std::string& target) {
      asked.emplace_back(n->AddrText(), target);
    };
    routingTable rt(8, o);
    for (int i = 1; i <= 3; ++i) rt.Insert(Node(Id(uint8_t(i)), i));
    rt.Fresh();
    ASSERT_EQ(asked.size(), 2u) << crawl;
    EXPECT_EQ(asked[0].first, "127.0.0.1:1");
    EXPECT_EQ(asked[1].first, "127.0.0.1:2");
    EXPECT_EQ(asked[0].second.size(), 20u);
    EXPECT_EQ(rt.Len(), crawl ? 1u : 3u);
    EXPECT_EQ(rt.GetNodeByAddress("127.0.0.1:3").has_value(), true);
  }
}

}  // namespace
}  // namespace chain::db::dht
