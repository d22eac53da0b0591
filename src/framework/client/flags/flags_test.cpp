// Gas settings, prompts over non-terminal input, the group-command check and the settings
// registry with real command parsers.
#include "framework/client/flags/flags.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <sstream>

#include "framework/client/input/input.h"

namespace framework::client::flags {
namespace {

TEST(Flags, ParseGasAndGasSetting) {
  struct Case {
    std::string text;
    bool ok, simulate;
    uint64_t gas;
  };
  const Case cases[] = {{"", true, false, 200000}, {"auto", true, true, 0},       {"300000", true, false, 300000},
                        {"AUTO", false, false, 0}, {"-5", false, false, 0},         {"1.5", false, false, 0},
                        {"18446744073709551616", false, false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseGas(c.text);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->first, c.simulate);
      EXPECT_EQ(r->second, c.gas);
    } else {
      EXPECT_EQ(r.error().Text(), "gas must be either integer or \"auto\"");
    }
  }
  GasSetting g;
  ASSERT_TRUE(g.Set("auto").has_value());
  EXPECT_EQ(g.String(), "auto");
  ASSERT_TRUE(g.Set("300000").has_value());
  EXPECT_EQ(g.String(), "300000");
  EXPECT_EQ(g.Type(), "string");
}

TEST(Input, NonTerminalLines) {
  if (::isatty(STDIN_FILENO)) GTEST_SKIP() << "standard input is a terminal";
  std::istringstream shortPass("seven77\n");
  auto p = input::GetPassword("pw:", shortPass);
  EXPECT_EQ(p.password, "seven77");
  ASSERT_TRUE(p.error.has_value());
  EXPECT_EQ(p.error->Text(), "password must be at least 8 characters");
  std::istringstream noBreak("longenough");
  auto q = input::GetPassword("pw:", noBreak);
  EXPECT_EQ(q.password, "");
  ASSERT_TRUE(q.error.has_value());
  std::istringstream good("  longenough \n");
  EXPECT_EQ(input::GetPassword("pw:", good).password, "longenough");

  struct Case {
    std::string line;
    bool want;
  };
  for (const auto& c : {Case{"  Yes  \n", true}, Case{"no\n", false}, Case{"\n", false}, Case{"maybe\n", false},
                        Case{"y\n", true}}) {
    std::istringstream in(c.line);
    EXPECT_EQ(*input::GetConfirmation("go?", in), c.want) << c.line;
  }
  std::istringstream eof("");
  EXPECT_FALSE(input::GetConfirmation("go?", eof).has_value());
}

TEST(Flags, ValidateCmdSuggestsSubcommands) {
  CLI::App root("keys", "keys");
  root.add_subcommand("list", "List keys");
  root.add_subcommand("add", "Add a key");
  auto r = ValidateCmd(root, {"lst", "--node", "x"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "unknown command \"lst\" for \"keys\"\n\nDid you mean this?\n\tlist\n");
  auto far = ValidateCmd(root, {"zzzzzz"});
  EXPECT_EQ(far.error().Text(), "unknown command \"zzzzzz\" for \"keys\"");
  testing::internal::CaptureStdout();
  EXPECT_TRUE(ValidateCmd(root, {"-h"}).has_value());
  EXPECT_TRUE(ValidateCmd(root, {}).has_value());
  EXPECT_NE(testing::internal::GetCapturedStdout().find("list"), std::string::npos);
}

TEST(Flags, CommandsFeedTheRegistry) {
  Settings().Reset();
  auto rest = RegisterRestServerFlags(std::make_shared<CLI::App>("rest-server"));
  std::vector<std::string> args = {"--max-open", "5", "--trust-node", "--node", "tcp://127.0.0.1:1"};
  std::reverse(args.begin(), args.end());
  ASSERT_NO_THROW(rest->parse(args));
  EXPECT_EQ(rest->get_option("--max-open")->as<unsigned>(), 5u);
  EXPECT_TRUE(Settings().GetBool(FlagTrustNode));
  EXPECT_EQ(Settings().GetString(FlagNode), "tcp://127.0.0.1:1");
  // A value set in code wins over the flag.
  Settings().Set(FlagNode, "tcp://localhost:26657");
  EXPECT_EQ(Settings().GetString(FlagNode), "tcp://localhost:26657");

  auto tx = PostCommands({std::make_shared<CLI::App>("send")})[0];
  std::vector<std::string> txArgs = {"--gas", "auto", "-a", "7"};
  std::reverse(txArgs.begin(), txArgs.end());
  ASSERT_NO_THROW(tx->parse(txArgs));
  EXPECT_TRUE(GetGasFlagVar().Simulate);
  EXPECT_EQ(Settings().GetString(FlagKeyringBackend), "file");
  EXPECT_FALSE(Settings().GetBool(FlagUseLedger));
  auto bad = PostCommands({std::make_shared<CLI::App>("send")})[0];
  std::vector<std::string> badArgs = {"--gas", "AUTO"};
  std::reverse(badArgs.begin(), badArgs.end());
  EXPECT_THROW(bad->parse(badArgs), CLI::ValidationError);
  SetGasFlagVar(GasSetting{});
  Settings().Reset();
  EXPECT_EQ(ConfigDefaults().at("keyring-backend"), "file");
  EXPECT_EQ(Bech32Prefixes().front(), "zuln");
}

// The command the command line reaches feeds the registry with all its flags, whichever command
// was built last; numbers of integer flags are refused unless they are integers of the flag's type.
TEST(Flags, TheCommandThatRunsFeedsTheRegistry) {
  Settings().Reset();
  auto parse = [](const Command& cmd, std::vector<std::string> args) {
    std::reverse(args.begin(), args.end());
    cmd->parse(args);
  };
  auto txs = PostCommands({std::make_shared<CLI::App>("first"), std::make_shared<CLI::App>("second")});
  ASSERT_NO_THROW(parse(txs[0], {"--keyring-backend", "test", "--from", "k", "-a", "18446744073709551615", "-s", "4",
                                 "--generate-only", "--node", "tcp://127.0.0.1:9", "--memo", "m", "--indent"}));
  auto& s = Settings();
  EXPECT_EQ(s.GetString(FlagKeyringBackend), "test");
  EXPECT_EQ(s.GetString(FlagFrom), "k");
  EXPECT_EQ(s.GetUint64(FlagAccountNumber), 18446744073709551615u);
  EXPECT_EQ(s.GetUint64(FlagSequence), 4u);
  EXPECT_TRUE(s.GetBool(FlagGenerateOnly));
  EXPECT_TRUE(s.IsSet(FlagGenerateOnly));
  EXPECT_TRUE(s.GetBool(FlagIndentResponse));
  EXPECT_EQ(s.GetString(FlagNode), "tcp://127.0.0.1:9");
  EXPECT_EQ(s.GetString(FlagMemo), "m");
  // The next command to run reads its own values, defaults included.
  ASSERT_NO_THROW(parse(txs[1], {}));
  EXPECT_EQ(s.GetString(FlagKeyringBackend), "file");
  EXPECT_EQ(s.GetString(FlagFrom), "");
  EXPECT_FALSE(s.IsSet(FlagGenerateOnly));
  EXPECT_TRUE(s.GetBool(FlagTrustNode));

  auto queries = GetCommands({std::make_shared<CLI::App>("q1"), std::make_shared<CLI::App>("q2")});
  ASSERT_NO_THROW(parse(queries[0], {"--height", "+7", "--node", "tcp://127.0.0.1:8", "--trust-node"}));
  EXPECT_EQ(s.GetInt64(FlagHeight), 7);
  EXPECT_EQ(s.GetString(FlagNode), "tcp://127.0.0.1:8");
  EXPECT_TRUE(s.GetBool(FlagTrustNode));

  // A command's own flags are bound with the common ones.
  auto own = std::make_shared<CLI::App>("own");
  own->add_option("--page")->default_val("1");
  BindFlagsOnRun(own, {"page"});
  GetCommands({own});
  ASSERT_NO_THROW(parse(own, {"--page", "3", "--height", "2"}));
  EXPECT_EQ(s.GetInt64("page"), 3);
  EXPECT_EQ(s.GetInt64(FlagHeight), 2);

  struct Case {
    std::string kind;
    std::vector<std::string> args;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"query", {"--height", "2.5"}, "--height: strconv.ParseInt: parsing \"2.5\": invalid syntax"},
           {"query", {"--height=x"}, "--height: strconv.ParseInt: parsing \"x\": invalid syntax"},
           {"query", {"--height", "1e3"}, "--height: strconv.ParseInt: parsing \"1e3\": invalid syntax"},
           {"tx", {"-a", "-1"}, "--account-number: strconv.ParseUint: parsing \"-1\": invalid syntax"},
           {"tx", {"--sequence", "1.5"}, "--sequence: strconv.ParseUint: parsing \"1.5\": invalid syntax"},
           {"tx", {"-s", "18446744073709551616"},
            "--sequence: strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
           {"rest", {"--max-open", "0.5"}, "--max-open: strconv.ParseUint: parsing \"0.5\": invalid syntax"},
       }) {
    SCOPED_TRACE(c.want);
    Command cmd = c.kind == "query" ? GetCommands({std::make_shared<CLI::App>("q")})[0]
                  : c.kind == "tx"  ? PostCommands({std::make_shared<CLI::App>("t")})[0]
                                    : RegisterRestServerFlags(std::make_shared<CLI::App>("r"));
    try {
      parse(cmd, c.args);
      ADD_FAILURE() << "accepted";
    } catch (const CLI::ValidationError& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
  Settings().Reset();
}

}  // namespace
}  // namespace framework::client::flags
