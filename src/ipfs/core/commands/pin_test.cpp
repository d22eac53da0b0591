#include "ipfs/core/commands/pin.h"

#include <gtest/gtest.h>

#include "ipfs/core/commands/cidenv_testing.h"

namespace ipfs::core::commands {
namespace {

using testing::ContentCommandsTest;

class PinCommandsTest : public ContentCommandsTest {
 protected:
  std::vector<std::pair<std::string, std::shared_ptr<cmds::Command>>> Groups() override {
    return {{"pin", PinCmd()}};
  }
  // A parent with links to two leaves.
  void MakeTree() {
    a = PutObject(R"({"Data":"leaf a"})");
    b = PutObject(R"({"Data":"leaf b"})");
    parent = PutObject(R"({"Data":"parent","Links":[{"Name":"a","Hash":")" + a.String() +
                       R"(","Size":8},{"Name":"b","Hash":")" + b.String() + R"(","Size":8}]})");
  }
  std::string S(const Cid& c) { return c.String(); }
  Cid a, b, parent;
};

TEST_F(PinCommandsTest, AddAnswersThePinsAndTheTextSaysHow) {
  MakeTree();
  auto r = Api("pin/add?arg=" + S(parent));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"Pins\":[\"" + S(parent) + "\"]}\n");
  EXPECT_EQ(Api("pin/add?arg=" + S(a) + "&recursive=false&encoding=text").body,
            "pinned " + S(a) + " directly\n");
  EXPECT_EQ(Api("pin/add?arg=" + S(b) + "&encoding=text").body, "pinned " + S(b) + " recursively\n");
  // A CID base in the request upgrades version-0 CIDs in the reply.
  auto up = Api("pin/add?arg=" + S(a) + "&recursive=false&cid-base=base32");
  EXPECT_EQ(up.body, "{\"Pins\":[\"" + a.ToV1().String() + "\"]}\n");

  auto cli = Cli({"pin", "add", S(parent)});
  ASSERT_TRUE(cli.result.has_value()) << cli.result.error().Text() << cli.err;
  EXPECT_EQ(cli.out, "pinned " + S(parent) + " recursively\n");
}

TEST_F(PinCommandsTest, AddStopsAtTheFirstFailureAndKeepsEarlierPins) {
  MakeTree();
  auto r = Api("pin/add?arg=" + S(a) + "&arg=/ipfs/notacid");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("invalid"), std::string::npos) << r.body;
  auto pinned = nd->Pinning->IsPinned(ctx, a);
  ASSERT_TRUE(pinned.has_value());
  EXPECT_TRUE(pinned->second);
}

TEST_F(PinCommandsTest, AddWithProgressStreamsAndEndsWithThePins) {
  MakeTree();
  auto r = Api("pin/add?arg=" + S(parent) + "&progress=true");
  EXPECT_EQ(r.status, 200);
  // Local content may produce a progress value before the final one; the last line is the pins.
  const std::string last = "{\"Pins\":[\"" + S(parent) + "\"]}\n";
  ASSERT_GE(r.body.size(), last.size());
  EXPECT_EQ(r.body.substr(r.body.size() - last.size()), last);
  EXPECT_EQ(r.body.find("\"Progress\":0"), std::string::npos);
  EXPECT_TRUE(r.streamError.empty()) << r.streamError;

  auto cli = Cli({"pin", "add", "--progress", S(a)});
  ASSERT_TRUE(cli.result.has_value()) << cli.err;
  EXPECT_EQ(cli.out, "pinned " + S(a) + " recursively\n");
  EXPECT_EQ(cli.err.find("Fetched/Processed 0 nodes"), std::string::npos) << cli.err;
}

TEST_F(PinCommandsTest, RmUnpinsAndRefusesWhatTheModeDoesNotHold) {
  MakeTree();
  ASSERT_EQ(Api("pin/add?arg=" + S(parent)).status, 200);
  auto direct = Api("pin/rm?arg=" + S(parent) + "&recursive=false");
  EXPECT_EQ(direct.status, 500);
  EXPECT_NE(direct.body.find(S(parent) + " is pinned recursively"), std::string::npos) << direct.body;
  auto indirect = Api("pin/rm?arg=" + S(a));
  EXPECT_NE(indirect.body.find("not pinned or pinned indirectly"), std::string::npos) << indirect.body;
  EXPECT_EQ(Api("pin/rm?arg=" + S(parent) + "&encoding=text").body, "unpinned " + S(parent) + "\n");
  EXPECT_FALSE(nd->Pinning->IsPinned(ctx, parent)->second);
}

