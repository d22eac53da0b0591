#include "ipfs/core/commands/swarm.h"

#include <gtest/gtest.h>

#include <atomic>

#include "ipfs/commands/context.h"
#include "ipfs/core/commands/swarm_testing.h"
#include "ipfs/core/coreapi/swarm.h"
#include "p2p/core/peerstore/peerstore.h"
#include "p2p/swarm/swarm.h"

namespace ipfs::core::commands {
namespace {

using namespace testing;
namespace madns = multiaddr::madns;

cmds::Command Root() {
  cmds::Command root;
  root.Subcommands["swarm"] = SwarmCmd();
  return root;
}

std::vector<std::string> Strings(const CmdOut& o) {
  if (o.values.empty()) return {"<none>"};
  const auto* l = o.values[0].As<stringList>();
  if (!l) return {"<not a stringList: " + o.values[0].TypeName() + ">"};
  return l->Strings.value_or(std::vector<std::string>{"<null>"});
}

TEST(SwarmCmd, ConnectListAndDisconnectOverLoopback) {
  TestNode a;
  TestHost b;
  auto root = Root();
  const std::string bid = b.host->ID().String();

  auto c = RunCmd(root, {"swarm", "connect"}, a.env, {b.P2pAddr()});
  ASSERT_FALSE(c.err) << c.ErrText();
  EXPECT_EQ(Strings(c), std::vector<std::string>{"connect " + bid + " success"});
  // The connection manager keeps a peer the user asked for.
  EXPECT_EQ(a.host->connMgr->GetTagInfo(b.host->ID()).Tags["user-connect"], 100);

  // Without flags: address and peer only, the other fields at their zero values.
  auto p = RunCmd(root, {"swarm", "peers"}, a.env);
  ASSERT_FALSE(p.err) << p.ErrText();
  const std::string addr = a.host->host->Network().ConnsToPeer(b.host->ID()).at(0)->RemoteMultiaddr().String();
  EXPECT_EQ(p.JSON(), R"({"Peers":[{"Addr":")" + addr + R"(","Peer":")" + bid +
                          R"(","Latency":"","Muxer":"","Direction":0,"Streams":null}]})");
  EXPECT_EQ(TextOf(*root.Subcommands["swarm"]->Subcommands["peers"], p.values[0]),
            addr + "/p2p/" + bid + "\n");

  // Verbose: the dial was ours, and a latency is either measured or "n/a".
  auto v = RunCmd(root, {"swarm", "peers"}, a.env, {}, {{"verbose", true}});
  ASSERT_FALSE(v.err) << v.ErrText();
  const auto& info = v.values.at(0).As<connInfos>()->Peers.at(0);
  EXPECT_EQ(info.Direction, 2);
  EXPECT_FALSE(info.Latency.empty());
  const std::string line = TextOf(*root.Subcommands["swarm"]->Subcommands["peers"], v.values[0]);
  EXPECT_NE(line.find(" outbound\n"), std::string::npos) << line;

  // The known addresses include B's; B's own listing is sorted text.
  auto known = RunCmd(root, {"swarm", "addrs"}, a.env);
  ASSERT_FALSE(known.err) << known.ErrText();
  const auto* m = known.values.at(0).As<addrMap>();
  ASSERT_TRUE(m && m->Addrs && m->Addrs->count(bid));
  const std::string text = TextOf(*root.Subcommands["swarm"]->Subcommands["addrs"], known.values[0]);
  EXPECT_NE(text.find(bid + " (" + std::to_string(m->Addrs->at(bid).size()) + ")\n\t"), std::string::npos) << text;

  // A transport part that is not the connection's: nothing closes, the run still succeeds.
  auto wrong = RunCmd(root, {"swarm", "disconnect"}, a.env, {"/ip4/127.0.0.1/tcp/1/p2p/" + bid});
  ASSERT_FALSE(wrong.err) << wrong.ErrText();
  EXPECT_EQ(Strings(wrong), std::vector<std::string>{"disconnect " + bid + " failure: conn not found"});

  auto d = RunCmd(root, {"swarm", "disconnect"}, a.env, {"/p2p/" + bid});
  ASSERT_FALSE(d.err) << d.ErrText();
  EXPECT_EQ(Strings(d), std::vector<std::string>{"disconnect " + bid + " success"});
  EXPECT_TRUE(Eventually([&] { return a.host->host->Network().ConnsToPeer(b.host->ID()).empty(); }));
  auto again = RunCmd(root, {"swarm", "disconnect"}, a.env, {"/p2p/" + bid});
  ASSERT_FALSE(again.err) << again.ErrText();
  EXPECT_EQ(Strings(again), std::vector<std::string>{"disconnect " + bid + " failure: not connected"});

  auto none = RunCmd(root, {"swarm", "peers"}, a.env);
  EXPECT_EQ(none.JSON(), R"({"Peers":null})");
}

