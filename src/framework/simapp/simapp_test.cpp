// The reference application's values: the 13 basics by name, the governance basic with its three
// proposal handler pairs, the module account tables and the home folders.
#include "framework/simapp/simapp.h"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <optional>

#include "framework/x/distribution/client/proposal_handler.h"
#include "framework/x/evidence/module.h"
#include "framework/x/gov/module.h"
#include "framework/x/params/client/proposal_handler.h"
#include "framework/x/upgrade/client/proposal_handler.h"

namespace framework::simapp {
namespace {

namespace fx = framework::x;

TEST(SimApp, ModuleListAndTables) {
  fx::params::client::InitProposalHandler();
  fx::distribution::client::InitProposalHandler();
  fx::upgrade::client::InitProposalHandler();
  Init();
  Init();  // once only
  const Values& v = Get();
  std::vector<std::string> names;
  for (const auto& [name, basic] : v.ModuleBasics) {
    EXPECT_EQ(basic->Name(), name);
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"auth", "bank", "crisis", "distribution", "evidence", "genutil", "gov",
                                             "mint", "params", "slashing", "staking", "supply", "upgrade"}));
  const auto* gov = dynamic_cast<const fx::gov::AppModuleBasic*>(v.ModuleBasics.at("gov").get());
  ASSERT_NE(gov, nullptr);
  ASSERT_EQ(gov->ProposalHandlers().size(), 3u);
  // In order: parameter change, community-pool spend, software upgrade.
  std::vector<std::string> commands;
  platform::amino::Codec cdc;
  for (const auto& ph : gov->ProposalHandlers()) {
    ASSERT_TRUE(ph.CLIHandler);
    commands.push_back(ph.CLIHandler(cdc)->get_name());
  }
  EXPECT_EQ(commands, (std::vector<std::string>{"param-change", "community-pool-spend", "software-upgrade"}));
  // The governance transaction group takes them, in that order, under "submit-proposal".
  std::vector<std::string> kinds;
  for (const auto* c : gov->GetTxCmd(cdc)->get_subcommand("submit-proposal")->get_subcommands({})) {
    kinds.push_back(c->get_name());
  }
  EXPECT_EQ(kinds, commands);
  const auto* evidence = dynamic_cast<const fx::evidence::AppModuleBasic*>(v.ModuleBasics.at("evidence").get());
  ASSERT_NE(evidence, nullptr);
  EXPECT_TRUE(evidence->EvidenceHandlers().empty());

  EXPECT_EQ(v.maccPerms.size(), 6u);
  EXPECT_EQ(v.maccPerms.at("mint"), std::vector<std::string>{"minter"});
  EXPECT_EQ(v.maccPerms.at("gov"), std::vector<std::string>{"burner"});
  EXPECT_EQ(v.maccPerms.at("bonded_tokens_pool"), (std::vector<std::string>{"burner", "staking"}));
  EXPECT_TRUE(v.maccPerms.at("fee_collector").empty());
  EXPECT_EQ(v.allowedReceivingModAcc, (std::map<std::string, bool>{{"distribution", true}}));
  EXPECT_EQ(v.DefaultCLIHome, v.DefaultNodeHome);
}

TEST(SimApp, HomeFollowsHome) {
  const char* saved = std::getenv("HOME");
  const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
  struct Case {
    const char* home;  // nullptr: unset
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{"/tmp/someone", "/tmp/someone/.simapp"}, {nullptr, "/.simapp"}, {"", "/.simapp"}}) {
    if (c.home) {
      setenv("HOME", c.home, 1);
    } else {
      unsetenv("HOME");
    }
    EXPECT_EQ(ExpandHome(), c.want);
  }
  if (before) {
    setenv("HOME", before->c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

}  // namespace
}  // namespace framework::simapp
