#include "ipfs/core/commands/ping.h"

#include <gtest/gtest.h>

#include <thread>

#include "ipfs/core/commands/swarm_testing.h"

namespace ipfs::core::commands {
namespace {

using namespace testing;

cmds::Command Root() {
  cmds::Command root;
  root.Subcommands["ping"] = PingCmd();
  return root;
}

std::vector<PingResult> Results(const CmdOut& o) {
  std::vector<PingResult> out;
  for (const auto& v : o.values) {
    const auto* r = v.As<PingResult>();
    out.push_back(r ? *r : PingResult{false, -1, "<" + v.TypeName() + ">"});
  }
  return out;
}

TEST(PingCmd, PingsAPeerGivenWithItsAddressAndReportsTheAverage) {
  TestNode a;
  TestHost b;
  auto root = Root();
  const std::string bid = b.host->ID().String();
  auto out = RunCmd(root, {"ping"}, a.env, {b.P2pAddr()}, {{"count", 2}});
  ASSERT_FALSE(out.err) << out.ErrText();
  auto rs = Results(out);
  ASSERT_EQ(rs.size(), 4u);
  // No lookup: the address came with the identity.
  EXPECT_EQ(rs[0].Text, "PING " + bid + ".");
  for (int i : {1, 2}) {
    EXPECT_TRUE(rs[i].Success);
    EXPECT_GT(rs[i].Time, 0);
    EXPECT_EQ(rs[i].Text, "");
  }
  EXPECT_TRUE(rs[3].Success);
  EXPECT_EQ(rs[3].Text.rfind("Average latency: ", 0), 0u) << rs[3].Text;
  EXPECT_EQ(rs[3].Text.substr(rs[3].Text.size() - 2), "ms");
  // The round trips were recorded for the peer.
  EXPECT_GT(a.host->host->Peerstore().LatencyEWMA(b.host->ID()).count(), 0);
}

// A count whose total time does not fit the clock still pings; the caller ends the run.
TEST(PingCmd, AHugeCountPingsUntilTheCallerStops) {
  TestNode a;
  TestHost b;
  auto root = Root();
  auto [ctx, cancel] = cc::WithCancel(cc::Background());
  auto nr = cmds::NewRequest(ctx, {"ping"}, {{"count", 1'000'000'000}}, {b.P2pAddr()}, nullptr, &root);
  ASSERT_TRUE(nr.request && !nr.error);
  auto pair = cmds::NewChanResponsePair(nr.request);
  std::thread t([&] { cmds::Call(root, *nr.request, *pair.emitter, a.env); });
  std::vector<PingResult> rs;
  std::optional<platform::Error> end;
  while (true) {
    auto v = pair.response->Next();
    if (!v) {
      if (!cmds::IsEOF(v.error())) end = v.error();
      break;
    }
    const auto* r = v->As<PingResult>();
    ASSERT_TRUE(r) << v->TypeName();
    rs.push_back(*r);
    if (r->Success && r->Text.empty()) cancel();  // one answer is enough
  }
  t.join();
  ASSERT_GE(rs.size(), 2u) << (end ? end->Text() : "<no error>");
  EXPECT_EQ(rs[0].Text, "PING " + b.host->ID().String() + ".");
  EXPECT_TRUE(rs[1].Success);
  EXPECT_GT(rs[1].Time, 0);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->Is(cc::Canceled())) << end->Text();
}

TEST(PingCmd, RefusalsComeBeforeAnyResult) {
  TestNode a;
  TestNode off(false);
  auto root = Root();
  const std::string self = a.nd->Identity.String();
  struct Row {
    const TestNode* node;
    std::string arg;
    cmds::OptMap opts;
    std::string err;  // a prefix of the error
  } rows[] = {
      {&a, self, {}, "error: can't ping self"},
      {&a, "/ip4/127.0.0.1/tcp/4001/p2p/" + self, {}, "error: can't ping self"},
      {&a, "/p2p/" + self, {}, "error: can't ping self"},
      {&a, "QmNotAPeer", {}, "failed to parse peer address 'QmNotAPeer': failed to parse peer ID: "},
      {&a, "/ip4/127.0.0.1/tcp/4001", {}, "failed to parse peer address '/ip4/127.0.0.1/tcp/4001': invalid p2p multiaddr"},
      {&a, "/ip4/nonsense", {}, "failed to parse peer address '/ip4/nonsense': failed to parse multiaddr"},
      {&a, "12D3KooWRBy97UB99e3J6hiPesre1MZeuNQvfan4gBziswrRJsNK", {{"count", 0}}, "ping count must be greater than 0, was 0"},
      {&a, "12D3KooWRBy97UB99e3J6hiPesre1MZeuNQvfan4gBziswrRJsNK", {{"count", -3}}, "ping count must be greater than 0, was -3"},
      {&off, "12D3KooWRBy97UB99e3J6hiPesre1MZeuNQvfan4gBziswrRJsNK", {}, "this command must be run in online mode. Try running 'ipfs daemon' first"},
  };
  for (const auto& row : rows) {
    auto out = RunCmd(root, {"ping"}, row.node->env, {row.arg}, row.opts);
    ASSERT_TRUE(out.err) << row.arg;
    EXPECT_EQ(out.err->Text().rfind(row.err, 0), 0u) << out.err->Text();
    EXPECT_TRUE(out.values.empty()) << row.arg;
  }
}

TEST(PingCmd, UnknownPeerIsLookedUpAndUnreachableOneFails) {
  TestNode a;
  auto root = Root();
  // No routing and no address: the lookup text, then the lookup's failure.
  const std::string lost = "12D3KooWRBy97UB99e3J6hiPesre1MZeuNQvfan4gBziswrRJsNK";
  auto look = RunCmd(root, {"ping"}, a.env, {lost}, {{"count", 1}});
  ASSERT_TRUE(look.err);
  EXPECT_EQ(look.err->Text().rfind("peer lookup failed: ", 0), 0u) << look.err->Text();
  ASSERT_EQ(Results(look).size(), 1u);
  EXPECT_EQ(Results(look)[0].Text, "Looking up peer " + lost);

  // An address nobody listens on: the exchange cannot start, one failed answer, "ping failed".
  auto dead = RunCmd(root, {"ping"}, a.env, {"/ip4/127.0.0.1/tcp/9/p2p/" + lost}, {{"count", 1}});
  ASSERT_TRUE(dead.err);
  EXPECT_EQ(dead.err->Text(), "ping failed");
  auto rs = Results(dead);
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].Text, "PING " + lost + ".");
  EXPECT_FALSE(rs[1].Success);
  EXPECT_EQ(rs[1].Text.rfind("Ping error: ", 0), 0u) << rs[1].Text;
}

TEST(PingCmd, TextForms) {
  auto c = PingCmd();
  struct Row {
    PingResult r;
    std::string text;
  } rows[] = {
      {{true, 0, "PING x."}, "PING x.\n"},
      {{true, 1234567, ""}, "Pong received: time=1.23 ms\n"},
      {{false, 0, ""}, "Pong failed\n"},
      {{false, 0, "Ping error: boom"}, "Ping error: boom\n"},
  };
  for (const auto& row : rows) EXPECT_EQ(TextOf(*c, row.r), row.text);
  EXPECT_EQ(cmds::Value(PingResult{true, 5, "t"}).JSON().value(), R"({"Success":true,"Time":5,"Text":"t"})");
}

}  // namespace
}  // namespace ipfs::core::commands
