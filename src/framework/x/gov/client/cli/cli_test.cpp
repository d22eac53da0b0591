// The governance commands: the groups' shape, every refusal in the order the commands check (the
// listener proves nothing reached the node), and the messages the transaction commands print
// with --generate-only, a proposal kind's own command under submit-proposal included.
#include "framework/x/gov/client/cli/cli.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "framework/codec/codec.h"
#include "framework/x/gov/module.h"
#include "framework/x/testutil/cli.h"
#include "framework/x/testutil/init.h"
#include "framework/x/upgrade/client/proposal_handler.h"
#include "framework/x/upgrade/types/types.h"
#include "platform/testing/temp_dir.h"

namespace framework::x::gov::client::cli {
namespace {

using nlohmann::json;
namespace flags = framework::client::flags;
namespace ft = framework::types;

platform::amino::Codec& Cdc() {
  static const std::unique_ptr<platform::amino::Codec> cdc = [] {
    testutil::InitModules();
    types::InitCodec();
    types::RegisterErrors();
    upgrade::types::RegisterProposalKinds();
    upgrade::types::InitCodec();
    upgrade::client::InitProposalHandler();
    auto c = framework::codec::New();
    ft::RegisterCodec(*c);
    auth::types::RegisterCodec(*c);
    types::RegisterCodec(*c);
    upgrade::types::RegisterCodec(*c);
    engine::crypto::cryptoamino::RegisterAmino(*c);
    c->Seal();
    return c;
  }();
  return *cdc;
}

std::string Acc(uint8_t b) { return ft::AccAddress(platform::Bytes(20, b)).String(); }
std::string Val(uint8_t b) { return ft::ValAddress(platform::Bytes(20, b)).String(); }

std::vector<std::string> Names(const flags::Command& group) {
  std::vector<std::string> out;
  for (const auto* c : group->get_subcommands({})) out.push_back(c->get_name());
  return out;
}

class GovCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    flags::Settings().Reset();
    Cdc();
    flags::Settings().Set("home", home_.path.string());
    flags::Settings().Set("chain-id", "copyright");
  }
  void TearDown() override { flags::Settings().Reset(); }

  AppModuleBasic Basic() { return AppModuleBasic({upgrade::client::ProposalHandler()}); }
  std::string File(const std::string& name, const std::string& content) {
    const std::string path = home_.File(name);
    std::ofstream(path) << content;
    return path;
  }
  // Runs a transaction command with --generate-only for Acc(7); the printed message.
  json RunTx(std::vector<std::string> args) {
    flags::Settings().Set("generate-only", "true");
    flags::Settings().Set("from", Acc(7));
    testing::internal::CaptureStdout();
    const std::string err = testutil::RunCommand(Basic().GetTxCmd(Cdc()), std::move(args));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, "");
    auto tx = json::parse(out, nullptr, false);
    EXPECT_FALSE(tx.is_discarded()) << out;
    if (tx.is_discarded() || tx["value"]["msg"].size() != 1) return json();
    return tx["value"]["msg"][0];
  }

  platform::testing::TempDir home_{"zuln-gov-cli"};
};

TEST_F(GovCommandsTest, GroupsHoldTheirCommandsInOrder) {
  auto q = Basic().GetQueryCmd(Cdc());
  EXPECT_EQ(q->get_description(), "Querying commands for the governance module");
  EXPECT_EQ(Names(q), (std::vector<std::string>{"proposal", "proposals", "vote", "votes", "param", "params", "proposer",
                                                "deposit", "deposits", "tally"}));
  auto tx = Basic().GetTxCmd(Cdc());
  EXPECT_EQ(tx->get_description(), "Governance transactions subcommands");
  EXPECT_EQ(Names(tx), (std::vector<std::string>{"deposit", "vote", "submit-proposal"}));
  auto* submit = tx->get_subcommand("submit-proposal");
  EXPECT_EQ(Names(flags::Command(submit, [](CLI::App*) {})), std::vector<std::string>{"software-upgrade"});
  // The proposal kind's command carries the transaction flags.
  EXPECT_NE(submit->get_subcommand("software-upgrade")->get_option_no_throw("--from"), nullptr);
  for (const char* f : {"--title", "--description", "--type", "--deposit", "--proposal"}) {
    EXPECT_EQ(submit->get_option(f)->get_default_str(), "") << f;
  }
  auto* proposals = q->get_subcommand("proposals");
  EXPECT_EQ(proposals->get_option("--page")->get_default_str(), "1");
  EXPECT_EQ(proposals->get_option("--limit")->get_default_str(), "100");
  EXPECT_EQ(q->get_subcommand("votes")->get_option("--limit")->get_default_str(), "100");
  EXPECT_EQ(q->get_subcommand("tally")->get_footer(),
            "Query tally of votes on a proposal. You can find the proposal-id by running \"<appcli> query gov "
            "proposals\".\n\nExample:\n$ <appcli> query gov tally 1");
  EXPECT_EQ(tx->get_subcommand("vote")->get_footer(),
            "Submit a vote for an active proposal. You can find the proposal-id by running \"<appcli> query gov "
            "proposals\".\n\nExample:\n$ <appcli> tx gov vote 1 yes --from mykey");
}

