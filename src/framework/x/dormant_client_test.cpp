// The command groups and routes of the modules the application does not mount (evidence, minting,
// upgrade): their shape, their argument checks in order, and that a refused command sends nothing
// to the node. The commands that build a transaction print it unsigned with --generate-only.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <memory>
#include <nlohmann/json.hpp>

#include "framework/client/flags/flags.h"
#include "framework/codec/codec.h"
#include "framework/x/crisis/crisis.h"
#include "framework/x/evidence/module.h"
#include "framework/x/gov/types/types.h"
#include "framework/x/mint/module.h"
#include "framework/x/testutil/cli.h"
#include "framework/x/testutil/init.h"
#include "framework/x/upgrade/client/proposal_handler.h"
#include "framework/x/upgrade/client/rest/tx.h"
#include "framework/x/upgrade/module.h"
#include "platform/encoding/hex.h"
#include "platform/http/body_reader.h"
#include "platform/http/recorder.h"
#include "platform/http/router.h"
#include "platform/testing/temp_dir.h"

namespace framework::x {
namespace {

using nlohmann::json;
namespace flags = framework::client::flags;
namespace ft = framework::types;

platform::amino::Codec& Cdc() {
  static const std::unique_ptr<platform::amino::Codec> cdc = [] {
    testutil::InitModules();
    gov::types::InitCodec();
    gov::types::RegisterErrors();
    upgrade::types::RegisterProposalKinds();
    upgrade::types::InitCodec();
    evidence::types::InitModule();
    mint::types::InitCodec();
    upgrade::client::InitProposalHandler();
    auto c = framework::codec::New();
    ft::RegisterCodec(*c);
    auth::types::RegisterCodec(*c);
    gov::types::RegisterCodec(*c);
    upgrade::types::RegisterCodec(*c);
    evidence::types::RegisterCodec(*c);
    crisis::RegisterCodec(*c);
    engine::crypto::cryptoamino::RegisterAmino(*c);
    c->Seal();
    return c;
  }();
  return *cdc;
}

std::string Acc(uint8_t b) { return ft::AccAddress(platform::Bytes(20, b)).String(); }

class DormantCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    flags::Settings().Reset();
    Cdc();
  }
  void TearDown() override { flags::Settings().Reset(); }
  // Settings of a command line that prints unsigned transactions for `from`.
  void GenerateOnly(const std::string& from) {
    flags::Settings().Set("home", home_.path.string());
    flags::Settings().Set("chain-id", "copyright");
    flags::Settings().Set("generate-only", "true");
    flags::Settings().Set("from", from);
  }
  platform::testing::TempDir home_{"zuln-dormant-cli"};
};

