#include "ipfs/cmd/ipfs/run/runner.h"

#include <gtest/gtest.h>

#include "ipfs/cmd/ipfs/run/context.h"
#include "ipfs/cmd/ipfs/run/init.h"
#include "ipfs/config/config.h"
#include "platform/testing/temp_dir.h"

#include <sstream>

namespace ipfs::cmd::ipfs_run {
namespace {

TEST(Runner, ArgumentRewrites) {
  using V = std::vector<std::string>;
  struct Case {
    V in, want;
  } cases[] = {
      {{"prog", "--version"}, {"ipfs", "version"}},
      {{"prog", "help"}, {"ipfs", "--help"}},
      {{"prog", "help", "add"}, {"ipfs", "add", "--help"}},
      {{"prog", "help", "--help"}, {"ipfs", "--help"}},
      {{"prog", "init", "help"}, {"ipfs", "init", "help"}},
      {{"prog"}, {"ipfs"}},
      {{}, {"ipfs"}},
  };
  for (const auto& c : cases) EXPECT_EQ(rewriteArgs(c.in), c.want);
}

TEST(Runner, CommandDetailsByLongestPrefix) {
  EXPECT_EQ(cmdDetailsMap().size(), 9u);
  struct Case {
    std::vector<std::string> path;
    cmdDetails want;
  } cases[] = {
      {{}, {false, false, true, false, false}},
      {{"init"}, {false, true, true, true, false}},
      {{"daemon"}, {false, true, false, true, false}},
      {{"log", "tail"}, {true, false, false, false, false}},
      {{"diag", "cmds", "clear"}, {true, false, false, false, false}},
      {{"diag", "sys"}, {}},
      {{"config", "edit"}, {false, true, true, false, false}},
      {{"config", "show"}, {}},
      {{"repo", "fsck"}, {false, true, false, false, false}},
      {{"cid", "base32"}, {false, false, true, false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(commandDetails(c.path), c.want) << c.path.size();
  EXPECT_EQ(commandDetails({"init"}).String(), "on client? true, on daemon? false, uses repo? false");
}

TEST(Runner, ProfilesApplyInOrderAndStopAtAnUnknownName) {
  std::ostringstream out;
  auto kp = p2p::core::crypto::GenerateKeyPairWithReader(1, 0, [](std::span<uint8_t> b) {
    for (auto& x : b) x = 3;
    return platform::Result<void>{};
  });
  auto conf = config::InitWithKey(out, kp.value().first).value();
  EXPECT_EQ(applyProfiles(conf, "server,").error().Text(), "invalid configuration profile: ");
  EXPECT_EQ(conf.Swarm.AddrFilters->size(), 20u);  // applied before the empty name
  EXPECT_TRUE(applyProfiles(conf, "").has_value());
  EXPECT_EQ(applyProfiles(conf, "nope,server").error().Text(), "invalid configuration profile: nope");
}

TEST(Runner, ExecutorChoiceWithoutADaemon) {
  platform::testing::TempDir dir;
  auto env = std::make_shared<CommandContext>();
  env->ConfigRoot = dir.path.string();
  cmds::Command log;
  cmds::Request req;
  req.Root = &Root();
  req.Command = &log;
  req.Context = platform::concurrency::Background();
  req.Path = {"log", "tail"};
  EXPECT_EQ(makeExecutor(req, cmds::Environment(env)).error().Text(),
            "command must be run on the daemon: [log tail]");
  req.Path = {"repo", "fsck"};
  req.Options["api"] = cmds::Value(std::string("/ip4/127.0.0.1/tcp/5001"));
  EXPECT_EQ(makeExecutor(req, cmds::Environment(env)).error().Text(),
            "api flag specified but command cannot be run on the daemon");
  req.Path = {"version"};
  EXPECT_TRUE(makeExecutor(req, cmds::Environment(env)).has_value());
  EXPECT_EQ(makeExecutor(req, cmds::Environment(42)).error().Text(),
            "expected env to be of type *commands.Context");
}

}  // namespace
}  // namespace ipfs::cmd::ipfs_run
