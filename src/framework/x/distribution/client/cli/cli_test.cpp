// The distribution commands: argument checks in order (nothing sent to the node when they fail),
// the chunking of withdraw-all-rewards, the proposal file reader and the proposal route.
#include "framework/x/distribution/client/cli/cli.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "framework/codec/codec.h"
#include "framework/x/distribution/client/proposal_handler.h"
#include "framework/x/distribution/module.h"
#include "framework/x/distribution/types/msgs.h"
#include "framework/x/distribution/types/proposal.h"
#include "framework/x/gov/types/types.h"
#include "framework/x/testutil/cli.h"
#include "framework/x/testutil/init.h"
#include "platform/http/body_reader.h"
#include "platform/http/recorder.h"
#include "platform/http/router.h"
#include "platform/testing/temp_dir.h"

namespace framework::x::distribution::client::cli {
namespace {

using nlohmann::json;
namespace flags = framework::client::flags;
namespace ft = framework::types;

platform::amino::Codec& Cdc() {
  static const std::unique_ptr<platform::amino::Codec> cdc = [] {
    testutil::InitModules();
    gov::types::InitCodec();
    gov::types::RegisterErrors();
    types::InitCodec();
    types::RegisterErrors();
    types::RegisterProposalKind();
    InitProposalHandler();
    auto c = framework::codec::New();
    ft::RegisterCodec(*c);
    auth::types::RegisterCodec(*c);
    gov::types::RegisterCodec(*c);
    types::RegisterCodec(*c);
    engine::crypto::cryptoamino::RegisterAmino(*c);
    c->Seal();
    return c;
  }();
  return *cdc;
}

std::string Acc(uint8_t b) { return ft::AccAddress(platform::Bytes(20, b)).String(); }
std::string Val(uint8_t b) { return ft::ValAddress(platform::Bytes(20, b)).String(); }

class DistributionCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    flags::Settings().Reset();
    Cdc();
    flags::Settings().Set("home", home_.path.string());
    flags::Settings().Set("chain-id", "copyright");
    flags::Settings().Set("generate-only", "true");
    flags::Settings().Set("from", Acc(7));
    flags::Settings().Set("keyring-backend", "file");  // the transaction flags' default
  }
  void TearDown() override { flags::Settings().Reset(); }

  // The messages each send call was given.
  struct Recorder {
    std::vector<std::vector<ft::MsgPtr>> sent;
    size_t failAt = 0;  // 1-based call that fails; 0: none
    SendFn Fn() {
      return [this](const CLIContext&, const auth::types::TxBuilder&, const std::vector<ft::MsgPtr>& msgs)
                 -> platform::Result<void> {
        sent.push_back(msgs);
        if (sent.size() == failAt) return platform::Err("chunk " + std::to_string(failAt) + " refused");
        return {};
      };
    }
  };

  std::string WriteFile(const std::string& name, const std::string& contents) {
    auto path = (home_.path / name).string();
    std::ofstream(path) << contents;
    return path;
  }

  platform::testing::TempDir home_{"zuln-distr-cli"};
};

TEST_F(DistributionCommandsTest, SplitAndApplyChunks) {
  std::vector<ft::MsgPtr> msgs;
  for (uint8_t i = 0; i < 12; ++i) {
    auto m = std::make_shared<types::MsgWithdrawDelegatorReward>();
    m->ValidatorAddress = ft::ValAddress(platform::Bytes(20, i));
    msgs.push_back(m);
  }
  struct Case {
    size_t count;
    int64_t chunk;
    size_t failAt;
    std::vector<size_t> sizes;  // of the chunks handed to send
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {12, 5, 0, {5, 5, 2}, ""},
           {12, 0, 0, {12}, ""},
           {12, 12, 0, {12}, ""},
           {12, 20, 0, {12}, ""},
           {0, 5, 0, {}, ""},
           {0, 0, 0, {0}, ""},
           {12, 5, 2, {5, 5}, "chunk 2 refused"},
           {12, -1, 0, {}, "invalid chunk size -1: must not be negative"},
       }) {
    Recorder rec;
    rec.failAt = c.failAt;
    const std::vector<ft::MsgPtr> in(msgs.begin(), msgs.begin() + static_cast<long>(c.count));
    auto r = splitAndApply(rec.Fn(), CLIContext(), auth::types::TxBuilder(), in, c.chunk);
    EXPECT_EQ(r ? std::string() : r.error().Text(), c.err) << c.count << "/" << c.chunk;
    std::vector<size_t> sizes;
    for (const auto& s : rec.sent) sizes.push_back(s.size());
    EXPECT_EQ(sizes, c.sizes) << c.count << "/" << c.chunk;
    // The chunks keep the order of the list.
    size_t at = 0;
    for (const auto& s : rec.sent) {
      for (const auto& m : s) EXPECT_EQ(m, in[at++]);
    }
  }
}