// Each tree's names and what it refuses before it reaches the node; the listener proves that
// nothing was sent.
TEST_F(DormantCommandsTest, TreesRefuseBadArgumentsBeforeSending) {
  testutil::ListeningNode node;
  ASSERT_NE(node.Port(), 0);
  auto& cdc = Cdc();
  evidence::AppModuleBasic ev;
  mint::AppModuleBasic mn;
  upgrade::AppModuleBasic up;
  using Build = std::function<flags::Command()>;
  struct Case {
    const char* what;
    Build cmd;
    std::vector<std::string> args;
    std::string want;  // a prefix of the failure's text
  };
  const std::vector<Case> cases = {
      {"evidence, two hashes", [&] { return ev.GetQueryCmd(cdc); }, {"aa", "bb"}, "parse: "},
      {"evidence, not hexadecimal", [&] { return ev.GetQueryCmd(cdc); }, {"xyz"},
       "invalid evidence hash: encoding/hex: invalid byte: U+0078 'x'"},
      {"evidence params, an argument", [&] { return ev.GetQueryCmd(cdc); }, {"params", "x"}, "parse: "},
      {"evidence tx group, a misspelt word", [&] { return ev.GetTxCmd(cdc); }, {"sumbit"},
       "unknown command \"sumbit\" for \"evidence\""},
      {"mint, misspelt", [&] { return mn.GetQueryCmd(cdc); }, {"parms"},
       "unknown command \"parms\" for \"mint\"\n\nDid you mean this?\n\tparams\n"},
      {"mint inflation, an argument", [&] { return mn.GetQueryCmd(cdc); }, {"inflation", "1"}, "parse: "},
      {"upgrade applied, no name", [&] { return up.GetQueryCmd(cdc); }, {"applied"}, "parse: "},
      {"upgrade plan, an argument", [&] { return up.GetQueryCmd(cdc); }, {"plan", "x"}, "parse: "},
      {"crisis, one argument", [&] { return crisis::AppModuleBasic().GetTxCmd(cdc); },
       {"invariant-broken", "supply"}, "parse: "},
      {"crisis, three arguments", [&] { return crisis::AppModuleBasic().GetTxCmd(cdc); },
       {"invariant-broken", "supply", "total-supply", "x"}, "parse: "},
      {"upgrade tx group has no command", [&] { return up.GetTxCmd(cdc); }, {"software-upgrade"},
       "unknown command \"software-upgrade\" for \"upgrade\""},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    const std::string got = testutil::RunCommand(c.cmd(), c.args);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.what << ": " << got;
  }
  EXPECT_EQ(node.Connections(), 0);
  EXPECT_EQ(mn.GetTxCmd(cdc), nullptr);
  EXPECT_EQ(crisis::AppModuleBasic().GetQueryCmd(cdc), nullptr);
  auto q = up.GetQueryCmd(cdc);
  EXPECT_EQ(q->get_description(), "Querying commands for the upgrade module");
  EXPECT_NE(q->get_subcommand_ptr("plan"), nullptr);
  EXPECT_NE(q->get_subcommand_ptr("applied"), nullptr);
  auto e = ev.GetQueryCmd(cdc);
  EXPECT_EQ(e->get_option("--page")->get_default_str(), "1");
  EXPECT_EQ(e->get_option("--limit")->get_default_str(), "100");
}

// The software-upgrade proposal command: the height and time conflict is found before the time is
// read, the time must be UTC with a closing Z, and a good proposal is printed unsigned.
TEST_F(DormantCommandsTest, SoftwareUpgradeCommand) {
  testutil::ListeningNode node;
  GenerateOnly(Acc(7));
  const auto& handler = upgrade::client::ProposalHandler();
  ASSERT_TRUE(handler.CLIHandler);
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {{"v2", "--upgrade-height", "10", "--time", "not a time"},
            "only one of --upgrade-time or --upgrade-height should be specified"},
           {{"v2", "--time", "2030-01-01T00:00:00+08:00"}, "parsing time"},
           {{"v2", "--title", "t", "--description", "d", "--deposit", "-1kqz", "--upgrade-height", "5"}, "invalid"},
           {{"v2", "--title", "t", "--description", "d", "--deposit", "1kqz"},
            "invalid request: must set either time or height"},
           {{"--title", "t"}, "parse: "},
           {{"v2", "--upgrade-height", "1.5"}, "parse: --upgrade-height: strconv.ParseInt: parsing \"1.5\": invalid syntax"},
       }) {
    testing::internal::CaptureStdout();
    const std::string got = testutil::RunCommand(flags::PostCommands({handler.CLIHandler(Cdc())}).front(), c.args);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
  }
  EXPECT_EQ(node.Connections(), 0);

  testing::internal::CaptureStdout();
  const std::string err = testutil::RunCommand(
      flags::PostCommands({handler.CLIHandler(Cdc())}).front(), {"v2", "--title", "Upgrade", "--description", "to v2", "--deposit", "1.5kqz", "--time",
                                  "2030-01-02T03:04:05Z", "--info", "sha256:abc"});
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(err, "");
  auto tx = json::parse(out);
  const auto& msg = tx["value"]["msg"][0];
  EXPECT_EQ(msg["type"], "framework/MsgSubmitProposal");
  EXPECT_EQ(msg["value"]["content"]["type"], "framework/SoftwareUpgradeProposal");
  EXPECT_EQ(msg["value"]["content"]["value"]["plan"],
            json({{"name", "v2"}, {"time", "2030-01-02T03:04:05Z"}, {"info", "sha256:abc"}}));
  EXPECT_EQ(msg["value"]["initial_deposit"][0]["amount"], "1500000");
  EXPECT_EQ(msg["value"]["proposer"], Acc(7));
}

