#include "ipfs/core/commands/p2p.h"

#include <gtest/gtest.h>

#include "ipfs/core/commands/swarm_testing.h"
#include "ipfs/p2pfwd/p2pfwd.h"

namespace ipfs::core::commands {
namespace {

using namespace testing;

cmds::Command Root() {
  cmds::Command root;
  root.Subcommands["p2p"] = P2PCmd();
  return root;
}

void SetMounting(TestNode& n, bool on) {
  auto cfg = *n.nd->Repo->Config().value();
  cfg.Experimental.Libp2pStreamMounting = on;
  ASSERT_TRUE(n.nd->Repo->SetConfig(cfg));
}

// A TestNode with the forwarding service over its host, mounting switched on.
struct MountNode : TestNode {
  MountNode() {
    svc = std::make_shared<p2pfwd::P2P>(nd->Identity, host->host, host->connMgr);
    Finish(coreapi::NetServices{.Host = host->host, .ConnMgr = host->connMgr, .Reporter = host->reporter, .P2P = svc});
    SetMounting(*this, true);
  }
  ~MountNode() { svc->Close(); }
  std::shared_ptr<p2pfwd::P2P> svc;
};

TEST(P2PCmd, SwitchedOffEverySubcommandRefusesFirst) {
  TestNode off(false);
  MountNode on;
  SetMounting(on, false);
  auto root = Root();
  const std::vector<std::vector<std::string>> paths = {
      {"p2p", "forward"}, {"p2p", "listen"}, {"p2p", "ls"},           {"p2p", "close"},
      {"p2p", "stream", "ls"}, {"p2p", "stream", "close"}};
  const std::vector<std::vector<std::string>> args = {
      {"/x/a", "/ip4/127.0.0.1/tcp/0", "/p2p/12D3KooWRBy97UB99e3J6hiPesre1MZeuNQvfan4gBziswrRJsNK"},
      {"/x/a", "/ip4/127.0.0.1/tcp/1"}, {}, {}, {}, {}};
  for (const TestNode* n : {static_cast<const TestNode*>(&off), static_cast<const TestNode*>(&on)}) {
    for (size_t i = 0; i < paths.size(); ++i) {
      auto out = RunCmd(root, paths[i], n->env, args[i], {{"all", true}});
      EXPECT_EQ(out.ErrText(), "libp2p stream mounting not enabled") << paths[i].back();
    }
  }
  SetMounting(off, true);
  EXPECT_EQ(RunCmd(root, {"p2p", "ls"}, off.env).ErrText(),
            "this command must be run in online mode. Try running 'ipfs daemon' first");
}

TEST(P2PCmd, ListenForwardListAndClose) {
  MountNode a, b;
  auto root = Root();
  const std::string bid = b.nd->Identity.String();
  const std::string target = "/ip4/127.0.0.1/tcp/" + std::to_string(9);

  struct Row {
    std::vector<std::string> path;
    std::vector<std::string> args;
    cmds::OptMap opts;
    std::string err;  // "" for success
  } rows[] = {
      {{"p2p", "listen"}, {"/custom", target}, {}, "protocol name must be within '/x/' namespace"},
      {{"p2p", "listen"}, {"/x/svc", "/ip4/127.0.0.1"}, {}, "address does not contain tcp or udp protocol"},
      {{"p2p", "listen"}, {"/x/svc", "/ip4/127.0.0.1/tcp/0"}, {}, "port can not be 0"},
      {{"p2p", "listen"}, {"/x/svc", "nonsense"}, {}, "failed to parse multiaddr \"nonsense\""},
      {{"p2p", "listen"}, {"/x/svc", target}, {}, ""},
      {{"p2p", "listen"}, {"/x/svc", target}, {}, "listener already registered"},
      {{"p2p", "listen"}, {"/x/udp", "/ip4/127.0.0.1/udp/53"}, {}, ""},
      {{"p2p", "listen"}, {"/custom", target}, {{"allow-custom-protocol", true}}, ""},
  };
  for (const auto& row : rows) {
    auto out = RunCmd(root, row.path, b.env, row.args, row.opts);
    if (row.err.empty()) {
      EXPECT_FALSE(out.err) << row.args[0] << ": " << out.ErrText();
    } else {
      ASSERT_TRUE(out.err) << row.args[0];
      EXPECT_EQ(out.err->Text().rfind(row.err, 0), 0u) << out.err->Text();
    }
    EXPECT_TRUE(out.values.empty());
  }

  // A forward to B's service: the target's addresses go to the peer store.
  auto fwd = RunCmd(root, {"p2p", "forward"}, a.env,
                    {"/x/svc", "/ip4/127.0.0.1/tcp/0", b.host->P2pAddr()});
  ASSERT_FALSE(fwd.err) << fwd.ErrText();
  EXPECT_FALSE(a.host->host->Peerstore().Addrs(b.nd->Identity).empty());
  EXPECT_EQ(RunCmd(root, {"p2p", "forward"}, a.env, {"/y/svc", "/ip4/127.0.0.1/tcp/0", b.host->P2pAddr()}).ErrText(),
            "protocol name must be within '/x/' namespace");

  auto ls = RunCmd(root, {"p2p", "ls"}, a.env, {}, {{"headers", true}});
  ASSERT_FALSE(ls.err) << ls.ErrText();
  const auto* l = ls.values.at(0).As<P2PLsOutput>();
  ASSERT_EQ(l->Listeners.size(), 1u);
  EXPECT_EQ(l->Listeners[0].TargetAddress, "/p2p/" + bid);
  auto req = cmds::NewRequest(cc::Background(), {"p2p", "ls"}, {{"headers", true}}, {}, nullptr, &root).request;
  const std::string text = TextOf(*root.Subcommands["p2p"]->Subcommands["ls"], ls.values[0], *req);
  EXPECT_EQ(text.rfind("Protocol Listen Address", 0), 0u) << text;

  auto bls = RunCmd(root, {"p2p", "ls"}, b.env, {}, {{"headers", true}});
  auto breq = cmds::NewRequest(cc::Background(), {"p2p", "ls"}, {{"headers", true}}, {}, nullptr, &root).request;
  const std::string btext = TextOf(*root.Subcommands["p2p"]->Subcommands["ls"], bls.values.at(0), *breq);
  // One header line before every row.
  size_t headers = 0;
  for (size_t at = btext.find("Protocol"); at != std::string::npos; at = btext.find("Protocol", at + 1)) ++headers;
  EXPECT_EQ(headers, 3u) << btext;
  EXPECT_NE(btext.find("/p2p/" + bid), std::string::npos);

  // Closing: criteria are required and exclusive of --all; matches are counted.
  EXPECT_EQ(RunCmd(root, {"p2p", "close"}, b.env).ErrText(), "no matching options given");
  EXPECT_EQ(RunCmd(root, {"p2p", "close"}, b.env, {}, {{"all", true}, {"protocol", std::string("/x/svc")}}).ErrText(),
            "can't combine --all with other matching options");
  auto none = RunCmd(root, {"p2p", "close"}, b.env, {}, {{"protocol", std::string("/x/none")}});
  EXPECT_EQ(none.JSON(), "0");
  auto one = RunCmd(root, {"p2p", "close"}, b.env, {}, {{"protocol", std::string("/x/svc")}, {"target-address", target}});
  EXPECT_EQ(one.JSON(), "1");
  EXPECT_EQ(TextOf(*root.Subcommands["p2p"]->Subcommands["close"], one.values.at(0)), "Closed 1 stream(s)\n");
  EXPECT_EQ(RunCmd(root, {"p2p", "close"}, b.env, {}, {{"all", true}}).JSON(), "2");
  EXPECT_EQ(RunCmd(root, {"p2p", "ls"}, b.env).JSON(), R"({"Listeners":null})");
}

TEST(P2PCmd, StreamListingAndClosing) {
  MountNode a;
  auto root = Root();
  EXPECT_EQ(RunCmd(root, {"p2p", "stream", "ls"}, a.env).JSON(), R"({"Streams":null})");
  EXPECT_FALSE(RunCmd(root, {"p2p", "stream", "close"}, a.env, {}, {{"all", true}}).err);
  EXPECT_EQ(RunCmd(root, {"p2p", "stream", "close"}, a.env).ErrText(), "no id specified");
  EXPECT_EQ(RunCmd(root, {"p2p", "stream", "close"}, a.env, {"x1"}).ErrText(),
            "strconv.ParseUint: parsing \"x1\": invalid syntax");
  // An unknown number closes nothing and is no error.
  EXPECT_FALSE(RunCmd(root, {"p2p", "stream", "close"}, a.env, {"7"}).err);
}

TEST(P2PCmd, ForwardTargetsAreParsed) {
  struct Row {
    std::string text;
    std::string err;  // "" for success
  } rows[] = {
      {"/p2p/12D3KooWRBy97UB99e3J6hiPesre1MZeuNQvfan4gBziswrRJsNK", ""},
      {"/ip4/127.0.0.1/tcp/4001/p2p/12D3KooWRBy97UB99e3J6hiPesre1MZeuNQvfan4gBziswrRJsNK", ""},
      {"/ip4/127.0.0.1/tcp/4001", "fail to resolve the multiaddr:/ip4/127.0.0.1/tcp/4001"},
      {"garbage", "failed to parse multiaddr \"garbage\""},
  };
  for (const auto& row : rows) {
    auto r = parseIpfsAddr(row.text);
    if (row.err.empty()) {
      ASSERT_TRUE(r) << row.text << ": " << r.error().Text();
      EXPECT_EQ(r->ID.String(), "12D3KooWRBy97UB99e3J6hiPesre1MZeuNQvfan4gBziswrRJsNK");
    } else {
      ASSERT_FALSE(r) << row.text;
      EXPECT_EQ(r.error().Text().rfind(row.err, 0), 0u) << r.error().Text();
    }
  }
  EXPECT_TRUE(parseIpfsAddr("/p2p/12D3KooWRBy97UB99e3J6hiPesre1MZeuNQvfan4gBziswrRJsNK")->Addrs.empty());
}

}  // namespace
}  // namespace ipfs::core::commands