TEST(SwarmCmd, TwoAddressesOfOnePeerGiveOneConnect) {
  TestNode a;
  TestHost b;
  auto root = Root();
  const std::string bid = b.host->ID().String();
  auto c = RunCmd(root, {"swarm", "connect"}, a.env, {b.P2pAddr(), "/p2p/" + bid});
  ASSERT_FALSE(c.err) << c.ErrText();
  EXPECT_EQ(Strings(c), std::vector<std::string>{"connect " + bid + " success"});
}

TEST(SwarmCmd, BadAddressesAreRefusedAndNothingIsConnected) {
  TestNode a;
  TestHost b;
  auto root = Root();
  // A peer whose only address has nobody listening.
  auto gone = p2p::core::crypto::GenerateKeyPair(int(p2p::core::crypto::KeyType_Ed25519), 0)->first;
  const std::string goneID = p2p::core::peer::IDFromPrivateKey(*gone).value().String();
  struct Row {
    std::vector<std::string> args;
    std::string err;  // a prefix of the error text
  } rows[] = {
      {{"not-an-address"}, "failed to parse multiaddr \"not-an-address\""},
      {{"/ip4/127.0.0.1/tcp/1"}, "found no ipfs peers at /ip4/127.0.0.1/tcp/1"},
      {{"/ip4/127.0.0.1/tcp/4001/p2p-through"}, "found no ipfs peers at /ip4/127.0.0.1/tcp/4001/p2p-through"},
      {{"/p2p/not-a-peer-id"}, "failed to parse multiaddr"},
      // All or nothing: the reachable peer is not reported when another one fails.
      {{b.P2pAddr(), "/ip4/127.0.0.1/tcp/9/p2p/" + goneID}, "connect " + goneID + " failure: "},
  };
  for (const auto& row : rows) {
    auto out = RunCmd(root, {"swarm", "connect"}, a.env, row.args);
    ASSERT_TRUE(out.err) << row.args[0];
    EXPECT_EQ(out.err->Text().rfind(row.err, 0), 0u) << out.err->Text();
    EXPECT_TRUE(out.values.empty());
  }
  auto d = RunCmd(root, {"swarm", "disconnect"}, a.env, {"/ip4/127.0.0.1/tcp/1"});
  ASSERT_TRUE(d.err);
  EXPECT_EQ(d.err->Text(), "found no ipfs peers at /ip4/127.0.0.1/tcp/1");
}

TEST(SwarmCmd, OfflineNodeRefusesWithTheTwoTexts) {
  TestNode off(false);
  auto root = Root();
  const std::string apiText = "this action must be run in online mode, try running 'ipfs daemon' first";
  const std::string cmdText = "this command must be run in online mode. Try running 'ipfs daemon' first";
  struct Row {
    std::vector<std::string> path;
    std::vector<std::string> args;
    std::string err;
  } rows[] = {
      {{"swarm", "peers"}, {}, apiText},
      {{"swarm", "addrs"}, {}, apiText},
      {{"swarm", "addrs", "local"}, {}, apiText},
      {{"swarm", "addrs", "listen"}, {}, apiText},
      {{"swarm", "connect"},
       {"/ip4/127.0.0.1/tcp/1/p2p/12D3KooWRBy97UB99e3J6hiPesre1MZeuNQvfan4gBziswrRJsNK"},
       "connect 12D3KooWRBy97UB99e3J6hiPesre1MZeuNQvfan4gBziswrRJsNK failure: " + apiText},
      {{"swarm", "filters"}, {}, cmdText},
      {{"swarm", "filters", "add"}, {"/ip4/10.0.0.0/ipcidr/8"}, cmdText},
  };
  // The same through the command context every command runs with.
  auto cctx = std::make_shared<ipfs::commands::Context>();
  cctx->ConfigRoot = off.root;
  cctx->SetConstructNode([nd = off.nd]() -> platform::Result<std::shared_ptr<node::IpfsNode>> { return nd; });
  const cmds::Environment viaContext = cctx;
  for (const cmds::Environment* env : {static_cast<const cmds::Environment*>(&off.env), &viaContext}) {
    for (const auto& row : rows) {
      auto out = RunCmd(root, row.path, *env, row.args);
      ASSERT_TRUE(out.err) << row.path.back();
      EXPECT_EQ(out.err->Text(), row.err) << row.path.back();
    }
  }
}

