// The content groups as the node serves them: the whole command tree and its read-only subset on
// a loopback listener.
#include <gtest/gtest.h>

#include "ipfs/core/commands/cidenv_testing.h"
#include "ipfs/core/commands/root.h"

namespace ipfs::core::commands {
namespace {

using testing::ContentCommandsTest;

class NodeTreeTest : public ContentCommandsTest {
 protected:
  std::vector<std::pair<std::string, std::shared_ptr<cmds::Command>>> Groups() override { return {}; }
  std::shared_ptr<const cmds::Command> MakeRoot() override { return Root(); }
};

TEST_F(NodeTreeTest, ApiRowsOfTheContentGroups) {
  const std::string v0 = "QmT78zSuBmuS4z925WZfrqQ1qHaJ56DQaTfyMUF7F8ff5o";
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"pin/ls?type=foo", 500,
       "{\"Message\":\"invalid type 'foo', must be one of {direct, indirect, recursive, all}\","
       "\"Code\":0,\"Type\":\"error\"}\n"},
      {"cid/format?arg=" + v0 + "&f=%25P", 200,
       "{\"CidStr\":\"" + v0 + "\",\"Formatted\":\"cidv0-protobuf-sha2-256-32\",\"ErrorMsg\":\"\"}\n"},
      {"repo/version", 200, "{\"Version\":\"7\"}\n"},
      {"object/new?arg=unixfs-dir", 200, "{\"Hash\":\"QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn\"}\n"},
      {"dag/resolve?arg=QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn&encoding=text", 200,
       "QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = Api(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(ReadOnlyTree, HoldsOnlyTheReadingContentCommands) {
  auto ro = RootRO();
  for (auto path : std::vector<std::vector<std::string>>{{"block", "stat"}, {"block", "get"},
                                                         {"dag", "get"}, {"dag", "resolve"},
                                                         {"object", "data"}, {"object", "get"},
                                                         {"object", "links"}, {"object", "stat"},
                                                         {"refs"}}) {
    EXPECT_TRUE(ro->Get(path).has_value()) << path.back();
  }
  for (auto path : std::vector<std::vector<std::string>>{{"block", "put"}, {"block", "rm"},
                                                         {"dag", "put"}, {"object", "put"},
                                                         {"object", "patch"}, {"refs", "local"},
                                                         {"pin"}, {"repo"}, {"cid"}}) {
    EXPECT_FALSE(ro->Get(path).has_value()) << path.back();
  }
  EXPECT_TRUE(Root()->Get({"refs", "local"}).has_value());
  EXPECT_TRUE(Root()->Get({"object", "patch", "add-link"}).has_value());
}

}  // namespace
}  // namespace ipfs::core::commands