// The crisis message names the sender and the invariant.
TEST_F(DormantCommandsTest, InvariantBrokenPrintsTheMessage) {
  GenerateOnly(Acc(4));
  testing::internal::CaptureStdout();
  const std::string err =
      testutil::RunCommand(crisis::AppModuleBasic().GetTxCmd(Cdc()), {"invariant-broken", "supply", "total-supply"});
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(err, "");
  const auto msg = json::parse(out)["value"]["msg"][0];
  EXPECT_EQ(msg["type"], "framework/MsgVerifyInvariant");
  EXPECT_EQ(msg["value"]["sender"], Acc(4));
  EXPECT_EQ(msg["value"]["invariant_module_name"], "supply");
  EXPECT_EQ(msg["value"]["invariant_route"], "total-supply");
}

// The common flags typed on a command are the ones its run step reads: the signer and
// generate-only of the transaction commands, the node, height and paging of the queries. Only the
// home and chain id are set in code.
TEST_F(DormantCommandsTest, TypedCommonFlagsReachTheRunStep) {
  testutil::FreshSettings(home_.path.string());
  auto& cdc = Cdc();
  auto run = [&](const flags::Command& cmd, std::vector<std::string> args) {
    testing::internal::CaptureStdout();
    const std::string err = testutil::RunCommand(cmd, std::move(args));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, "");
    return json::parse(out, nullptr, false)["value"]["msg"][0];
  };
  auto crisisMsg = run(crisis::AppModuleBasic().GetTxCmd(cdc),
                       {"invariant-broken", "supply", "total-supply", "--from", Acc(4), "--generate-only"});
  EXPECT_EQ(crisisMsg["value"]["sender"], Acc(4));
  // The upgrade proposal's command, as the governance tree places it, built before another.
  const auto& handler = upgrade::client::ProposalHandler();
  auto upgradeCmd = flags::PostCommands({handler.CLIHandler(cdc)}).front();
  flags::PostCommands({handler.CLIHandler(cdc)});
  auto up = run(upgradeCmd, {"v2", "--title", "t", "--description", "d", "--deposit", "1kqz", "--upgrade-height", "9",
                             "--generate-only", "--from", Acc(5)});
  EXPECT_EQ(up["value"]["proposer"], Acc(5));
  EXPECT_EQ(up["value"]["content"]["value"]["plan"]["height"], "9");

  testutil::FreshSettings(home_.path.string());
  testutil::RecordingNode node;
  ASSERT_NE(node.Port(), 0);
  struct Query {
    const char* what;
    flags::Command cmd;
    std::vector<std::string> args;
    std::string path;
  };
  for (const auto& q : std::vector<Query>{
           {"evidence", evidence::AppModuleBasic().GetQueryCmd(cdc),
            {"--page", "2", "--limit", "50", "--node", node.URI(), "--height", "3"}, "custom/evidence/all_evidence"},
           {"evidence params", evidence::AppModuleBasic().GetQueryCmd(cdc), {"params", "--node", node.URI(), "--height", "3"},
            "custom/evidence/parameters"},
           {"mint", mint::AppModuleBasic().GetQueryCmd(cdc), {"inflation", "--height=3", "--node=" + node.URI()},
            "custom/mint/inflation"},
           {"upgrade", upgrade::AppModuleBasic().GetQueryCmd(cdc), {"plan", "--node", node.URI(), "--height", "3"},
            "custom/upgrade/current"},
       }) {
    const size_t before = node.Requests().size();
    testing::internal::CaptureStdout();
    const std::string err = testutil::RunCommand(q.cmd, q.args);
    testing::internal::GetCapturedStdout();
    EXPECT_NE(err.find("recorded"), std::string::npos) << q.what << ": " << err;
    const auto got = node.Requests();
    ASSERT_EQ(got.size(), before + 1) << q.what;
    auto req = json::parse(got.back(), nullptr, false);
    EXPECT_EQ(req["params"]["path"], q.path) << q.what;
    EXPECT_EQ(req["params"]["height"], "3") << q.what;
    if (q.what == std::string("evidence")) {
      auto data = platform::encoding::HexDecode(req["params"]["data"].get<std::string>());
      ASSERT_TRUE(data.has_value());
      auto params = json::parse(std::string(data->begin(), data->end()), nullptr, false);
      EXPECT_EQ(params, json({{"page", "2"}, {"limit", "50"}})) << params.dump();
    }
  }
  // The paging flags are integers: anything else stops the command before the node is asked.
  for (const auto& [flag, value] : std::vector<std::pair<std::string, std::string>>{{"--page", "two"}, {"--limit", "0.5"}}) {
    const size_t before = node.Requests().size();
    EXPECT_EQ(testutil::RunCommand(evidence::AppModuleBasic().GetQueryCmd(cdc), {flag, value, "--node", node.URI()}),
              "parse: " + flag + ": strconv.ParseInt: parsing \"" + value + "\": invalid syntax");
    EXPECT_EQ(node.Requests().size(), before) << flag;
  }
}