TEST_F(PinCommandsTest, LsTypesAndArguments) {
  // Nothing pinned: an empty map, and no text at all.
  EXPECT_EQ(Api("pin/ls").body, "{\"Keys\":{}}\n");
  EXPECT_EQ(Api("pin/ls?encoding=text").body, "");

  MakeTree();
  ASSERT_EQ(Api("pin/add?arg=" + S(parent)).status, 200);
  ASSERT_EQ(Api("pin/add?arg=" + S(a) + "&recursive=false").status, 200);

  struct Case {
    const char* name;
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"unknown type", "pin/ls?type=foo", 500,
       "{\"Message\":\"invalid type 'foo', must be one of {direct, indirect, recursive, all}\","
       "\"Code\":0,\"Type\":\"error\"}\n"},
      {"held under a recursive pin", "pin/ls?arg=" + S(b), 200,
       "{\"Keys\":{\"" + S(b) + "\":{\"Type\":\"indirect through " + S(parent) + "\"}}}\n"},
      {"direct and below a recursive pin", "pin/ls?arg=" + S(a), 200,
       "{\"Keys\":{\"" + S(a) + "\":{\"Type\":\"direct\"}}}\n"},
      {"recursive only", "pin/ls?type=recursive", 200,
       "{\"Keys\":{\"" + S(parent) + "\":{\"Type\":\"recursive\"}}}\n"},
      {"direct only, streamed", "pin/ls?type=direct&stream=true", 200,
       "{\"Cid\":\"" + S(a) + "\",\"Type\":\"direct\"}\n"},
      {"streamed text, quiet", "pin/ls?type=recursive&stream=true&quiet=true&encoding=text", 200,
       S(parent) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Api(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }

  // All types, streamed: direct pins first, then recursive, then what lies below; each once.
  auto all = Api("pin/ls?stream=true");
  EXPECT_EQ(all.body, "{\"Cid\":\"" + S(a) + "\",\"Type\":\"direct\"}\n"
                      "{\"Cid\":\"" + S(parent) + "\",\"Type\":\"recursive\"}\n"
                      "{\"Cid\":\"" + S(b) + "\",\"Type\":\"indirect\"}\n");

  Cid loose = PutObject(R"({"Data":"loose"})");
  auto notPinned = Api("pin/ls?arg=/ipfs/" + S(loose));
  EXPECT_EQ(notPinned.status, 500);
  EXPECT_NE(notPinned.body.find("path '/ipfs/" + S(loose) + "' is not pinned"), std::string::npos);
  // Pinned directly and not below a recursive pin: not an indirect pin.
  Cid alone = PutObject(R"({"Data":"alone"})");
  ASSERT_EQ(Api("pin/add?arg=" + S(alone) + "&recursive=false").status, 200);
  auto asIndirect = Api("pin/ls?type=indirect&arg=" + S(alone));
  EXPECT_NE(asIndirect.body.find("is not pinned"), std::string::npos) << asIndirect.body;
}

TEST_F(PinCommandsTest, UpdateMovesTheRecursivePin) {
  MakeTree();
  ASSERT_EQ(Api("pin/add?arg=" + S(a)).status, 200);
  EXPECT_EQ(Api("pin/update?arg=" + S(a) + "&arg=" + S(parent) + "&encoding=text").body,
            "updated " + S(a) + " to " + S(parent) + "\n");
  EXPECT_FALSE(nd->Pinning->IsPinnedWithType(ctx, a, pinner::Mode::Recursive)->second);
  EXPECT_TRUE(nd->Pinning->IsPinnedWithType(ctx, parent, pinner::Mode::Recursive)->second);
  // The same path twice changes nothing, even for an object that is not pinned.
  Cid loose = PutObject(R"({"Data":"loose"})");
  auto same = Api("pin/update?arg=" + S(loose) + "&arg=" + S(loose));
  EXPECT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(same.body, "{\"Pins\":[\"" + S(loose) + "\",\"" + S(loose) + "\"]}\n");
  EXPECT_FALSE(nd->Pinning->IsPinned(ctx, loose)->second);
}

TEST_F(PinCommandsTest, VerifyReportsMissingBlocksUnderEveryPinThatHoldsThem) {
  MakeTree();
  Cid other = PutObject(R"({"Data":"other","Links":[{"Name":"b","Hash":")" + S(b) +
                        R"(","Size":8}]})");
  ASSERT_EQ(Api("pin/add?arg=" + S(parent) + "&arg=" + S(other)).status, 200);

  EXPECT_EQ(Api("pin/verify?encoding=text").body, "");
  auto verbose = Api("pin/verify?verbose=true&encoding=text").body;
  EXPECT_NE(verbose.find(S(parent) + " ok\n"), std::string::npos) << verbose;
  EXPECT_NE(verbose.find(S(other) + " ok\n"), std::string::npos) << verbose;

  ASSERT_TRUE(nd->Blockstore->DeleteBlock(b).has_value());
  auto broken = Api("pin/verify?encoding=text").body;
  const std::string line = "  " + S(b) + ": merkledag: not found\n";
  EXPECT_NE(broken.find(S(parent) + " broken\n" + line), std::string::npos) << broken;
  EXPECT_NE(broken.find(S(other) + " broken\n" + line), std::string::npos) << broken;
  auto quiet = Api("pin/verify?quiet=true&encoding=text").body;
  EXPECT_EQ(quiet.find("  "), std::string::npos) << quiet;
  EXPECT_NE(quiet.find(S(parent) + "\n"), std::string::npos);
  auto json = Api("pin/verify?quiet=true").body;
  EXPECT_EQ(json.find("BadNodes"), std::string::npos) << json;

  auto both = Api("pin/verify?verbose=true&quiet=true");
  EXPECT_EQ(both.status, 500);
  EXPECT_NE(both.body.find("the --verbose and --quiet options can not be used at the same time"),
            std::string::npos);
}

}  // namespace
}  // namespace ipfs::core::commands
