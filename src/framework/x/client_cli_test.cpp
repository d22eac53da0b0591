// The bank and slashing command groups (not mounted by the program): their shape, the group
// behaviour without a sub-command, argument checks before any work, and an unsigned transfer
// printed with --generate-only.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <nlohmann/json.hpp>

#include "framework/client/flags/flags.h"
#include "framework/x/bank/client/cli/tx.h"
#include "framework/x/slashing/client/cli/cli.h"
#include "framework/x/testutil/init.h"
#include "platform/testing/temp_dir.h"

namespace framework::x {
namespace {

namespace flags = framework::client::flags;

void Parse(const flags::Command& cmd, std::vector<std::string> args) {
  std::reverse(args.begin(), args.end());  // CLI11 takes the arguments last first
  cmd->parse(args);
}

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { flags::Settings().Reset(); }
  void TearDown() override { flags::Settings().Reset(); }
  const platform::amino::Codec& cdc() { return testutil::AppCodec(); }
};

TEST_F(CommandsTest, GroupsSuggestAndRefuseWrongArgumentCounts) {
  auto bank = bank::client::cli::GetTxCmd(cdc());
  EXPECT_EQ(bank->get_name(), "bank");
  EXPECT_EQ(bank->get_description(), "Bank transaction subcommands");
  ASSERT_NE(bank->get_subcommand_ptr("send"), nullptr);
  try {
    Parse(bank, {"sned"});
    ADD_FAILURE() << "a misspelt sub-command must fail";
  } catch (const CLI::RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("Did you mean this?\n\tsend"), std::string::npos) << e.what();
  }

  // Two arguments instead of three: refused before anything is written.
  auto send = bank::client::cli::GetTxCmd(cdc());
  testing::internal::CaptureStderr();
  EXPECT_THROW(Parse(send, {"send", "a", "b"}), CLI::ParseError);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  auto query = slashing::client::cli::GetQueryCmd("slashing", cdc());
  EXPECT_EQ(query->get_description(), "Querying commands for the slashing module");
  ASSERT_NE(query->get_subcommand_ptr("signing-info"), nullptr);
  ASSERT_NE(query->get_subcommand_ptr("params"), nullptr);
  EXPECT_THROW(Parse(query, {"signing-info"}), CLI::ParseError);
  EXPECT_THROW(Parse(slashing::client::cli::GetQueryCmd("slashing", cdc()), {"signing-info", "a", "b"}),
               CLI::ParseError);
  auto tx = slashing::client::cli::GetTxCmd(cdc());
  EXPECT_EQ(tx->get_description(), "Slashing transactions subcommands");
  ASSERT_NE(tx->get_subcommand_ptr("unjail"), nullptr);

  // A consensus address where a consensus public key belongs fails with the decoder's error.
  auto r = slashing::client::cli::RunQuerySigningInfo("slashing", cdc(), "zulnvalcons1qyqszqgpqyqszqgpqyqszqgpqyqszqgp");
  EXPECT_FALSE(r.has_value());
}

TEST_F(CommandsTest, SendWithGenerateOnlyPrintsTheUnsignedTransfer) {
  platform::testing::TempDir home("zuln-cli-home");
  const std::string from = framework::types::AccAddress(platform::Bytes(20, 1)).String();
  const std::string to = framework::types::AccAddress(platform::Bytes(20, 2)).String();
  flags::Settings().Set("home", home.path.string());  // a flag of the root command
  flags::Settings().Set("chain-id", "copyright");
  // The root command binds every flag to the settings; without one, the test sets them.
  flags::Settings().Set("generate-only", "true");
  flags::Settings().Set("memo", "hi");
  auto cmd = bank::client::cli::GetTxCmd(cdc());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Parse(cmd, {"send", from, to, "1.5kqz", });
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "prepare transaction msg\n\n");
  auto tx = nlohmann::json::parse(out);
  EXPECT_EQ(tx["type"], "framework/StdTx");
  EXPECT_EQ(tx["value"]["msg"][0]["value"]["from_address"], from);
  EXPECT_EQ(tx["value"]["msg"][0]["value"]["amount"][0]["amount"], "1500000");
  EXPECT_EQ(tx["value"]["memo"], "hi");
  EXPECT_TRUE(tx["value"]["signatures"].is_null());
}

}  // namespace
}  // namespace framework::x