// Each command's refusals with their own texts, in the order the commands check; none reaches the
// node, and none prints anything.
TEST_F(GovCommandsTest, RefusalsComeBeforeAnythingIsSent) {
  testutil::ListeningNode node;
  ASSERT_NE(node.Port(), 0);
  const std::string uintMsg = " not a valid uint, please input a valid proposal-id";
  const std::string intMsg = " not a valid int, please input a valid proposal-id";
  const std::string missing = home_.File("missing.json");
  struct Case {
    bool tx;
    std::vector<std::string> args;
    std::string want;  // a prefix of the failure
  };
  const std::vector<Case> cases = {
      {false, {"proposal", "x"}, "proposal-id x" + uintMsg},
      // One past the largest unsigned 64-bit number, a sign, blanks.
      {false, {"proposal", "18446744073709551616"}, "proposal-id 18446744073709551616" + uintMsg},
      {false, {"proposal", "-1"}, "proposal-id -1" + uintMsg},
      {false, {"proposal", " 1"}, "proposal-id  1" + uintMsg},
      {false, {"deposit", "x", Acc(1)}, "proposal-id x" + uintMsg},
      {false, {"deposits", "1.0"}, "proposal-id 1.0" + uintMsg},
      {false, {"vote", "x", Acc(1)}, "proposal-id x" + intMsg},
      {false, {"votes", "+1"}, "proposal-id +1" + intMsg},
      {false, {"tally", "0x1"}, "proposal-id 0x1" + intMsg},
      {false, {"proposer", "x"}, "proposal-id x is not a valid uint"},
      // The depositor is read before the voter.
      {false, {"proposals", "--depositor", Val(1), "--voter", "x"}, "invalid Bech32 prefix; expected zuln,"},
      {false, {"proposals", "--voter", Val(1)}, "invalid Bech32 prefix; expected zuln,"},
      {false, {"proposal"}, "parse: "},
      {false, {"vote", "1"}, "parse: "},
      {false, {"params", "voting"}, "parse: "},
      {false, {"param"}, "parse: "},
      {false, {"proposl"}, "unknown command \"proposl\" for \"gov\"\n\nDid you mean this?\n\tproposal\n"},
      {true, {"deposit", "x", "10kqz"}, "proposal-id x" + uintMsg},
      {true, {"deposit", "1", "x"}, "invalid coin expression: x"},
      {true, {"deposit", "1", "-1kqz"}, "invalid coin expression: -1kqz"},
      {true, {"deposit", "1"}, "parse: "},
      // No signer: the message check refuses it.
      {true, {"deposit", "1", "1kqz"}, "invalid address"},
      {true, {"vote", "x", "yes"}, "proposal-id x" + intMsg},
      // The option is normalised first, so an unknown word reads as the empty option.
      {true, {"vote", "1", "maybe"}, "'' is not a valid vote option"},
      {true, {"vote", "1", "YES"}, "'' is not a valid vote option"},
      {true, {"vote", "1", "yes"}, "invalid address"},
      // A proposal flag beside the file is refused before the file is read.
      {true, {"submit-proposal", "--proposal", missing, "--title", "t"},
       "--title flag provided alongside --proposal, which is a noop"},
      {true, {"submit-proposal", "--proposal", missing, "--deposit", "1kqz", "--type", "text"},
       "--type flag provided alongside --proposal, which is a noop"},
      {true, {"submit-proposal", "--proposal", missing}, "open " + missing + ": no such file or directory"},
      {true, {"submit-proposal", "--proposal", home_.path.string()}, "read " + home_.path.string() + ": is a directory"},
      {true, {"submit-proposal", "--proposal", File("bad.json", "{\"title\": 5}")},
       "json: cannot unmarshal number into Go struct field proposal.Title of type string"},
      {true, {"submit-proposal", "--proposal", File("trunc.json", "{\"title\": \"t\"")}, ""},
      {true, {"submit-proposal", "--title", "t", "--description", "d", "--type", "text", "--deposit", "x"},
       "invalid coin expression: x"},
      {true, {"submit-proposal", "--title", "t", "--description", "d", "--type", "other", "--deposit", "1kqz"},
       "invalid proposal content: missing content"},
      {true, {"deposti"}, "unknown command \"deposti\" for \"gov\"\n\nDid you mean this?\n\tdeposit\n"},
      {true, {"submit-proposal", "software-upgrade"}, "parse: "},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    const std::string got = testutil::RunCommand(c.tx ? Basic().GetTxCmd(Cdc()) : Basic().GetQueryCmd(Cdc()), c.args);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    ASSERT_NE(got, "") << what;
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << what << ": " << got;
    EXPECT_EQ(out, "") << what;
  }
  EXPECT_EQ(node.Connections(), 0);
}

