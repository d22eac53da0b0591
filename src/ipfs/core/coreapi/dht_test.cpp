#include "ipfs/core/coreapi/dht.h"

#include <gtest/gtest.h>

#include <mutex>

#include "ipfs/core/commands/swarm_testing.h"

namespace ipfs::core::coreapi {
namespace {

using namespace ipfs::core::commands::testing;

// A routing system that records what it was asked to announce and knows one provider.
class RecordingRouting final : public p2p::core::routing::Routing {
 public:
  cc::Chan<p2p::core::peer::AddrInfo> FindProvidersAsync(const cc::Context&, const Cid&, int count) override {
    auto ch = cc::Chan<p2p::core::peer::AddrInfo>::Make(1);
    if (count > 0) ch.Send(p2p::core::peer::AddrInfo{provider, {}});
    ch.Close();
    return ch;
  }
  Result<void> Provide(const cc::Context&, const Cid& c, bool broadcast) override {
    std::lock_guard l(mu);
    EXPECT_TRUE(broadcast);
    provided.push_back(c);
    return {};
  }
  Result<p2p::core::peer::AddrInfo> FindPeer(const cc::Context&, const p2p::core::peer::ID& id) override {
    return p2p::core::peer::AddrInfo{id, {multiaddr::StringCast("/ip4/192.0.2.1/tcp/4001")}};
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

  std::mutex mu;
  std::vector<Cid> provided;
  p2p::core::peer::ID provider = p2p::core::peer::Decode("12D3KooWRBy97UB99e3J6hiPesre1MZeuNQvfan4gBziswrRJsNK").value();
};

TEST(DhtView, FindAndProvideThroughTheRouting) {
  TestNode n;
  auto rt = std::make_shared<RecordingRouting>();
  n.Finish(NetServices{.Host = n.host->host, .Routing = rt});
  auto ctx = cc::Background();

  // Two files in a directory share their one block: the recursive walk announces it once.
  auto dir = std::make_shared<files::SliceDirectory>(std::vector<files::DirEntry>{
      {"a", files::ReaderFile::FromString("same bytes")}, {"b", files::ReaderFile::FromString("same bytes")}});
  auto root = n.api->Unixfs().Add(ctx, dir);
  ASSERT_TRUE(root) << root.error().Text();
  ASSERT_TRUE(n.api->Dht().Provide(ctx, *root, true));
  {
    std::lock_guard l(rt->mu);
    ASSERT_EQ(rt->provided.size(), 2u);  // the directory and the shared file block
    EXPECT_EQ(rt->provided[0], root->cid);
    EXPECT_NE(rt->provided[0], rt->provided[1]);
    rt->provided.clear();
  }
  ASSERT_TRUE(n.api->Dht().Provide(ctx, *root, false));
  EXPECT_EQ(rt->provided.size(), 1u);

  // A block not held here is refused before anything is announced.
  platform::ipld::Block absent(platform::ToBytes(std::string("not stored")));
  EXPECT_EQ(n.api->Dht().Provide(ctx, httpapi::IpldPath(absent.Cid())).error().Text(),
            "block " + absent.Cid().String() + " not found locally, cannot provide");

  auto provs = n.api->Dht().FindProviders(ctx, *root);
  ASSERT_TRUE(provs);
  auto got = provs->Recv();
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.value.ID, rt->provider);
  EXPECT_EQ(n.api->Dht().FindProviders(ctx, *root, 0).error().Text(), "number of providers must be greater than 0");
  // A path that does not resolve fails before the number is looked at.
  auto below = ParsePath("/ipfs/" + absent.Cid().String() + "/x").value();
  EXPECT_NE(n.api->Dht().FindProviders(ctx, below, 0).error().Text(), "number of providers must be greater than 0");
  EXPECT_EQ(n.api->Dht().FindPeer(ctx, rt->provider)->Addrs.size(), 1u);

  // An offline view of the online node has no routing.
  auto off = n.api->WithOptions({Offline(true)}).value();
  EXPECT_EQ(off->Dht().FindPeer(ctx, rt->provider).error().Text(), "routing system in offline mode");
  auto closed = off->Dht().FindProviders(ctx, *root);
  ASSERT_TRUE(closed);
  EXPECT_FALSE(closed->Recv().ok);

  TestNode offline(false);
  EXPECT_EQ(offline.api->Dht().FindPeer(ctx, rt->provider).error().Text(),
            "this action must be run in online mode, try running 'ipfs daemon' first");
}

// The recursive walk announces each CID before it reads the block: a block missing from the
// DAG ends the walk with the read's failure, its own CID announced, the blocks after it not.
TEST(DhtView, RecursiveProvideStopsAtAMissingBlockAfterAnnouncingIt) {
  TestNode n;
  auto rt = std::make_shared<RecordingRouting>();
  n.Finish(NetServices{.Host = n.host->host, .Routing = rt});
  auto ctx = cc::Background();
  auto dir = std::make_shared<files::SliceDirectory>(std::vector<files::DirEntry>{
      {"a", files::ReaderFile::FromString("first")},
      {"b", files::ReaderFile::FromString("second")},
      {"c", files::ReaderFile::FromString("third")}});
  auto root = n.api->Unixfs().Add(ctx, dir);
  ASSERT_TRUE(root) << root.error().Text();
  ASSERT_TRUE(n.api->Dht().Provide(ctx, *root, true));
  std::vector<Cid> all;
  {
    std::lock_guard l(rt->mu);
    all = rt->provided;
    rt->provided.clear();
  }
  ASSERT_EQ(all.size(), 4u);  // depth first, the links in order: root, a, b, c
  EXPECT_EQ(all[0], root->cid);

  ASSERT_TRUE(n.nd->Blockstore->DeleteBlock(all[2]));
  auto r = n.api->Dht().Provide(ctx, *root, true);
  EXPECT_FALSE(r);
  std::lock_guard l(rt->mu);
  EXPECT_EQ(rt->provided, (std::vector<Cid>{all[0], all[1], all[2]}));
}

}  // namespace
}  // namespace ipfs::core::coreapi
