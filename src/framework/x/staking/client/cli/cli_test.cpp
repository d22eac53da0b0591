// The staking commands: argument and flag refusals in the order the commands check them (nothing
// sent to the node when they fail), the messages the transaction commands print, and the
// create-validator builders a genesis-transaction command would use.
#include "framework/x/staking/client/cli/cli.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/crypto/ed25519/ed25519.h"
#include "framework/types/address.h"
#include "framework/x/staking/module.h"
#include "framework/x/staking/types/codec.h"
#include "framework/x/staking/types/errors.h"
#include "framework/x/testutil/cli.h"
#include "framework/x/testutil/init.h"
#include "platform/testing/temp_dir.h"

namespace framework::x::staking::client::cli {
namespace {

using nlohmann::json;
namespace flags = framework::client::flags;
namespace ft = framework::types;

platform::amino::Codec& Cdc() {
  static const std::unique_ptr<platform::amino::Codec> cdc = [] {
    testutil::InitModules();
    types::InitCodec();
    types::RegisterErrors();
    InitFlagSets();
    auto c = framework::codec::New();
    ft::RegisterCodec(*c);
    auth::types::RegisterCodec(*c);
    types::RegisterCodec(*c);
    engine::crypto::cryptoamino::RegisterAmino(*c);
    c->Seal();
    return c;
  }();
  return *cdc;
}

std::string Acc(uint8_t b) { return ft::AccAddress(platform::Bytes(20, b)).String(); }
std::string Val(uint8_t b) { return ft::ValAddress(platform::Bytes(20, b)).String(); }
engine::crypto::PubKeyPtr ConsKey() {
  return engine::crypto::ed25519::GenPrivKeyFromSeed(platform::Bytes(32, 4)).PubKey();
}
std::string ConsPub() { return *ft::Bech32ifyPubKey(ft::Bech32PubKeyTypeConsPub, *ConsKey()); }

class StakingCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    flags::Settings().Reset();
    Cdc();
    flags::Settings().Set("home", home_.path.string());
    flags::Settings().Set("chain-id", "copyright");
    flags::Settings().Set("generate-only", "true");
    flags::Settings().Set("from", Acc(7));
    flags::Settings().Set("keyring-backend", "file");
  }
  void TearDown() override { flags::Settings().Reset(); }

  // Runs a transaction command with --generate-only; the messages of the printed transaction.
  json RunTx(std::vector<std::string> args, json* tx = nullptr) {
    AppModuleBasic basic;
    testing::internal::CaptureStdout();
    const std::string err = testutil::RunCommand(basic.GetTxCmd(Cdc()), std::move(args));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, "");
    auto parsed = json::parse(out, nullptr, false);
    if (tx) *tx = parsed;
    return parsed["value"]["msg"];
  }

  platform::testing::TempDir home_{"zuln-staking-cli"};
};

TEST_F(StakingCommandsTest, GroupsHoldTheirCommandsInOrder) {
  AppModuleBasic basic;
  auto names = [](const flags::Command& group) {
    std::vector<std::string> out;
    for (const auto* c : group->get_subcommands({})) out.push_back(c->get_name());
    return out;
  };
  EXPECT_EQ(names(basic.GetQueryCmd(Cdc())),
            (std::vector<std::string>{"delegation", "delegations", "unbonding-delegation", "unbonding-delegations",
                                      "redelegation", "redelegations", "validator", "validators", "delegations-to",
                                      "unbonding-delegations-from", "redelegations-from", "historical-info", "params",
                                      "pool"}));
  EXPECT_EQ(names(basic.GetTxCmd(Cdc())),
            (std::vector<std::string>{"create-validator", "edit-validator", "delegate", "redelegate", "unbond"}));
  auto tx = basic.GetTxCmd(Cdc());
  EXPECT_EQ(tx->get_subcommand("edit-validator")->get_option("--moniker")->get_default_str(), "[do-not-modify]");
  EXPECT_EQ(tx->get_subcommand("create-validator")->get_option("--moniker")->get_default_str(), "");
  EXPECT_EQ(tx->get_subcommand("delegate")->get_footer(),
            "Delegate an amount of liquid coins to a validator from your wallet.\n\nExample:\n$ <appcli> tx staking "
            "delegate zulnvaloper1l2rsakp388kuv9k8qzq6lrm9taddae7f0ftda8 1000stake --from mykey");
  EXPECT_EQ(basic.GetQueryCmd(Cdc())->get_subcommand("validators")->get_footer(),
            "Query details about all validators on a network.\n\nExample:\n$ <appcli> query staking validators");
}