TEST_F(GovCommandsTest, TransactionsPrintTheirMessages) {
  // Standard units on the command line, base units in the message.
  auto deposit = RunTx({"deposit", "3", "1.5kqz"});
  EXPECT_EQ(deposit["type"], "framework/MsgDeposit");
  EXPECT_EQ(deposit["value"]["proposal_id"], "3");
  EXPECT_EQ(deposit["value"]["depositor"], Acc(7));
  EXPECT_EQ(deposit["value"]["amount"], json::parse(R"([{"denom":"kqz","amount":"1500000"}])"));

  // The largest id is accepted; options are normalised.
  auto vote = RunTx({"vote", "18446744073709551615", "no_with_veto"});
  EXPECT_EQ(vote["type"], "framework/MsgVote");
  EXPECT_EQ(vote["value"]["proposal_id"], "18446744073709551615");
  EXPECT_EQ(vote["value"]["option"], "NoWithVeto");
  EXPECT_EQ(RunTx({"vote", "1", "Abstain"})["value"]["option"], "Abstain");

  // The type flag is normalised ("text" gives a text proposal); a file's type is taken as written
  // and its keys match without regard to case.
  struct Case {
    std::vector<std::string> args;
    std::string title;
  };
  const std::string file = File("p.json", R"({"TITLE":"From file","Description":"d","type":"Text","deposit":"2kqz","x":1})");
  for (const auto& c : std::vector<Case>{
           {{"submit-proposal", "--title", "T", "--description", "D", "--type", "text", "--deposit", "2kqz"}, "T"},
           {{"submit-proposal", "--title", "T", "--description", "D", "--type", "Text", "--deposit", "2kqz", "ignored"},
            "T"},
           {{"submit-proposal", "--proposal", file}, "From file"},
       }) {
    auto msg = RunTx(c.args);
    EXPECT_EQ(msg["type"], "framework/MsgSubmitProposal");
    EXPECT_EQ(msg["value"]["content"]["type"], "framework/TextProposal");
    EXPECT_EQ(msg["value"]["content"]["value"]["title"], c.title);
    EXPECT_EQ(msg["value"]["initial_deposit"], json::parse(R"([{"denom":"kqz","amount":"2000000"}])"));
    EXPECT_EQ(msg["value"]["proposer"], Acc(7));
  }
  flags::Settings().Set("generate-only", "true");
  flags::Settings().Set("from", Acc(7));
  const std::string lower = File("lower.json", R"({"title":"t","description":"d","type":"text","deposit":"1kqz"})");
  testing::internal::CaptureStdout();
  const std::string err = testutil::RunCommand(Basic().GetTxCmd(Cdc()), {"submit-proposal", "--proposal", lower});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(err, "invalid proposal content: missing content");

  // A proposal kind's command runs alone: one transaction, its own proposal.
  auto upgrade = RunTx({"submit-proposal", "software-upgrade", "v2", "--title", "Up", "--description", "to v2",
                        "--deposit", "1kqz", "--upgrade-height", "100"});
  EXPECT_EQ(upgrade["type"], "framework/MsgSubmitProposal");
  EXPECT_EQ(upgrade["value"]["content"]["type"], "framework/SoftwareUpgradeProposal");
  EXPECT_EQ(upgrade["value"]["content"]["value"]["plan"]["height"], "100");
}

