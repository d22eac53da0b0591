#include "ipfs/core/coreapi/pubsub.h"

#include <gtest/gtest.h>

#include <mutex>

#include "ipfs/core/commands/swarm_testing.h"
#include "p2p/pubsub/pubsub.h"
#include "platform/ipld/block.h"

namespace ipfs::core::coreapi {
namespace {

using namespace ipfs::core::commands::testing;
namespace peer = p2p::core::peer;

// A routing system whose provider search records what it was asked and finds the given peers.
class ProviderRouting final : public p2p::core::routing::Routing {
 public:
  cc::Chan<peer::AddrInfo> FindProvidersAsync(const cc::Context&, const Cid& c, int count) override {
    {
      std::lock_guard l(mu);
      searches.emplace_back(c, count);
    }
    auto ch = cc::Chan<peer::AddrInfo>::Make(providers.size());
    for (const auto& p : providers) ch.Send(p);
    ch.Close();
    return ch;
  }
  Result<void> Provide(const cc::Context&, const Cid&, bool) override { return {}; }
  Result<peer::AddrInfo> FindPeer(const cc::Context&, const peer::ID&) override {
    return platform::Err("not here");
  }
  Result<Bytes> GetValue(const cc::Context&, std::string_view, const std::vector<p2p::core::routing::Option>&) override {
    return platform::Err("not here");
  }
  Result<void> PutValue(const cc::Context&, std::string_view, ByteView,
                        const std::vector<p2p::core::routing::Option>&) override {
    return {};
  }
  Result<cc::Chan<Bytes>> SearchValue(const cc::Context&, std::string_view,
                                      const std::vector<p2p::core::routing::Option>&) override {
    return platform::Err("not here");
  }
  Result<void> Bootstrap(const cc::Context&) override { return {}; }

  std::vector<std::pair<Cid, int>> Searches() {
    std::lock_guard l(mu);
    return searches;
  }

  std::vector<peer::AddrInfo> providers;
  std::mutex mu;
  std::vector<std::pair<Cid, int>> searches;
};

// A node with the flooding router whose routing is `rt`.
struct DiscoveryNode : TestNode {
  explicit DiscoveryNode(std::shared_ptr<ProviderRouting> rt) {
    ps = p2p::pubsub::PubSub::NewFloodSub(host->host).value();
    Finish(NetServices{.Host = host->host, .ConnMgr = host->connMgr, .Reporter = host->reporter,
                       .Routing = std::move(rt), .PubSub = ps});
  }
  ~DiscoveryNode() { ps->Close(); }
  std::shared_ptr<p2p::pubsub::PubSub> ps;
};

Cid MarkerCid(const std::string& topic) {
  return platform::ipld::Block(platform::ToBytes("floodsub:" + topic)).Cid();
}

// Discovery stores the block "floodsub:<topic>", looks for at most 10 of its providers and
// connects to them; without discovery nothing is stored or searched.
TEST(PubSubView, DiscoveryStoresTheTopicBlockAndConnectsToItsProviders) {
  TestHost other;
  auto rt = std::make_shared<ProviderRouting>();
  rt->providers.push_back(other.Info());
  DiscoveryNode n(rt);
  auto ctx = cc::Background();

  {
    auto quiet = n.api->PubSub().Subscribe(ctx, "quiet", false);
    ASSERT_TRUE(quiet) << quiet.error().Text();
    EXPECT_TRUE((*quiet)->Close());
  }
  EXPECT_TRUE(rt->Searches().empty());
  EXPECT_FALSE(n.nd->Blockstore->Has(MarkerCid("quiet")).value());

  auto sub = n.api->PubSub().Subscribe(ctx, "loud", true);
  ASSERT_TRUE(sub) << sub.error().Text();
  ASSERT_TRUE(Eventually([&] { return !rt->Searches().empty(); }));
  const auto searches = rt->Searches();
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0].first, MarkerCid("loud"));
  EXPECT_EQ(searches[0].second, 10);
  auto stored = n.nd->Blockstore->Get(MarkerCid("loud"));
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(platform::ToString(stored->RawData()), "floodsub:loud");
  EXPECT_TRUE(Eventually([&] {
    return n.host->host->Network().Connectedness(other.host->ID()) == p2p::core::network::Connected;
  }));
  EXPECT_TRUE((*sub)->Close());
}

}  // namespace
}  // namespace ipfs::core::coreapi
