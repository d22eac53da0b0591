#include "ipfs/core/commands/bitswap.h"

#include <gtest/gtest.h>

#include "ipfs/bitswap/bitswap.h"
#include "ipfs/bitswap/network/network.h"
#include "ipfs/core/commands/stat.h"
#include "ipfs/core/commands/swarm.h"
#include "ipfs/core/commands/swarm_testing.h"

namespace ipfs::core::commands {
namespace {

using namespace testing;

cmds::Command Root() {
  cmds::Command root;
  root.Subcommands["bitswap"] = BitswapCmd();
  root.Subcommands["stats"] = StatsCmd();
  root.Subcommands["swarm"] = SwarmCmd();
  return root;
}

// A TestNode whose block exchange is bitswap over its host.
struct BitswapNode : TestNode {
  BitswapNode() {
    net = bitswap::network::NewFromIpfsHost(*host->host, nullptr, nullptr);
    engine = bitswap::Bitswap::New(cc::Background(), net, nd->Blockstore);
    nd->Exchange = engine;
  }
  ~BitswapNode() {
    nd->Exchange.reset();
    (void)engine->Close();
  }
  std::shared_ptr<bitswap::network::BitSwapNetwork> net;
  std::shared_ptr<bitswap::Bitswap> engine;
};

const bitswapStat& StatOf(const CmdOut& o) {
  static const bitswapStat none;
  const auto* s = o.values.empty() ? nullptr : o.values[0].As<bitswapStat>();
  return s ? *s : none;
}

TEST(BitswapCmd, AfterAFetchBothSidesCountTheBlockAndTheLedger) {
  BitswapNode a, b;
  auto root = Root();
  platform::ipld::Block blk(platform::ToBytes(std::string("a block only A holds, for B to fetch")));
  ASSERT_TRUE(a.nd->Blockstore->Put(blk));
  ASSERT_TRUE(a.engine->HasBlock(blk));

  auto c = RunCmd(root, {"swarm", "connect"}, b.env, {a.host->P2pAddr()});
  ASSERT_FALSE(c.err) << c.ErrText();
  auto [ctx, cancel] = cc::WithTimeout(cc::Background(), 60s);
  auto got = b.engine->GetBlock(ctx, blk.Cid());
  cancel();
  ASSERT_TRUE(got) << got.error().Text();

  // B: one block, no duplicates, nothing wanted any more: [] for its own list.
  ASSERT_TRUE(Eventually([&] { return b.engine->GetWantlist().empty(); }));
  auto bs = RunCmd(root, {"bitswap", "stat"}, b.env);
  ASSERT_FALSE(bs.err) << bs.ErrText();
  EXPECT_EQ(StatOf(bs).BlocksReceived, 1u);
  EXPECT_EQ(StatOf(bs).DataReceived, blk.RawData().size());
  EXPECT_EQ(StatOf(bs).DupBlksReceived, 0u);
  EXPECT_NE(bs.JSON().find(R"("Wantlist":[],)"), std::string::npos) << bs.JSON();
  EXPECT_EQ(RunCmd(root, {"bitswap", "wantlist"}, b.env).JSON(), R"({"Keys":[]})");
  // Asking for one's own identity is asking for one's own list.
  EXPECT_EQ(RunCmd(root, {"bitswap", "wantlist"}, b.env, {}, {{"peer", b.nd->Identity.String()}}).JSON(),
            R"({"Keys":[]})");

  // A: it sent the block, B is a partner, and the ledger shows the bytes.
  ASSERT_TRUE(Eventually([&] { return a.engine->Stat()->BlocksSent >= 1; }));
  auto as = RunCmd(root, {"bitswap", "stat"}, a.env, {}, {{"verbose", true}});
  ASSERT_FALSE(as.err) << as.ErrText();
  const auto& st = StatOf(as);
  EXPECT_GE(st.BlocksSent, 1u);
  EXPECT_NE(std::find(st.Peers.begin(), st.Peers.end(), b.nd->Identity.String()), st.Peers.end());
  const std::string text = TextOf(*root.Subcommands["bitswap"]->Subcommands["stat"], as.values[0],
                                  *cmds::NewRequest(cc::Background(), {"bitswap", "stat"},
                                                    {{"verbose", true}}, {}, nullptr, &root).request);
  EXPECT_EQ(text.rfind("bitswap status\n\tprovides buffer: ", 0), 0u) << text;
  EXPECT_NE(text.find("\tpartners [" + std::to_string(st.Peers.size()) + "]\n\t\t"), std::string::npos) << text;

  auto led = RunCmd(root, {"bitswap", "ledger"}, a.env, {b.nd->Identity.String()});
  ASSERT_FALSE(led.err) << led.ErrText();
  const auto* r = led.values.at(0).As<bitswapReceipt>();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Peer, b.nd->Identity.String());
  EXPECT_GT(r->Sent, 0u);
  // A partner with nothing outstanding has no list: null, not [].
  EXPECT_EQ(RunCmd(root, {"bitswap", "wantlist"}, a.env, {}, {{"peer", b.nd->Identity.String()}}).JSON(),
            R"({"Keys":null})");