// The common flags typed on a command are the ones its run step reads, whichever command of the
// tree was built last: nothing here is set in code but the home and chain id.
TEST_F(GovCommandsTest, TypedCommonFlagsReachTheRunStep) {
  struct Case {
    std::vector<std::string> args;
    std::string signerKey, signer;
  };
  const std::vector<Case> cases = {
      {{"deposit", "1", "10kqz", "--from", Acc(7), "--generate-only", "--memo", "m1", "--fees", "3kqz"}, "depositor", Acc(7)},
      {{"vote", "2", "yes", "--generate-only", "--from=" + Acc(8), "--memo", "m1", "--fees", "3kqz"}, "voter", Acc(8)},
      {{"submit-proposal", "--title", "t", "--description", "d", "--type", "text", "--deposit", "1kqz", "--from", Acc(9),
        "--generate-only", "--memo", "m1", "--fees", "3kqz"},
       "proposer", Acc(9)},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    const std::string err = testutil::RunCommand(Basic().GetTxCmd(Cdc()), c.args);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(err, "") << c.args[0];
    auto tx = json::parse(out, nullptr, false);
    ASSERT_FALSE(tx.is_discarded()) << out;
    EXPECT_EQ(tx["value"]["msg"][0]["value"][c.signerKey], c.signer) << c.args[0];
    EXPECT_EQ(tx["value"]["memo"], "m1") << c.args[0];
    EXPECT_EQ(tx["value"]["fee"]["amount"], json::parse(R"([{"denom":"kqz","amount":"3000000"}])")) << c.args[0];
  }
  // "--indent" typed on the command indents the printed transaction.
  testing::internal::CaptureStdout();
  EXPECT_EQ(testutil::RunCommand(Basic().GetTxCmd(Cdc()),
                                 {"vote", "2", "no", "--from", Acc(8), "--generate-only", "--indent"}),
            "");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("\n  \""), std::string::npos);

  // A query goes to the node typed on it, at the height typed on it.
  testutil::FreshSettings(home_.path.string());
  testutil::RecordingNode node;
  ASSERT_NE(node.Port(), 0);
  struct Query {
    std::vector<std::string> args;
    std::string path;
  };
  for (const auto& q : std::vector<Query>{{{"proposal", "1", "--height", "5", "--node", node.URI()}, "custom/gov/proposal"},
                                          {{"tally", "--node=" + node.URI(), "1", "--height=5"}, "custom/gov/proposal"},
                                          {{"params", "--height", "5", "--node", node.URI()}, "custom/gov/params/tallying"}}) {
    const size_t before = node.Requests().size();
    const std::string qerr = testutil::RunCommand(Basic().GetQueryCmd(Cdc()), q.args);
    EXPECT_NE(qerr.find("recorded"), std::string::npos) << q.args[0] << ": " << qerr;
    const auto got = node.Requests();
    ASSERT_EQ(got.size(), before + 1) << q.args[0];
    auto req = json::parse(got.back(), nullptr, false);
    EXPECT_EQ(req["method"], "abci_query") << got.back();
    EXPECT_EQ(req["params"]["path"], q.path) << got.back();
    EXPECT_EQ(req["params"]["height"], "5") << got.back();
  }

  // Paging numbers are integers: a word, a fraction or a number out of range stops the command
  // before the node is asked, instead of reaching it as page 0.
  struct Paging {
    std::vector<std::string> args;
    std::string want;
  };
  for (const auto& c : std::vector<Paging>{
           {{"proposals", "--page", "x"}, "parse: --page: strconv.ParseInt: parsing \"x\": invalid syntax"},
           {{"proposals", "--limit=2.5"}, "parse: --limit: strconv.ParseInt: parsing \"2.5\": invalid syntax"},
           {{"votes", "1", "--page", "1e3"}, "parse: --page: strconv.ParseInt: parsing \"1e3\": invalid syntax"},
           {{"votes", "1", "--limit", "99999999999999999999"},
            "parse: --limit: strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
       }) {
    auto args = c.args;
    args.insert(args.end(), {"--node", node.URI()});
    const size_t before = node.Requests().size();
    EXPECT_EQ(testutil::RunCommand(Basic().GetQueryCmd(Cdc()), args), c.want);
    EXPECT_EQ(node.Requests().size(), before) << c.args[0];
  }
}

TEST(GovProposalContentTest, OnlyTextMakesATextProposal) {
  Cdc();
  auto text = ContentFromProposalType("t", "d", "Text");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->ProposalType(), "Text");
  EXPECT_EQ(text->GetTitle(), "t");
  for (const char* other : {"text", "", "ParameterChange", "SoftwareUpgrade"}) {
    EXPECT_EQ(ContentFromProposalType("t", "d", other), nullptr) << other;
  }
}

}  // namespace
}  // namespace framework::x::gov::client::cli