// Every refusal of the two groups, in the order the commands check; none reaches the node.
TEST_F(StakingCommandsTest, RefusalsComeBeforeAnythingIsSent) {
  testutil::ListeningNode node;
  AppModuleBasic basic;
  struct Case {
    bool tx;
    std::vector<std::string> args;
    std::string want;  // prefix
  };
  const std::string pk = ConsPub();
  for (const auto& c : std::vector<Case>{
           {false, {"historical-info", "-1"}, "height argument provided must be a non-negative-integer: <nil>"},
           {false, {"historical-info", "x"},
            "height argument provided must be a non-negative-integer: strconv.ParseInt: parsing \"x\": invalid syntax"},
           {false, {"delegation", Acc(1)}, "parse: "},
           {false, {"validators", "x"}, "parse: "},
           {false, {"delegation", Val(1), Val(1)}, "invalid Bech32 prefix; expected zuln,"},
           // The validator address is read before the delegator's.
           {false, {"unbonding-delegation", "bad", Acc(1)}, "invalid Bech32 prefix; expected zulnvaloper,"},
           {false, {"redelegation", Acc(1), Val(1), Acc(2)}, "invalid Bech32 prefix; expected zulnvaloper,"},
           {false, {"validator", Acc(1)}, "invalid Bech32 prefix; expected zulnvaloper,"},
           {false, {"delegatoins"}, "unknown command \"delegatoins\" for \"staking\"\n\nDid you mean this?\n\tdelegations"},
           // The amount first on delegate, the address first on redelegate and unbond.
           {true, {"delegate", Acc(1), "x"}, "invalid coin expression: x"},
           {true, {"delegate", Val(1), "1.0000001kqz"}, "invalid coin expression"},
           {true, {"redelegate", Acc(1), Val(2), "x"}, "invalid Bech32 prefix; expected zulnvaloper,"},
           {true, {"unbond", Acc(1), "x"}, "invalid Bech32 prefix; expected zulnvaloper,"},
           {true, {"unbond", Val(1)}, "parse: "},
           {true, {"edit-validator", "--commission-rate", "abc"}, "invalid new commission rate: "},
           {true, {"edit-validator", "--min-self-delegation", "1.5"}, "minimum self delegation must be a positive integer"},
           {true, {"create-validator", "--amount", "5kqz", "--pubkey", pk, "--moniker", "m"}, "parse: --from is required"},
           {true, {"create-validator", "--from", Acc(7), "--amount", "5kqz", "--pubkey", pk}, "parse: --moniker is required"},
           {true, {"create-validator", "--from", Acc(7), "--amount", "x", "--pubkey", pk, "--moniker", "m"}, "invalid coin expression"},
           {true, {"create-validator", "--from", Acc(7), "--amount", "5kqz", "--pubkey", Acc(1), "--moniker", "m"}, "invalid Bech32 prefix"},
           {true,
            {"create-validator", "--from", Acc(7), "--amount", "5kqz", "--pubkey", pk, "--moniker", "m",
             "--commission-rate", "0.1",
             "--commission-max-rate", "0.2"},
            "must specify all validator commission parameters"},
       }) {
    testing::internal::CaptureStdout();
    const std::string got = testutil::RunCommand(c.tx ? basic.GetTxCmd(Cdc()) : basic.GetQueryCmd(Cdc()), c.args);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.args[0] << ": " << got;
    EXPECT_EQ(out, "") << c.args[0];
  }
  EXPECT_EQ(node.Connections(), 0);
}