// The two proposal routes answer unsigned transactions; unlike the command, the plan route takes
// any RFC 3339 offset.
TEST_F(DormantCommandsTest, UpgradeProposalRoutes) {
  framework::client::context::CLIContext ctx;
  ctx = ctx.WithCodec(Cdc());
  platform::http::Router router;
  upgrade::AppModuleBasic().RegisterRESTRoutes(ctx, router);
  auto post = [&](const std::string& target, const json& body) {
    platform::http::Request r;
    r.method = "POST";
    EXPECT_TRUE(r.SetTarget(target));
    r.SetBody(std::make_unique<platform::http::StringBodyReader>(body.dump()));
    platform::http::ResponseRecorder w;
    router.ServeHTTP(r, w);
    return std::make_pair(w.Code(), w.Body());
  };
  const json base = {{"from", Acc(3)}, {"chain_id", "copyright"}, {"account_number", "1"}, {"sequence", "2"}};
  struct Case {
    const char* what;
    std::string target;
    json body;
    int status;
    std::string contains;
  };
  const std::vector<Case> cases = {
      {"both time and height", "/upgrade/plan",
       {{"base_req", base}, {"title", "t"}, {"description", "d"}, {"upgrade_name", "v2"}, {"upgrade_height", "5"},
        {"upgrade_time", "2030-01-01T00:00:00Z"}},
       400, "invalid request: cannot set both time and height"},
      {"a time that is not RFC 3339", "/upgrade/plan",
       {{"base_req", base}, {"title", "t"}, {"description", "d"}, {"upgrade_name", "v2"}, {"upgrade_time", "soon"}},
       400, "parsing time"},
      {"a bad sender", "/upgrade/plan",
       {{"base_req", {{"from", "zuln1bad"}, {"chain_id", "copyright"}}}, {"upgrade_name", "v2"}}, 401,
       "invalid from address"},
      {"a time with an offset", "/upgrade/plan",
       {{"base_req", base}, {"title", "t"}, {"description", "d"}, {"upgrade_name", "v2"},
        {"upgrade_time", "2030-01-01T08:00:00+08:00"}},
       200, "\"time\":\"2030-01-01T00:00:00Z\""},
      {"cancel", "/upgrade/cancel", {{"base_req", base}, {"title", "t"}, {"description", "d"}}, 200,
       "framework/CancelSoftwareUpgradeProposal"},
      {"cancel without a title", "/upgrade/cancel", {{"base_req", base}, {"description", "d"}}, 400,
       "proposal title cannot be blank"},
  };
  for (const auto& c : cases) {
    auto [status, body] = post(c.target, c.body);
    EXPECT_EQ(status, c.status) << c.what << ": " << body;
    EXPECT_NE(body.find(c.contains), std::string::npos) << c.what << ": " << body;
  }
  // The governance sub-route of the pair is the plan route.
  const auto rh = upgrade::client::ProposalHandler().RESTHandler(ctx);
  EXPECT_EQ(rh.SubRoute, "upgrade");
}

}  // namespace
}  // namespace framework::x
