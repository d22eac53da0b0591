// Four validators over loopback, each assembled from its parts: they make blocks, survive a
// stopped or cut-off member, take it back, commit what one of them was given, and never commit
// two different blocks at one height.
#include <gtest/gtest.h>

#include "engine/consensus/net_test_util.h"

namespace engine::consensus::nettest {
namespace {

// Waits until the nodes `only` (all running when empty) reach `height`, checking agreement on
// the way.
::testing::AssertionResult Reach(Network& net, int64_t height, std::vector<size_t> only = {}) {
  std::string bad;
  bool ok = WaitUntil([&] {
    bad = net.CheckAgreement();
    return !bad.empty() || net.MinHeight(only) >= height;
  });
  if (!bad.empty()) return ::testing::AssertionFailure() << bad;
  if (!ok) {
    auto f = ::testing::AssertionFailure();
    f << "stuck below height " << height << ":";
    for (size_t i = 0; i < net.Size(); ++i) {
      if (!net.Node(i)) continue;
      auto rs = net.Node(i)->ConS().GetRoundState();
      f << " [node " << i << " store " << net.Node(i)->Height() << " at " << rs.Height << "/" << rs.Round << "/"
        << int(rs.Step) << " peers " << net.Node(i)->NumPeers()
        << " failure " << net.Node(i)->ConS().Failure().value_or("none") << "]";
    }
    return f;
  }
  return ::testing::AssertionSuccess();
}

TEST(ConsensusNet, FourValidatorsSurviveStopsAndPartitions) {
  Network net(4);
  ASSERT_TRUE(net.Mesh());
  ASSERT_TRUE(Reach(net, 3));

  // One stopped: the other three hold 30 of 40 votes and go on.
  net.Stop(3);
  int64_t h = net.MinHeight({0, 1, 2});
  ASSERT_TRUE(Reach(net, h + 3, {0, 1, 2}));
  // Restarted on its stores, it catches up with the others and keeps pace.
  net.Restart(3);
  h = net.MinHeight({0, 1, 2});
  ASSERT_TRUE(Reach(net, h + 2));

  // Cut off: the node stalls while the rest go on; dialled again, it converges.
  net.Node(2)->CutPeers();
  ASSERT_TRUE(WaitUntil([&] { return net.Node(2)->NumPeers() == 0; }));
  h = net.MinHeight({0, 1, 3});
  ASSERT_TRUE(Reach(net, h + 3, {0, 1, 3}));
  EXPECT_LE(net.Node(2)->Height(), h + 1);
  ASSERT_TRUE(net.Mesh());
  h = net.MinHeight({0, 1, 3});
  ASSERT_TRUE(Reach(net, h + 2));
  EXPECT_EQ(net.CheckAgreement(), "");
}

TEST(ConsensusNet, TransactionGivenToOneNodeIsCommittedByAll) {
  Network net(4);
  ASSERT_TRUE(Reach(net, 1));
  const std::string tx = "greeting=hello";
  ASSERT_TRUE(net.Node(1)->Mempool().CheckTx(platform::Bytes(tx.begin(), tx.end()), nullptr, {}));
  // Every node's application ends up holding the key.
  ASSERT_TRUE(WaitUntil([&] {
    for (size_t i = 0; i < net.Size(); ++i) {
      abci::types::RequestQuery q;
      q.Data = platform::Bytes{'g', 'r', 'e', 'e', 't', 'i', 'n', 'g'};
      if (platform::ToString(net.Disk(i).app->Query(q).Value) != "hello") return false;
    }
    return true;
  }));
  EXPECT_EQ(net.CheckAgreement(), "");
}

TEST(ConsensusNet, NodeAtHeightZeroFastSyncsThenFollowsConsensus) {
  Network net(4);
  ASSERT_TRUE(Reach(net, 15));
  size_t late = net.AddNode(/*fastSync=*/true);
  ASSERT_TRUE(net.Mesh());
  ASSERT_TRUE(WaitUntil([&] { return !net.Node(late)->ConsensusReactor().FastSync(); }))
      << "still fast-syncing at height " << net.Node(late)->Height() << " with " << net.Node(late)->NumPeers()
      << " peers; the validators are at " << net.MinHeight({0, 1, 2, 3});
  int64_t switched = net.Node(late)->Height();
  EXPECT_GE(switched, 14);
  // After the hand-over it follows the validators through consensus gossip.
  int64_t target = net.MinHeight({0, 1, 2, 3}) + 3;
  ASSERT_TRUE(Reach(net, target));
  EXPECT_TRUE(net.Node(late)->ConS().IsRunning());
}

}  // namespace
}  // namespace engine::consensus::nettest