TEST_F(StakingCommandsTest, TransactionsPrintTheirMessages) {
  // Standard units on the command line, base units in the message.
  auto del = RunTx({"delegate", Val(3), "1.5kqz"});
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(del[0]["type"], "framework/MsgDelegate");
  EXPECT_EQ(del[0]["value"]["delegator_address"], Acc(7));
  EXPECT_EQ(del[0]["value"]["validator_address"], Val(3));
  EXPECT_EQ(del[0]["value"]["amount"]["amount"], "1500000");

  auto red = RunTx({"redelegate", Val(3), Val(4), "2kqz"});
  EXPECT_EQ(red[0]["value"]["validator_src_address"], Val(3));
  EXPECT_EQ(red[0]["value"]["validator_dst_address"], Val(4));
  auto unb = RunTx({"unbond", Val(3), "2kqz"});
  EXPECT_EQ(unb[0]["value"]["amount"]["amount"], "2000000");

  // No flags: every description field keeps its marker, no rate and no minimum.
  auto edit = RunTx({"edit-validator"});
  ASSERT_EQ(edit.size(), 1u);
  const auto& v = edit[0]["value"];
  EXPECT_EQ(v["address"], Val(7));
  for (const char* f : {"moniker", "identity", "website", "security_contact", "details"}) {
    EXPECT_EQ(v["description"][f], "[do-not-modify]") << f;
  }
  EXPECT_TRUE(!v.contains("commission_rate") || v["commission_rate"].is_null()) << v.dump();
  EXPECT_TRUE(!v.contains("min_self_delegation") || v["min_self_delegation"].is_null()) << v.dump();
  auto edit2 = RunTx({"edit-validator", "--moniker", "new", "--commission-rate", "0.15", "--min-self-delegation", "9"});
  EXPECT_EQ(edit2[0]["value"]["description"]["moniker"], "new");
  EXPECT_EQ(edit2[0]["value"]["description"]["website"], "[do-not-modify]");
  EXPECT_EQ(edit2[0]["value"]["commission_rate"], "0.150000000000000000");
  EXPECT_EQ(edit2[0]["value"]["min_self_delegation"], "9");
}

// The memo "<node-id>@<ip>:26656" appears only with generate-only and both values set.
TEST_F(StakingCommandsTest, CreateValidatorMemo) {
  const std::vector<std::string> base = {"create-validator", "--from", Acc(7), "--amount", "5kqz", "--pubkey", ConsPub(),
                                         "--moniker", "m", "--commission-rate", "0.1", "--commission-max-rate",
                                         "0.2", "--commission-max-change-rate", "0.01", "--min-self-delegation",
                                         "1"};
  struct Case {
    std::vector<std::string> extra;
    std::string memo;
  };
  for (const auto& c : std::vector<Case>{
           {{"--node-id", "abc", "--ip", "10.0.0.1"}, "abc@10.0.0.1:26656"},
           {{"--node-id", "abc"}, ""},
           {{"--ip", "10.0.0.1"}, ""},
       }) {
    auto args = base;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    json tx;
    auto msgs = RunTx(args, &tx);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(tx["value"]["memo"], c.memo);
    EXPECT_EQ(msgs[0]["type"], "framework/MsgCreateValidator");
    EXPECT_EQ(msgs[0]["value"]["value"]["amount"], "5000000");
    EXPECT_EQ(msgs[0]["value"]["delegator_address"], Acc(7));
    EXPECT_EQ(msgs[0]["value"]["validator_address"], Val(7));
    EXPECT_EQ(msgs[0]["value"]["pubkey"], ConsPub());
  }
  // Without generate-only the memo stays as the builder had it.
  flags::Settings().Set("generate-only", "false");
  for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"amount", "5kqz"}, {"pubkey", ConsPub()}, {"commission-rate", "0.1"}, {"commission-max-rate", "0.2"},
           {"commission-max-change-rate", "0.01"}, {"min-self-delegation", "1"}, {"node-id", "abc"},
           {"ip", "10.0.0.1"}}) {
    flags::Settings().Set(k, v);
  }
  CLIContext ctx;
  ctx.FromAddress = ft::AccAddress(platform::Bytes(20, 7));
  auto built = BuildCreateValidatorMsg(ctx, auth::types::TxBuilder().WithMemo("kept"));
  ASSERT_TRUE(built) << built.error().Text();
  EXPECT_EQ(built->builder.Memo(), "kept");
}

