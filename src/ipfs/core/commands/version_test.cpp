#include "ipfs/core/commands/version.h"

#include <gtest/gtest.h>

#include "ipfs/core/commands/root.h"
#include "ipfs/core/commands/run_for_test.h"

namespace ipfs::core::commands {
namespace {

using testing::RunLine;

TEST(Version, TextFormsByOption) {
  struct Case {
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {{"version"}, "ipfs version 0.5.0-dev\n"},
      // No commit is recorded, so asking for it changes nothing.
      {{"version", "--commit"}, "ipfs version 0.5.0-dev\n"},
      {{"version", "-n"}, "0.5.0-dev\n"},
      {{"version", "--repo", "--number"}, "7\n"},
      {{"version", "--all", "--repo"},
       "zuln-ipfs version: 0.5.0-dev\nRepo version: 7\nSystem version: amd64/linux\nCompiler version: " +
           currentVersion().Compiler + "\n"},
  };
  for (const auto& c : cases) {
    auto o = RunLine(*Root(), c.words);
    ASSERT_TRUE(o.ok()) << o.error();
    EXPECT_EQ(o.out, c.want) << c.words.back();
  }
}

TEST(Version, JsonRecordInFieldOrder) {
  auto o = RunLine(*Root(), {"version", "--enc=json"});
  ASSERT_TRUE(o.ok()) << o.error();
  EXPECT_EQ(o.out, "{\"Version\":\"0.5.0-dev\",\"Commit\":\"\",\"Repo\":\"7\",\"System\":"
                   "\"amd64/linux\",\"Compiler\":\"" + currentVersion().Compiler + "\"}\n");
}

TEST(Version, DepsListTheMainComponentThenTheLinkedLibraries) {
  auto deps = RunLine(*Root(), {"version", "deps"});
  ASSERT_TRUE(deps.ok()) << deps.error();
  EXPECT_EQ(deps.out.rfind("zuln-ipfs@0.5.0-dev\n", 0), 0u) << deps.out;
  for (const char* lib : {"\nboost@", "\nopenssl@", "\nleveldb@", "\nsqlite3@", "\nlibtorrent-rasterbar@"}) {
    EXPECT_NE(deps.out.find(lib), std::string::npos) << lib;
  }
  EXPECT_EQ(deps.out.find("@unknown"), std::string::npos) << deps.out;
  auto json = RunLine(*Root(), {"version", "deps", "--enc=json"});
  ASSERT_TRUE(json.ok()) << json.error();
  EXPECT_EQ(json.out.rfind("{\"Path\":\"zuln-ipfs\",\"Version\":\"0.5.0-dev\",\"ReplacedBy\":\"\",\"Sum\":\"\"}\n", 0), 0u)
      << json.out;
}

TEST(Version, MountFailsWithItsTextAndTheReadOnlyTreeHasNoDeps) {
  auto mount = RunLine(*Root(), {"mount"});
  EXPECT_EQ(mount.error(), "Mount isn't compatible with Windows yet");
  // The read-only tree has no deps below version.
  auto ro = RunLine(*RootRO(), {"version", "deps"});
  EXPECT_FALSE(ro.ok());
  EXPECT_EQ(ro.out, "");
}

}  // namespace
}  // namespace ipfs::core::commands
