// The IPNS-over-pubsub commands against two online nodes in one process, built by the node's own
// constructor with names over pubsub switched on (as the daemon's --enable-namesys-pubsub does),
// on loopback ports chosen at run time. A publishes its name; B resolves it, which subscribes B
// to the name's topic; `name pubsub state`, `subs` and `cancel` report and end that
// subscription.
#include <gtest/gtest.h>

#include <sstream>

#include "ipfs/commands/context.h"
#include "ipfs/core/commands/name/name.h"
#include "ipfs/core/commands/swarm_testing.h"
#include "ipfs/repo/repo.h"
#include "p2p/core/host/host.h"
#include "p2p/pubsub/valuestore.h"
#include "platform/datastore/datastore.h"
#include "platform/ipld/raw.h"

namespace ipfs::core::commands::name {
namespace {

using namespace testing;

cmds::Command Root() {
  cmds::Command root;
  root.Subcommands["name"] = NameCmd();
  return root;
}

struct Node {
  explicit Node(bool ipnsOverPubsub) {
    std::ostringstream out;
    auto key = p2p::core::crypto::GenerateKeyPair(int(p2p::core::crypto::KeyType_Ed25519), 0)->first;
    config::Config c = config::InitWithKey(out, key).value();
    c.Addresses.Swarm = std::vector<std::string>{"/ip4/127.0.0.1/tcp/0"};
    c.Bootstrap = std::vector<std::string>{};
    c.Swarm.DisableNatPortMap = true;
    c.Discovery.MDNS.Enabled = false;
    node::BuildCfg b;
    b.Online = true;
    if (ipnsOverPubsub) b.ExtraOpts = {{"ipnsps", true}};
    b.Repo = std::make_shared<repo::Mock>(c, std::make_shared<platform::datastore::MapDatastore>());
    b.AutoNAT.AllowPrivateAddrs = true;
    auto n = node::NewNode(cc::Background(), b);
    EXPECT_TRUE(n.has_value()) << n.error().Text();
    nd = *n;
    auto ctx = std::make_shared<ipfs::commands::Context>();
    ctx->SetConstructNode([n = nd]() -> platform::Result<std::shared_ptr<node::IpfsNode>> { return n; });
    env = ctx;
  }
  ~Node() {
    env = {};
    if (nd) { EXPECT_TRUE(nd->Close().has_value()); }
  }
  std::shared_ptr<node::IpfsNode> nd;
  cmds::Environment env;
};

TEST(NamePubsubCommands, StateSubscriptionsAndCancelAcrossTwoNodes) {
  Node a(true), b(true), plain(false);
  ASSERT_TRUE(a.nd && b.nd && plain.nd && a.nd->PSRouter && b.nd->PSRouter);
  EXPECT_EQ(plain.nd->PSRouter, nullptr);
  auto root = Root();
  const std::string aid = a.nd->Identity.String();

  struct StateCase {
    Node* node;
    std::string json;
  };
  for (const auto& c : {StateCase{&a, R"({"Enabled":true})"}, StateCase{&plain, R"({"Enabled":false})"}}) {
    auto s = RunCmd(root, {"name", "pubsub", "state"}, c.node->env);
    ASSERT_FALSE(s.err) << s.ErrText();
    EXPECT_EQ(s.JSON(), c.json);
  }
  // A node without the store refuses the two others with the client error.
  for (auto path : {std::vector<std::string>{"name", "pubsub", "subs"}, std::vector<std::string>{"name", "pubsub", "cancel"}}) {
    auto r = RunCmd(root, path, plain.env, path.back() == "cancel" ? std::vector<std::string>{aid} : std::vector<std::string>{});
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->Text(), "IPNS pubsub subsystem is not enabled");
  }
  // Nothing followed yet: an empty list, not null.
  auto none = RunCmd(root, {"name", "pubsub", "subs"}, b.env);
  ASSERT_FALSE(none.err) << none.ErrText();
  EXPECT_EQ(none.JSON(), R"({"Strings":[]})");

  // B connects to A; A publishes its name, B resolves it.
  {
    auto [ctx, cancel] = cc::WithTimeout(cc::Background(), 30s);
    auto r = cc::BlockOn(b.nd->PeerHostP2P->Connect(ctx, p2p::core::host::InfoFromHost(*a.nd->PeerHostP2P)));
    cancel();
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  auto blk = platform::ipld::RawNode(platform::ToBytes("named by A"));
  ASSERT_TRUE(a.nd->Blocks->AddBlock(blk.AsBlock()).has_value());
  const std::string target = "/ipfs/" + blk.Cid().String();
  {
    auto [ctx, cancel] = cc::WithTimeout(cc::Background(), 60s);
    auto r = a.nd->Namesys->Publish(ctx, *a.nd->PrivateKey, target);
    cancel();
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  std::string resolved;
  ASSERT_TRUE(Eventually([&] {
    auto [ctx, cancel] = cc::WithTimeout(cc::Background(), 10s);
    auto [path, err] = b.nd->Namesys->Resolve(ctx, "/ipns/" + aid);
    cancel();
    resolved = path;
    return !err && path == target;
  }, 60s)) << resolved;

  // Both follow A's name now: A by publishing it, B by resolving it.
  for (Node* n : {&a, &b}) {
    auto subs = RunCmd(root, {"name", "pubsub", "subs"}, n->env);
    ASSERT_FALSE(subs.err) << subs.ErrText();
    EXPECT_EQ(subs.JSON(), R"({"Strings":["/ipns/)" + aid + R"("]})");
  }

  // Cancel on B, with and without the prefix: the first ends it, the second finds none.
  const std::string rawKey = "/ipns/" + platform::ToString(a.nd->Identity.Bytes());
  struct CancelCase {
    std::string arg, json;
  };
  for (const auto& c : {CancelCase{"/ipns/" + aid, R"({"Canceled":true})"}, CancelCase{aid, R"({"Canceled":false})"}}) {
    auto r = RunCmd(root, {"name", "pubsub", "cancel"}, b.env, {c.arg});
    ASSERT_FALSE(r.err) << c.arg << ": " << r.ErrText();
    EXPECT_EQ(r.JSON(), c.json) << c.arg;
    EXPECT_FALSE(b.nd->PSRouter->Subscribed(rawKey));
  }
  auto after = RunCmd(root, {"name", "pubsub", "subs"}, b.env);
  ASSERT_FALSE(after.err) << after.ErrText();
  EXPECT_EQ(after.JSON(), R"({"Strings":[]})");
  // A still follows its own name.
  EXPECT_TRUE(a.nd->PSRouter->Subscribed(rawKey));

  // A text that is no peer identity is the client's error, with the decoder's text.
  auto bad = RunCmd(root, {"name", "pubsub", "cancel"}, b.env, {"/ipns/not-a-peer"});
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err->Text(), p2p::core::peer::Decode("not-a-peer").error().Text());
  EXPECT_EQ(cmds::ClassOf(*bad.err), cmds::ErrorType::ErrClient);
}

}  // namespace
}  // namespace ipfs::core::commands::name
