// Two online nodes in one process, built by the node's own constructor on loopback ports chosen
// at run time, driven through the command context as the daemon's API drives them: B connects
// to A with `swarm connect`, reads A's content, and the bitswap, swarm, ping and bandwidth
// commands on both sides report the exchange.
#include <gtest/gtest.h>

#include <sstream>

#include "ipfs/commands/context.h"
#include "ipfs/core/commands/bitswap.h"
#include "ipfs/core/commands/ping.h"
#include "ipfs/core/commands/stat.h"
#include "ipfs/core/commands/swarm.h"
#include "ipfs/core/commands/swarm_testing.h"
#include "ipfs/repo/repo.h"
#include "platform/datastore/datastore.h"

namespace ipfs::core::commands {
namespace {

using namespace testing;

cmds::Command Root() {
  cmds::Command root;
  root.Subcommands["bitswap"] = BitswapCmd();
  root.Subcommands["ping"] = PingCmd();
  root.Subcommands["stats"] = StatsCmd();
  root.Subcommands["swarm"] = SwarmCmd();
  return root;
}

struct OnlineNode {
  OnlineNode() {
    std::ostringstream out;
    auto key = p2p::core::crypto::GenerateKeyPair(int(p2p::core::crypto::KeyType_Ed25519), 0)->first;
    config::Config c = config::InitWithKey(out, key).value();
    c.Addresses.Swarm = std::vector<std::string>{"/ip4/127.0.0.1/tcp/0"};
    c.Bootstrap = std::vector<std::string>{};
    c.Swarm.DisableNatPortMap = true;
    c.Discovery.MDNS.Enabled = false;
    node::BuildCfg b;
    b.Online = true;
    b.Repo = std::make_shared<repo::Mock>(c, std::make_shared<platform::datastore::MapDatastore>());
    b.AutoNAT.AllowPrivateAddrs = true;
    auto n = node::NewNode(cc::Background(), b);
    EXPECT_TRUE(n.has_value()) << n.error().Text();
    nd = *n;
    auto ctx = std::make_shared<ipfs::commands::Context>();
    ctx->SetConstructNode([n = nd]() -> platform::Result<std::shared_ptr<node::IpfsNode>> { return n; });
    context = ctx;
    env = ctx;
  }
  ~OnlineNode() {
    context.reset();
    env = {};
    if (nd) { EXPECT_TRUE(nd->Close().has_value()); }
  }
  std::string Addr() const {
    return nd->PeerHostP2P->Addrs().at(0).String() + "/p2p/" + nd->Identity.String();
  }
  std::shared_ptr<node::IpfsNode> nd;
  std::shared_ptr<ipfs::commands::Context> context;
  cmds::Environment env;
};

TEST(OnlineNetCommands, ConnectFetchAndTheCountersOfBothSides) {
  OnlineNode a, b;
  ASSERT_TRUE(a.nd && b.nd && a.nd->PeerHostP2P && b.nd->PeerHostP2P);
  auto root = Root();
  const std::string aid = a.nd->Identity.String(), bid = b.nd->Identity.String();

  auto c = RunCmd(root, {"swarm", "connect"}, b.env, {a.Addr()});
  ASSERT_FALSE(c.err) << c.ErrText();
  EXPECT_EQ(c.JSON(), R"({"Strings":["connect )" + aid + R"( success"]})");
  auto peers = RunCmd(root, {"swarm", "peers"}, b.env);
  ASSERT_FALSE(peers.err) << peers.ErrText();
  EXPECT_NE(peers.JSON().find(aid), std::string::npos);

  // A adds a file; B reads it back through its own API (what `cat` does).
  auto aapi = a.context->GetAPI().value();
  auto bapi = b.context->GetAPI().value();
  const std::string content = "content that only A has, fetched by B over bitswap";
  auto added = aapi->Unixfs().Add(cc::Background(), files::ReaderFile::FromString(content));
  ASSERT_TRUE(added) << added.error().Text();
  {
    auto [ctx, cancel] = cc::WithTimeout(cc::Background(), 60s);
    auto f = bapi->Unixfs().Get(ctx, *added);
    ASSERT_TRUE(f) << f.error().Text();
    auto& file = dynamic_cast<files::File&>(**f);
    auto got = file.ReadAll();
    cancel();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, content);
  }

  // B: the block counted once, no duplicates, and nothing left wanted.
  auto bstat = [&] { return RunCmd(root, {"bitswap", "stat"}, b.env); };
  ASSERT_TRUE(Eventually([&] { return bstat().JSON().find(R"("Wantlist":[])") != std::string::npos; }));
  auto bs = bstat();
  ASSERT_FALSE(bs.err) << bs.ErrText();
  const auto* st = bs.values.at(0).As<bitswapStat>();
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->BlocksReceived, 1u);
  EXPECT_EQ(st->DupBlksReceived, 0u);

  // A: sent it, knows B as a partner, and the ledger shows bytes sent.
  ASSERT_TRUE(Eventually([&] {
    auto s = RunCmd(root, {"bitswap", "stat"}, a.env);
    const auto* x = s.values.empty() ? nullptr : s.values[0].As<bitswapStat>();
    return x && x->BlocksSent >= 1 &&
           std::find(x->Peers.begin(), x->Peers.end(), bid) != x->Peers.end();
  }));
  auto led = RunCmd(root, {"bitswap", "ledger"}, a.env, {bid});
  ASSERT_FALSE(led.err) << led.ErrText();
  EXPECT_GT(led.values.at(0).As<bitswapReceipt>()->Sent, 0u);

  // A round trip, and the host's meters saw traffic.
  auto ping = RunCmd(root, {"ping"}, b.env, {aid}, {{"count", 1}});
  ASSERT_FALSE(ping.err) << ping.ErrText();
  ASSERT_EQ(ping.values.size(), 3u);
  auto bw = RunCmd(root, {"stats", "bw"}, b.env);
  ASSERT_FALSE(bw.err) << bw.ErrText();
  EXPECT_EQ(bw.JSON().find(R"({"TotalIn":0,)"), std::string::npos) << bw.JSON();

  // Pinging oneself is refused, the node keeps running.
  EXPECT_EQ(RunCmd(root, {"ping"}, a.env, {aid}).ErrText(), "error: can't ping self");
  EXPECT_FALSE(RunCmd(root, {"swarm", "peers"}, a.env).err);
}

}  // namespace
}  // namespace ipfs::core::commands