// The common flags typed on a command are the ones its run step reads: the signer of every
// transaction command, generate-only reaching create-validator's memo rule, and a query's node
// and height. Only the home and chain id are set in code.
TEST_F(StakingCommandsTest, TypedCommonFlagsReachTheRunStep) {
  testutil::FreshSettings(home_.path.string());
  const std::vector<std::string> signer = {"--from", Acc(5), "--generate-only"};
  struct Case {
    std::vector<std::string> args;
    std::string key, want;
  };
  const std::vector<Case> cases = {
      {{"create-validator", "--amount", "5kqz", "--pubkey", ConsPub(), "--moniker", "m", "--commission-rate", "0.1",
        "--commission-max-rate", "0.2", "--commission-max-change-rate", "0.01", "--min-self-delegation", "1",
        "--node-id", "abc", "--ip", "10.0.0.1"},
       "delegator_address", Acc(5)},
      {{"edit-validator", "--moniker", "n"}, "address", Val(5)},
      {{"delegate", Val(3), "1kqz"}, "delegator_address", Acc(5)},
      {{"redelegate", Val(3), Val(4), "1kqz"}, "delegator_address", Acc(5)},
      {{"unbond", Val(3), "1kqz"}, "delegator_address", Acc(5)},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.end(), signer.begin(), signer.end());
    json tx;
    auto msgs = RunTx(args, &tx);
    ASSERT_EQ(msgs.size(), 1u) << c.args[0] << ": " << tx.dump();
    EXPECT_EQ(msgs[0]["value"][c.key], c.want) << c.args[0];
    if (c.args[0] == "create-validator") {
      EXPECT_EQ(msgs[0]["value"]["validator_address"], Val(5));
      EXPECT_EQ(tx["value"]["memo"], "abc@10.0.0.1:26656");
    }
  }
  // create-validator's required signer is still required when typed nowhere.
  EXPECT_EQ(testutil::RunCommand(AppModuleBasic().GetTxCmd(Cdc()), {"create-validator", "--amount", "5kqz", "--pubkey",
                                                                     ConsPub(), "--moniker", "m", "--generate-only"}),
            "parse: --from is required");

  testutil::FreshSettings(home_.path.string());
  testutil::RecordingNode node;
  ASSERT_NE(node.Port(), 0);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"params", "--node", node.URI(), "--height", "5"},
           {"delegation", Acc(1), Val(1), "--height=5", "--node=" + node.URI()},
       }) {
    const size_t before = node.Requests().size();
    EXPECT_NE(testutil::RunCommand(AppModuleBasic().GetQueryCmd(Cdc()), args).find("recorded"), std::string::npos)
        << args[0];
    const auto got = node.Requests();
    ASSERT_EQ(got.size(), before + 1) << args[0];
    auto req = json::parse(got.back(), nullptr, false);
    EXPECT_EQ(req["params"]["height"], "5") << got.back();
    EXPECT_EQ(req["params"]["path"].get<std::string>().rfind("custom/staking/", 0), 0u) << got.back();
  }
}

TEST_F(StakingCommandsTest, CommissionRates) {
  struct Case {
    std::string rate, max, change, err;
  };
  for (const auto& c : std::vector<Case>{
           {"0.1", "0.2", "0.01", ""},
           {"", "0.2", "0.01", "must specify all validator commission parameters"},
           {"x", "", "", "must specify all validator commission parameters"},
           {"0.1", "0.2", "", "must specify all validator commission parameters"},
           {"x", "y", "z", "?"},
           {"0.1", "y", "z", "?"},
           // No range check here: the message and the handler check the rates.
           {"5", "1", "3", ""},
       }) {
    auto r = buildCommissionRates(c.rate, c.max, c.change);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_TRUE(r->Rate.Equal(*ft::Dec::NewDecFromStr(c.rate)));
      EXPECT_TRUE(r->MaxChangeRate.Equal(*ft::Dec::NewDecFromStr(c.change)));
    } else {
      ASSERT_FALSE(r) << c.rate << "/" << c.max << "/" << c.change;
      if (c.err != "?") {
        EXPECT_EQ(r.error().Text(), c.err);
      }
    }
  }
  // The first failing text is the one reported.
  EXPECT_EQ(buildCommissionRates("0.1", "y", "z").error().Text(), ft::Dec::NewDecFromStr("y").error().Text());
}