// Every refusal of the two groups, in the order the commands check; none reaches the node.
TEST_F(DistributionCommandsTest, RefusalsComeBeforeAnythingIsSent) {
  testutil::ListeningNode node;
  AppModuleBasic basic;
  auto& cdc = Cdc();
  struct Case {
    bool tx;
    std::vector<std::string> args;
    std::string want;  // prefix
  };
  for (const auto& c : std::vector<Case>{
           {false, {"slashes", Val(1), "-1", "100"}, "start-height -1 not a valid uint, please input a valid start-height"},
           {false, {"slashes", Val(1), "0", "abc"}, "end-height abc not a valid uint, please input a valid end-height"},
           {false, {"slashes", Acc(1), "x", "y"}, "invalid Bech32 prefix"},
           {false, {"slashes", Val(1), "0"}, "parse: "},
           {false, {"rewards", Acc(1), Val(1), Val(2)}, "parse: "},
           {false, {"rewards"}, "parse: "},
           {false, {"commission"}, "parse: "},
           {false, {"params", "x"}, "parse: "},
           {false, {"comission"}, "unknown command \"comission\" for \"distribution\"\n\nDid you mean this?\n\tcommission"},
           {true, {"withdraw-all-rewards"}, "command disabled with the provided flag: generate-only"},
           // An integer flag: a word is refused, not read as 0 (no limit).
           {true, {"withdraw-all-rewards", "--max-msgs", "x"}, "parse: --max-msgs: strconv.ParseInt: parsing \"x\": invalid syntax"},
           {true, {"withdraw-all-rewards", "--max-msgs=2.5"}, "parse: --max-msgs: strconv.ParseInt: parsing \"2.5\": invalid syntax"},
           {true, {"fund-community-pool", "1kqz,2kqz"}, "parseCoins 1 invalid"},
           {true, {"fund-community-pool", "-1kqz"}, "invalid"},
           {true, {"withdraw-rewards", Acc(1)}, "invalid Bech32 prefix"},
           {true, {"set-withdraw-addr"}, "parse: "},
       }) {
    testing::internal::CaptureStdout();
    const std::string got = testutil::RunCommand(c.tx ? basic.GetTxCmd(cdc) : basic.GetQueryCmd(cdc), c.args);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.args[0] << ": " << got;
    EXPECT_EQ(out, "") << c.args[0];
  }
  EXPECT_EQ(node.Connections(), 0);
}

TEST_F(DistributionCommandsTest, TransactionsPrintTheirMessages) {
  AppModuleBasic basic;
  auto run = [&](std::vector<std::string> args) {
    testing::internal::CaptureStdout();
    const std::string err = testutil::RunCommand(basic.GetTxCmd(Cdc()), std::move(args));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, "");
    return json::parse(out, nullptr, false)["value"]["msg"];
  };
  // The reward withdrawal first, then the commission, in one transaction.
  auto msgs = run({"withdraw-rewards", Val(3), "--commission"});
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["type"], "framework/MsgWithdrawDelegationReward");
  EXPECT_EQ(msgs[0]["value"]["delegator_address"], Acc(7));
  EXPECT_EQ(msgs[1]["type"], "framework/MsgWithdrawValidatorCommission");
  EXPECT_EQ(run({"withdraw-rewards", Val(3)}).size(), 1u);
  // Standard units on the command line, base units in the message. (The message has no Amino
  // name, so the full command stops at encoding; its step is checked with a recorder.)
  Recorder rec;
  std::istringstream in;
  ASSERT_TRUE(RunFundCommunityPool(Cdc(), in, "1.5kqz", rec.Fn()));
  ASSERT_EQ(rec.sent.size(), 1u);
  const auto* fund = dynamic_cast<const types::MsgFundCommunityPool*>(rec.sent[0][0].get());
  ASSERT_NE(fund, nullptr);
  EXPECT_EQ(fund->Amount.String(), "1500000kqz");
  EXPECT_EQ(fund->Depositor.String(), Acc(7));
  auto set = run({"set-withdraw-addr", Acc(9)});
  EXPECT_EQ(set[0]["value"]["withdraw_address"], Acc(9));
}

// The common flags typed on a command are the ones its run step reads; only the home and chain id
// are set in code.
TEST_F(DistributionCommandsTest, TypedCommonFlagsReachTheRunStep) {
  testutil::FreshSettings(home_.path.string());
  AppModuleBasic basic;
  auto run = [&](std::vector<std::string> args) {
    testing::internal::CaptureStdout();
    const std::string err = testutil::RunCommand(basic.GetTxCmd(Cdc()), std::move(args));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, "");
    return json::parse(out, nullptr, false);
  };
  auto w = run({"withdraw-rewards", Val(3), "--commission", "--from", Acc(5), "--generate-only", "--memo", "w"});
  ASSERT_EQ(w["value"]["msg"].size(), 2u) << w.dump();
  EXPECT_EQ(w["value"]["msg"][0]["value"]["delegator_address"], Acc(5));
  EXPECT_EQ(w["value"]["memo"], "w");
  auto set = run({"set-withdraw-addr", Acc(9), "--generate-only", "--from", Acc(6)});
  EXPECT_EQ(set["value"]["msg"][0]["value"]["delegator_address"], Acc(6));
  // withdraw-all-rewards sees the typed generate-only and refuses before anything is asked.
  EXPECT_EQ(testutil::RunCommand(basic.GetTxCmd(Cdc()), {"withdraw-all-rewards", "--from", Acc(5), "--generate-only"}),
            "command disabled with the provided flag: generate-only");

  testutil::FreshSettings(home_.path.string());
  testutil::RecordingNode node;
  ASSERT_NE(node.Port(), 0);
  EXPECT_NE(testutil::RunCommand(basic.GetQueryCmd(Cdc()), {"params", "--node", node.URI(), "--height", "6"}).find("recorded"),
            std::string::npos);
  ASSERT_EQ(node.Requests().size(), 1u);
  auto req = json::parse(node.Requests()[0]);
  EXPECT_EQ(req["params"]["height"], "6");
  EXPECT_EQ(req["params"]["path"].get<std::string>().rfind("custom/distribution/", 0), 0u) << req.dump();
}