TEST(SwarmCmd, AddrsLocalWithIdAndListen) {
  TestNode a;
  auto root = Root();
  auto local = RunCmd(root, {"swarm", "addrs", "local"}, a.env, {}, {{"id", true}});
  ASSERT_FALSE(local.err) << local.ErrText();
  auto got = Strings(local);
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  for (const auto& s : got) {
    EXPECT_EQ(s.substr(s.size() - a.nd->Identity.String().size() - 5), "/p2p/" + a.nd->Identity.String());
  }
  auto listen = RunCmd(root, {"swarm", "addrs", "listen"}, a.env);
  ASSERT_FALSE(listen.err) << listen.ErrText();
  auto ls = Strings(listen);
  EXPECT_NE(std::find(ls.begin(), ls.end(), a.host->host->Addrs().at(0).String()), ls.end());
}

TEST(SwarmView, KnownAddrsSortByTextNotByNumber) {
  TestNode a;
  auto other = p2p::core::crypto::GenerateKeyPair(int(p2p::core::crypto::KeyType_Ed25519), 0)->first;
  auto id = p2p::core::peer::IDFromPrivateKey(*other).value();
  a.host->host->Peerstore().AddAddrs(id,
                                     {multiaddr::StringCast("/ip4/192.0.2.9/udp/4001/quic"),
                                      multiaddr::StringCast("/ip4/192.0.2.10/udp/4001/quic")},
                                     std::chrono::minutes(10));
  auto known = a.api->Swarm().KnownAddrs(cc::Background()).value();
  ASSERT_EQ(known[id].size(), 2u);
  EXPECT_EQ(known[id][0].String(), "/ip4/192.0.2.10/udp/4001/quic");
  EXPECT_EQ(known[id][1].String(), "/ip4/192.0.2.9/udp/4001/quic");
  EXPECT_EQ(a.api->Swarm().Disconnect(cc::Background(), multiaddr::StringCast("/ip4/192.0.2.9/tcp/1"))
                .error().Text(),
            "invalid p2p multiaddr");
}

// A DNS stand-in: names map to address lists; "fail.example" fails; "slow.example" answers
// only when the caller gives up.
class StubDNS final : public madns::Backend {
 public:
  platform::Result<std::vector<madns::IPAddr>> LookupIPAddr(const cc::Context& ctx,
                                                                     std::string_view host) override {
    ++lookups;
    if (host == "slow.example") {
      cc::Select sel;
      sel.Done(ctx);
      sel.Run();
      return platform::Err(ctx.Err()->Text());
    }
    if (host == "fail.example") return platform::Err("lookup fail.example: no such host");
    return std::vector<madns::IPAddr>{};
  }
  platform::Result<std::vector<std::string>> LookupTXT(const cc::Context& ctx,
                                                       std::string_view name) override {
    ++lookups;
    if (name == "_dnsaddr.peers.example") {
      return std::vector<std::string>{
          "dnsaddr=/ip4/198.51.100.1/tcp/4001/p2p/12D3KooWRBy97UB99e3J6hiPesre1MZeuNQvfan4gBziswrRJsNK",
          "dnsaddr=/ip4/198.51.100.2/tcp/4001"};
    }
    if (name == "_dnsaddr.nopeers.example") {
      return std::vector<std::string>{"dnsaddr=/ip4/198.51.100.3/tcp/4001"};
    }
    if (name == "_dnsaddr.fail.example") return platform::Err("lookup fail.example: no such host");
    (void)ctx;
    return std::vector<std::string>{};
  }
  std::atomic<int> lookups{0};
};

TEST(SwarmResolve, LookupsKeepPeerAddressesAndFailAllOrNothing) {
  auto stub = std::make_shared<StubDNS>();
  madns::Resolver res(stub);
  const std::string peerAddr =
      "/dns4/never.example/tcp/4001/p2p/12D3KooWRBy97UB99e3J6hiPesre1MZeuNQvfan4gBziswrRJsNK";
  // An address that already ends in a peer is used as it is, DNS part and all.
  auto kept = resolveAddresses(cc::Background(), {peerAddr}, res);
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ(kept->at(0).String(), peerAddr);
  EXPECT_EQ(stub->lookups.load(), 0);

  // Only the resolved addresses that end in a peer are passed on.
  auto found = resolveAddresses(cc::Background(), {"/dnsaddr/peers.example"}, res);
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->at(0).String(),
            "/ip4/198.51.100.1/tcp/4001/p2p/12D3KooWRBy97UB99e3J6hiPesre1MZeuNQvfan4gBziswrRJsNK");

  struct Row {
    std::vector<std::string> texts;
    std::string err;
  } rows[] = {
      {{"/dnsaddr/nopeers.example"}, "found no ipfs peers at /dnsaddr/nopeers.example"},
      {{"/dnsaddr/peers.example", "/dnsaddr/fail.example"}, "lookup fail.example: no such host"},
      {{"/dnsaddr/peers.example", "/bogus/1"}, "failed to parse multiaddr \"/bogus/1\""},
  };
  for (const auto& row : rows) {
    auto r = resolveAddresses(cc::Background(), row.texts, res);
    ASSERT_FALSE(r) << row.texts.back();
    EXPECT_EQ(r.error().Text().rfind(row.err, 0), 0u) << r.error().Text();
  }

  // A look-up that does not answer fails the call when the caller's time is up.
  auto [ctx, cancel] = cc::WithTimeout(cc::Background(), 200ms);
  auto slow = resolveAddresses(ctx, {"/dnsaddr/peers.example", "/dns4/slow.example/tcp/1"}, res);
  cancel();
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().Text(), "context deadline exceeded");
}

