#include "ipfs/core/commands/refs.h"

#include <gtest/gtest.h>

#include "ipfs/core/commands/cidenv_testing.h"

namespace ipfs::core::commands {
namespace {

using testing::ContentCommandsTest;

class RefsCommandsTest : public ContentCommandsTest {
 protected:
  std::vector<std::pair<std::string, std::shared_ptr<cmds::Command>>> Groups() override {
    return {{"refs", RefsCmd()}};
  }
  std::string Node(const std::string& data, const std::vector<std::pair<std::string, Cid>>& links) {
    std::string json = R"({"Data":")" + data + R"(","Links":[)";
    for (size_t i = 0; i < links.size(); ++i) {
      if (i) json += ",";
      json += R"({"Name":")" + links[i].first + R"(","Hash":")" + links[i].second.String() +
              R"(","Size":1})";
    }
    return PutObject(json + "]}").String();
  }
  Cid C(const std::string& s) { return platform::cid::Decode(s).value(); }
  std::string Text(const std::string& query) { return Api("refs?encoding=text" + query).body; }
};

TEST_F(RefsCommandsTest, WalksLinksInOrderWithDepthAndUniqueness) {
  const std::string z = Node("z", {});
  const std::string x = Node("x", {{"zx", C(z)}});
  const std::string y = Node("y", {{"zy", C(z)}});
  const std::string r = Node("r", {{"x", C(x)}, {"y", C(y)}});
  struct Case {
    const char* name;
    std::string query;
    std::string want;
  } cases[] = {
      {"direct links", "&arg=" + r, x + "\n" + y + "\n"},
      {"recursive, depth first", "&arg=" + r + "&recursive=true", x + "\n" + z + "\n" + y + "\n" + z + "\n"},
      {"unique", "&arg=" + r + "&recursive=true&unique=true", x + "\n" + z + "\n" + y + "\n"},
      {"depth 0", "&arg=" + r + "&recursive=true&max-depth=0", ""},
      {"depth 1", "&arg=" + r + "&recursive=true&max-depth=1", x + "\n" + y + "\n"},
      {"depth without recursive", "&arg=" + r + "&max-depth=5", x + "\n" + y + "\n"},
      {"edges", "&arg=" + x + "&edges=true", x + " -> " + z + "\n"},
      {"link names", "&arg=" + r + "&format=<linkname>", "x\ny\n"},
      {"all tokens", "&arg=" + x + "&format=<src>:<dst>:<linkname>", x + ":" + z + ":zx\n"},
      {"unique across roots", "&arg=" + x + "&arg=" + y + "&unique=true", z + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(c.query), c.want);
  }
  auto both = Api("refs?arg=" + r + "&edges=true&format=<linkname>");
  EXPECT_EQ(both.status, 500);
  EXPECT_NE(both.body.find("using format argument with edges is not allowed"), std::string::npos);
  EXPECT_EQ(Api("refs?arg=" + x).body, "{\"Ref\":\"" + z + "\",\"Err\":\"\"}\n");
}

TEST_F(RefsCommandsTest, AShallowerMeetingWalksDeeperWithoutWritingAgain) {
  const std::string w = Node("w", {});
  const std::string z = Node("z", {{"w", C(w)}});
  const std::string x = Node("x", {{"z", C(z)}});
  const std::string r = Node("r", {{"x", C(x)}, {"z", C(z)}});
  EXPECT_EQ(Text("&arg=" + r + "&recursive=true&unique=true&max-depth=2"),
            x + "\n" + z + "\n" + w + "\n");
}

TEST_F(RefsCommandsTest, AFailedWalkIsReportedForItsRootAndTheNextRootGoesOn) {
  const std::string gone = Node("gone", {});
  const std::string kept = Node("kept", {});
  const std::string broken = Node("broken", {{"a", C(kept)}, {"b", C(gone)}, {"c", C(kept)}});
  const std::string second = Node("second", {{"k", C(kept)}});
  ASSERT_TRUE(nd->Blockstore->DeleteBlock(C(gone)).has_value());
  // Resolving every root comes first; a root that cannot be had fails before any output.
  auto missing = Api("refs?arg=" + gone + "&arg=" + second);
  EXPECT_EQ(missing.status, 500);

  auto json = Api("refs?arg=" + broken + "&arg=" + second + "&recursive=true");
  EXPECT_EQ(json.body, "{\"Ref\":\"" + kept + "\",\"Err\":\"\"}\n"
                       "{\"Ref\":\"\",\"Err\":\"merkledag: not found\"}\n"
                       "{\"Ref\":\"" + kept + "\",\"Err\":\"\"}\n");
  auto text = Api("refs?arg=" + broken + "&arg=" + second + "&recursive=true&encoding=text");
  EXPECT_EQ(text.body, kept + "\n");
  EXPECT_EQ(text.streamError, "merkledag: not found");
}

TEST_F(RefsCommandsTest, LocalListsEveryStoredBlock) {
  const std::string a = Node("local", {});
  auto body = Api("refs/local?encoding=text").body;
  EXPECT_NE(body.find(a + "\n"), std::string::npos);
  uint64_t count = 0;
  (void)nd->Blockstore->AllKeys([&](const Cid&) { return ++count, true; });
  EXPECT_EQ(static_cast<uint64_t>(std::count(body.begin(), body.end(), '\n')), count);
}

}  // namespace
}  // namespace ipfs::core::commands