// The genesis helpers: defaults written only where nothing is set, the default amount read back
// in standard units, the moniker falling back to the key name.
TEST_F(StakingCommandsTest, GenesisHelpers) {
  EXPECT_EQ(defaultAmount(), "1000000kqz");
  EXPECT_EQ(defaultTokens().String(), "1000000");
  auto h = CreateValidatorMsgHelpers("1.2.3.4");
  EXPECT_EQ(h.NodeIDFlag, "node-id");
  EXPECT_EQ(h.PubkeyFlag, "pubkey");
  EXPECT_EQ(h.AmountFlag, "amount");
  std::vector<std::string> names;
  for (const auto& f : h.Flags.Flags) names.push_back(f.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"ip", "node-id", "website", "security-contact", "details", "identity",
                                             "commission-rate", "commission-max-rate", "commission-max-change-rate",
                                             "min-self-delegation", "amount", "pubkey"}));
  EXPECT_EQ(h.Flags.Lookup("ip")->Default, "1.2.3.4");
  EXPECT_EQ(h.DefaultsDesc,
            "\n\tdelegation amount:           1000000kqz\n\tcommission rate:             0.1\n"
            "\tcommission max rate:         0.2\n\tcommission max change rate:  0.01\n"
            "\tminimum self delegation:     1\n");

  flags::Settings().Set("name", "val0");
  flags::Settings().Set("commission-rate", "0.05");
  flags::Settings().Set("website", "https://x.example");
  engine::config::Config config;
  config.Moniker = "";
  testing::internal::CaptureStderr();
  PrepareFlagsForTxCreateValidator(config, "nodeid", "chain-9", *ConsKey());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "couldn't retrieve an external IP; the tx's memo field will be unset");
  auto& reg = flags::Settings();
  EXPECT_EQ(reg.GetString("chain-id"), "chain-9");
  EXPECT_EQ(reg.GetString("from"), "val0");
  EXPECT_EQ(reg.GetString("moniker"), "val0");
  EXPECT_EQ(reg.GetString("node-id"), "nodeid");
  EXPECT_EQ(reg.GetString("website"), "https://x.example");
  EXPECT_EQ(reg.GetString("amount"), "1000000kqz");
  EXPECT_EQ(reg.GetString("commission-rate"), "0.05");  // kept
  EXPECT_EQ(reg.GetString("commission-max-rate"), "0.2");
  EXPECT_EQ(reg.GetString("commission-max-change-rate"), "0.01");
  EXPECT_EQ(reg.GetString("min-self-delegation"), "1");
  EXPECT_EQ(reg.GetString("pubkey"), ConsPub());

  CLIContext ctx;
  ctx.FromAddress = ft::AccAddress(platform::Bytes(20, 7));
  auto built = BuildCreateValidatorMsg(ctx, auth::types::TxBuilder());
  ASSERT_TRUE(built) << built.error().Text();
  // "1000000kqz" is one million standard units.
  EXPECT_EQ(built->msg.Value.Amount.String(), "1000000000000");
  EXPECT_EQ(built->msg.Description.Moniker, "val0");
  EXPECT_EQ(built->msg.MinSelfDelegation.String(), "1");
  EXPECT_EQ(built->builder.Memo(), "");

  config.Moniker = "node-moniker";
  reg.Set("ip", "10.1.1.1");
  testing::internal::CaptureStderr();
  PrepareFlagsForTxCreateValidator(config, "nodeid", "chain-9", *ConsKey());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(reg.GetString("moniker"), "node-moniker");
  reg.Set("min-self-delegation", "0.5");
  EXPECT_EQ(BuildCreateValidatorMsg(ctx, auth::types::TxBuilder()).error().Text(),
            "minimum self delegation must be a positive integer");
}

}  // namespace
}  // namespace framework::x::staking::client::cli