TEST(SwarmFilters, AddAndRemoveChangeTheLiveSetAndTheConfiguration) {
  TestNode a;
  auto root = Root();
  auto cfgFilters = [&] { return a.nd->Repo->Config().value()->Swarm.AddrFilters; };
  const std::string A = "/ip4/10.0.0.0/ipcidr/8", B = "/ip4/192.168.0.0/ipcidr/16",
                    C = "/ip6/fe80::/ipcidr/10";
  {
    auto cfg = *a.nd->Repo->Config().value();
    cfg.Swarm.AddrFilters = std::vector<std::string>{B, C};
    ASSERT_TRUE(a.nd->Repo->SetConfig(cfg));
  }
  auto add = RunCmd(root, {"swarm", "filters", "add"}, a.env, {A, B, A});
  ASSERT_FALSE(add.err) << add.ErrText();
  EXPECT_EQ(Strings(add), (std::vector<std::string>{A, B}));
  EXPECT_EQ(cfgFilters(), (std::vector<std::string>{A, B, C}));
  auto live = RunCmd(root, {"swarm", "filters"}, a.env);
  EXPECT_EQ(Strings(live), (std::vector<std::string>{A, B}));
  // The live set now refuses dials into the network.
  auto* sw = dynamic_cast<p2p::swarm::Swarm*>(&a.host->host->Network());
  ASSERT_NE(sw, nullptr);
  EXPECT_TRUE(sw->Filters.AddrBlocked(multiaddr::StringCast("/ip4/10.1.2.3/tcp/4001")));

  // A bad text fails and the configuration stays as it was.
  for (const std::string bad : {"/ip4/10.0.0.0/tcp/8", "/ip4/10.0.0.0/ipcidr/99", "nonsense"}) {
    auto r = RunCmd(root, {"swarm", "filters", "add"}, a.env, {bad});
    ASSERT_TRUE(r.err) << bad;
    EXPECT_EQ(cfgFilters(), (std::vector<std::string>{A, B, C})) << bad;
  }
  EXPECT_EQ(RunCmd(root, {"swarm", "filters", "add"}, a.env, {"/ip4/10.0.0.0/tcp/8"}).ErrText(),
            "invalid multiaddr-filter format");

  auto rm = RunCmd(root, {"swarm", "filters", "rm"}, a.env, {C, B, "/ip4/1.0.0.0/ipcidr/8"});
  ASSERT_FALSE(rm.err) << rm.ErrText();
  EXPECT_EQ(Strings(rm), (std::vector<std::string>{B, C}));  // configuration order
  EXPECT_EQ(cfgFilters(), std::vector<std::string>{A});
  EXPECT_EQ(Strings(RunCmd(root, {"swarm", "filters"}, a.env)), std::vector<std::string>{A});

  auto none = RunCmd(root, {"swarm", "filters", "rm"}, a.env, {B});
  ASSERT_FALSE(none.err);
  EXPECT_EQ(none.JSON(), R"({"Strings":[]})");

  // "*" removes everything and ignores what follows; a second "all" finds nothing: null.
  auto all = RunCmd(root, {"swarm", "filters", "rm"}, a.env, {"*", "nonsense"});
  ASSERT_FALSE(all.err) << all.ErrText();
  EXPECT_EQ(Strings(all), std::vector<std::string>{A});
  EXPECT_FALSE(cfgFilters().has_value());
  EXPECT_EQ(RunCmd(root, {"swarm", "filters"}, a.env).JSON(), R"({"Strings":null})");
  auto again = RunCmd(root, {"swarm", "filters", "rm"}, a.env, {"all"});
  EXPECT_EQ(again.JSON(), R"({"Strings":null})");
  EXPECT_FALSE(cfgFilters().has_value());
}

TEST(SwarmFilters, ConcurrentAddsLoseNoFilter) {
  TestNode a;
  auto root = Root();
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      auto r = RunCmd(root, {"swarm", "filters", "add"}, a.env,
                      {"/ip4/10." + std::to_string(i) + ".0.0/ipcidr/16"});
      EXPECT_FALSE(r.err) << r.ErrText();
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(a.nd->Repo->Config().value()->Swarm.AddrFilters.value_or(std::vector<std::string>{}).size(), 8u);
}

}  // namespace
}  // namespace ipfs::core::commands