  // The host's meters saw the traffic, in total and for the peer; a protocol never used is zero.
  auto bw = RunCmd(root, {"stats", "bw"}, a.env);
  ASSERT_FALSE(bw.err) << bw.ErrText();
  EXPECT_NE(bw.JSON().find(R"({"TotalIn":)"), std::string::npos);
  auto never = RunCmd(root, {"stats", "bw"}, a.env, {}, {{"proto", std::string("/never/1.0.0")}});
  EXPECT_EQ(never.JSON(), R"({"TotalIn":0,"TotalOut":0,"RateIn":0,"RateOut":0})");
}

TEST(BitswapCmd, LedgerOfAStrangerAndTextForms) {
  BitswapNode a;
  auto root = Root();
  const std::string stranger = "12D3KooWRBy97UB99e3J6hiPesre1MZeuNQvfan4gBziswrRJsNK";
  auto led = RunCmd(root, {"bitswap", "ledger"}, a.env, {stranger});
  ASSERT_FALSE(led.err) << led.ErrText();
  EXPECT_EQ(TextOf(*root.Subcommands["bitswap"]->Subcommands["ledger"], led.values[0]),
            "Ledger for " + stranger +
                "\nDebt ratio:\t0.000000\nExchanges:\t0\nBytes sent:\t0\nBytes received:\t0\n\n");

  auto st = RunCmd(root, {"bitswap", "stat"}, a.env, {}, {{"human", true}});
  ASSERT_FALSE(st.err) << st.ErrText();
  auto req = cmds::NewRequest(cc::Background(), {"bitswap", "stat"}, {{"human", true}}, {}, nullptr, &root).request;
  EXPECT_EQ(TextOf(*root.Subcommands["bitswap"]->Subcommands["stat"], st.values[0], *req),
            "bitswap status\n\tprovides buffer: 0 / 256\n\tblocks received: 0\n\tblocks sent: 0\n"
            "\tdata received: 0 B\n\tdata sent: 0 B\n\tdup blocks received: 0\n"
            "\tdup data received: 0 B\n\twantlist [0 keys]\n\tpartners [0]\n");
  // One record under two paths.
  EXPECT_EQ(root.Subcommands["bitswap"]->Subcommands["stat"], root.Subcommands["stats"]->Subcommands["bitswap"]);
}

TEST(BitswapCmd, RefusalsByKind) {
  TestNode off(false);
  TestNode plain;  // online, but its exchange is not bitswap
  BitswapNode a;
  auto root = Root();
  const std::string offText = "this command must be run in online mode. Try running 'ipfs daemon' first";
  struct Row {
    const TestNode* node;
    std::vector<std::string> path;
    std::vector<std::string> args;
    cmds::OptMap opts;
    std::string err;  // a prefix
    cmds::ErrorType code;
  } rows[] = {
      {&off, {"bitswap", "stat"}, {}, {}, offText, cmds::ErrorType::ErrClient},
      {&off, {"bitswap", "wantlist"}, {}, {}, offText, cmds::ErrorType::ErrNormal},
      {&off, {"bitswap", "ledger"}, {"x"}, {}, offText, cmds::ErrorType::ErrNormal},
      {&off, {"bitswap", "reprovide"}, {}, {}, offText, cmds::ErrorType::ErrNormal},
      {&off, {"stats", "bw"}, {}, {}, offText, cmds::ErrorType::ErrClient},
      {&plain, {"bitswap", "stat"}, {}, {}, "expected type *bitswap.Bitswap, got ", cmds::ErrorType::ErrNormal},
      {&a, {"bitswap", "ledger"}, {"not-a-peer"}, {}, "failed to parse peer ID: ", cmds::ErrorType::ErrNormal},
      {&a, {"bitswap", "wantlist"}, {}, {{"peer", std::string("not-a-peer")}}, "failed to parse peer ID: ", cmds::ErrorType::ErrNormal},
      {&a, {"stats", "bw"}, {}, {{"peer", std::string("x")}, {"proto", std::string("/y")}}, "please only specify peer OR protocol", cmds::ErrorType::ErrClient},
      {&a, {"stats", "bw"}, {}, {{"peer", std::string("not-a-peer")}}, "failed to parse peer ID: ", cmds::ErrorType::ErrNormal},
      // The interval is read even without polling.
      {&a, {"stats", "bw"}, {}, {{"interval", std::string("soon")}}, "time: invalid duration ", cmds::ErrorType::ErrNormal},
  };
  for (const auto& row : rows) {
    auto out = RunCmd(root, row.path, row.node->env, row.args, row.opts);
    ASSERT_TRUE(out.err) << row.path.back();
    EXPECT_EQ(out.err->Text().rfind(row.err, 0), 0u) << out.err->Text();
    EXPECT_EQ(cmds::ClassOf(*out.err), row.code) << out.err->Text();
    EXPECT_TRUE(out.values.empty());
  }
  TestNode noMeter;
  noMeter.Finish(coreapi::NetServices{.Host = noMeter.host->host, .ConnMgr = noMeter.host->connMgr});
  EXPECT_EQ(RunCmd(root, {"stats", "bw"}, noMeter.env).ErrText(), "bandwidth reporter disabled in config");
}

TEST(StatsBw, PollingGoesOnUntilTheRequestEnds) {
  TestNode a;
  auto root = Root();
  auto [ctx, cancel] = cc::WithTimeout(cc::Background(), 300ms);
  auto out = RunCmd(root, {"stats", "bw"}, a.env, {},
                    {{"poll", true}, {"interval", std::string("20ms")}}, ctx);
  cancel();
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->Text(), "context deadline exceeded");
  EXPECT_GE(out.values.size(), 2u);
}

TEST(HumanBytes, DecimalUnitsAndRounding) {
  struct Row {
    uint64_t n;
    const char* text;
  } rows[] = {{0, "0 B"},         {9, "9 B"},          {10, "10 B"},       {999, "999 B"},
              {1000, "1.0 kB"},   {1500, "1.5 kB"},    {12500, "12 kB"},   {13500, "14 kB"},
              {250000, "250 kB"}, {1000000, "1.0 MB"}, {18000000000000000000ull, "18 EB"}};
  for (const auto& r : rows) EXPECT_EQ(HumanBytes(r.n), r.text) << r.n;
}

}  // namespace
}  // namespace ipfs::core::commands