TEST_F(DistributionCommandsTest, ProposalFile) {
  const std::string good = R"({"title":"Community Pool Spend","description":"Pay me","recipient":")" + Acc(5) +
                           R"(","amount":[{"denom":"kqz","amount":"10000"}],"deposit":[{"denom":"kqz","amount":"10"}]})";
  struct Case {
    const char* what;
    std::string path;
    std::string want;  // prefix of the error; "" passes
  };
  const std::vector<Case> cases = {
      {"good", WriteFile("good.json", good), ""},
      {"missing", (home_.path / "none.json").string(), "open " + (home_.path / "none.json").string() +
                                                           ": no such file or directory"},
      {"a folder", home_.path.string(), "read " + home_.path.string() + ": is a directory"},
      {"decimal amount", WriteFile("dec.json", R"({"amount":[{"denom":"kqz","amount":"1.5"}]})"), "?"},
      {"not JSON", WriteFile("bad.json", "title: x"), "?"},
      {"no title", WriteFile("notitle.json", R"({"description":"d","recipient":")" + Acc(5) +
                                                 R"(","amount":[{"denom":"kqz","amount":"1"}]})"),
       "invalid proposal content: proposal title cannot be blank"},
  };
  for (const auto& c : cases) {
    Recorder rec;
    std::istringstream in;
    auto r = RunSubmitProposal(Cdc(), in, c.path, rec.Fn());
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().Text();
      ASSERT_EQ(rec.sent.size(), 1u);
      const auto* msg = dynamic_cast<const gov::types::MsgSubmitProposal*>(rec.sent[0][0].get());
      ASSERT_NE(msg, nullptr);
      EXPECT_EQ(msg->Content->ProposalType(), "CommunityPoolSpend");
      EXPECT_EQ(msg->Proposer.String(), Acc(7));
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    if (c.want != "?") { EXPECT_EQ(r.error().Text().substr(0, c.want.size()), c.want) << c.what; }
    EXPECT_TRUE(rec.sent.empty()) << c.what;
  }
}

TEST_F(DistributionCommandsTest, ProposalRoute) {
  CLIContext ctx;
  ctx = ctx.WithCodec(Cdc());
  const auto& ph = ProposalHandler();
  ASSERT_TRUE(ph.RESTHandler && ph.CLIHandler);
  auto rh = ph.RESTHandler(ctx);
  EXPECT_EQ(rh.SubRoute, "community_pool_spend");
  EXPECT_EQ(ph.CLIHandler(Cdc())->get_name(), "community-pool-spend");
  auto serve = [&](const json& body) {
    platform::http::Request r;
    r.method = "POST";
    EXPECT_TRUE(r.SetTarget("/gov/proposals/community_pool_spend"));
    r.SetBody(std::make_unique<platform::http::StringBodyReader>(body.dump()));
    platform::http::ResponseRecorder w;
    rh.Handler(r, w);
    return std::make_pair(w.Code(), w.Body());
  };
  const json base = {{"from", Acc(3)}, {"chain_id", "copyright"}, {"account_number", "1"}, {"sequence", "2"}};
  auto [status, body] = serve({{"base_req", base}, {"title", "t"}, {"description", "d"}, {"recipient", Acc(5)},
                               {"amount", {{{"denom", "kqz"}, {"amount", "5"}}}}, {"proposer", Acc(3)},
                               {"deposit", {{{"denom", "kqz"}, {"amount", "1"}}}}});
  ASSERT_EQ(status, 200) << body;
  auto tx = json::parse(body);
  EXPECT_EQ(tx["value"]["msg"][0]["value"]["content"]["type"], "framework/CommunityPoolSpendProposal");
  EXPECT_EQ(tx["value"]["msg"][0]["value"]["content"]["value"]["amount"][0]["amount"], "5");
  auto [s2, b2] = serve({{"base_req", base}, {"title", "t"}, {"description", "d"}, {"proposer", Acc(3)}});
  EXPECT_EQ(s2, 400) << b2;
}

}  // namespace
}  // namespace framework::x::distribution::client::cli
