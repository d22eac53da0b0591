#include "ipfs/core/commands/diag.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ipfs/commands/context.h"
#include "ipfs/core/commands/root.h"
#include "ipfs/core/commands/run_for_test.h"

namespace ipfs::core::commands {
namespace {

class DiagCommand : public ::testing::Test {
 protected:
  testing::Outcome run(std::vector<std::string> words) { return testing::RunLine(*Root(), words, f.env); }
  testing::RepoFixture f;
};

TEST_F(DiagCommand, SysReportsTheMachineAndAnOfflineNode) {
  ::setenv("IPFS_PATH", f.root.c_str(), 1);
  auto o = run({"diag", "sys"});
  ::unsetenv("IPFS_PATH");
  ASSERT_TRUE(o.ok()) << o.error();
  auto j = nlohmann::json::parse(o.out);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"diskinfo", "environment", "ipfs_commit", "ipfs_version",
                                            "memory", "net", "runtime"}));
  EXPECT_EQ(j["ipfs_version"], "0.5.0-dev");
  EXPECT_EQ(j["net"]["online"], false);
  EXPECT_GT(j["diskinfo"]["total_space"].get<uint64_t>(), 0u);
  EXPECT_EQ(j["environment"]["IPFS_PATH"], f.root);
  EXPECT_EQ(j["runtime"]["os"], "linux");
}

TEST_F(DiagCommand, CmdsListsTheLogAndItsRulesApply) {
  auto log = f.ctx->ReqLog;
  ASSERT_TRUE(run({"diag", "cmds", "set-time", "1h"}).ok());
  ipfs::commands::ReqLogEntry e;
  e.StartTime = platform::gotext::Time::Now();
  e.Active = true;
  e.Command = "pin/add";
  e.Args = {"a", "b"};
  e.Options["r"] = cmds::Value(true);
  auto added = log->AddEntry(e);
  e.Command = "id";
  e.Args = {};
  e.Options.clear();
  auto done = log->AddEntry(e);
  log->Finish(done);

  auto table = run({"diag", "cmds", "-v"});
  ASSERT_TRUE(table.ok()) << table.error();
  std::istringstream lines(table.out);
  std::string header, first, second;
  std::getline(lines, header);
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_EQ(header.rfind("ID  Command  Arguments  Options    Active  StartTime", 0), 0u) << table.out;
  EXPECT_NE(first.find("pin/add  [a b]      [r=true,]  true "), std::string::npos) << table.out;
  EXPECT_NE(second.find("id       []         []         false   "), std::string::npos) << table.out;

  // A keep time of zero lets the finished entry go at the next cleanup.
  ASSERT_TRUE(run({"diag", "cmds", "set-time", "0s"}).ok());
  ASSERT_TRUE(run({"diag", "cmds", "clear"}).ok());
  auto json = run({"diag", "cmds", "--enc=json"});
  auto list = nlohmann::json::parse(json.out);
  ASSERT_EQ(list.size(), 1u) << json.out;
  EXPECT_EQ(list[0]["Command"], "pin/add");
  EXPECT_EQ(run({"diag", "cmds", "set-time", "soon"}).error(), "time: invalid duration \"soon\"");
  log->Finish(added);
}

TEST_F(DiagCommand, ShutdownRefusesANodeThatIsNotTheDaemons) {
  auto o = run({"shutdown"});
  EXPECT_EQ(o.error(), "daemon not running");
}

}  // namespace
}  // namespace ipfs::core::commands
