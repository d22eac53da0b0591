#include "ipfs/core/commands/repo.h"

#include <gtest/gtest.h>

#include "ipfs/core/commands/cidenv_testing.h"
#include "ipfs/core/commands/pin.h"
#include "platform/blockstore/blockstore.h"

namespace ipfs::core::commands {
namespace {

using testing::ContentCommandsTest;

class RepoCommandsTest : public ContentCommandsTest {
 protected:
  std::vector<std::pair<std::string, std::shared_ptr<cmds::Command>>> Groups() override {
    return {{"repo", RepoCmd()}, {"pin", PinCmd()}};
  }
  size_t Lines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }
};

TEST(HumanBytes, DecimalUnits) {
  struct Case {
    uint64_t n;
    const char* text;
  } cases[] = {{0, "0 B"},           {7, "7 B"},         {345, "345 B"},
               {1000, "1.0 kB"},     {1234, "1.2 kB"},   {1500, "1.5 kB"},
               {999999, "1000 kB"},  {234000000, "234 MB"},
               {UINT64_MAX, "18 EB"}};
  for (const auto& c : cases) EXPECT_EQ(HumanBytes(c.n), c.text) << c.n;
}

TEST_F(RepoCommandsTest, GcRemovesWhatNoPinKeeps) {
  Cid kept = PutObject(R"({"Data":"kept"})");
  ASSERT_EQ(Api("pin/add?arg=" + kept.String()).status, 200);
  // Everything left is pinned or belongs to the node: a second sweep finds nothing.
  ASSERT_EQ(Api("repo/gc").status, 200);
  auto nothing = Api("repo/gc");
  EXPECT_EQ(nothing.status, 200);
  EXPECT_EQ(nothing.body, "");

  Cid loose1 = PutObject(R"({"Data":"loose one"})");
  Cid loose2 = PutObject(R"({"Data":"loose two"})");
  auto quiet = Api("repo/gc?quiet=true&encoding=text");
  EXPECT_EQ(quiet.status, 200);
  EXPECT_NE(quiet.body.find(loose1.String() + "\n"), std::string::npos) << quiet.body;
  EXPECT_NE(quiet.body.find(loose2.String() + "\n"), std::string::npos) << quiet.body;
  EXPECT_EQ(quiet.body.find("removed"), std::string::npos);
  EXPECT_FALSE(nd->Blockstore->Has(loose1).value());
  EXPECT_TRUE(nd->Blockstore->Has(kept).value());

  Cid loose3 = PutObject(R"({"Data":"loose three"})");
  EXPECT_EQ(Api("repo/gc?stream-errors=true").body, "{\"Key\":{\"/\":\"" + loose3.String() + "\"}}\n");
}

TEST_F(RepoCommandsTest, GcOfAPinWithAMissingBlockFailsAndDeletesNothing) {
  Cid child = PutObject(R"({"Data":"child"})");
  Cid top = PutObject(R"({"Data":"top","Links":[{"Name":"c","Hash":")" + child.String() +
                      R"(","Size":5}]})");
  ASSERT_EQ(Api("pin/add?arg=" + top.String()).status, 200);
  Cid loose = PutObject(R"({"Data":"loose"})");
  ASSERT_TRUE(nd->Blockstore->DeleteBlock(child).has_value());

  // Without streaming, the failures come back as one error with their texts joined.
  auto joined = Api("repo/gc");
  EXPECT_EQ(joined.status, 500);
  EXPECT_NE(joined.body.find("\"could not retrieve links for " + child.String() +
                             ": merkledag: not found; garbage collection aborted: could not "
                             "retrieve some links\""),
            std::string::npos)
      << joined.body;
  auto streamed = Api("repo/gc?stream-errors=true");
  EXPECT_NE(streamed.body.find("{\"Key\":null,\"Error\":\"could not retrieve links for"),
            std::string::npos)
      << streamed.body;
  EXPECT_EQ(streamed.streamError, "encountered errors during gc run");
  EXPECT_TRUE(nd->Blockstore->Has(loose).value());
}

TEST_F(RepoCommandsTest, StatReportsSizesCountAndVersion) {
  PutObject(R"({"Data":"one"})");
  auto json = Api("repo/stat");
  EXPECT_EQ(json.status, 200);
  for (const char* key : {"\"RepoSize\":", "\"StorageMax\":", "\"NumObjects\":", "\"RepoPath\":",
                          "\"Version\":\"fs-repo@7\""}) {
    EXPECT_NE(json.body.find(key), std::string::npos) << key << " in " << json.body;
  }
  const uint64_t count = [&] {
    uint64_t n = 0;
    (void)nd->Blockstore->AllKeys([&](const Cid&) { return ++n, true; });
    return n;
  }();
  EXPECT_NE(json.body.find("\"NumObjects\":" + std::to_string(count) + ","), std::string::npos);

  auto sizeOnly = Api("repo/stat?size-only=true&encoding=text").body;
  ASSERT_EQ(Lines(sizeOnly), 2u) << sizeOnly;
  EXPECT_EQ(sizeOnly.substr(0, 12), "RepoSize:   ");
  EXPECT_EQ(sizeOnly.substr(sizeOnly.find('\n') + 1, 12), "StorageMax: ");
  auto full = Api("repo/stat?encoding=text").body;
  EXPECT_EQ(Lines(full), 5u) << full;
  EXPECT_EQ(full.substr(0, 12), "NumObjects: ");
  EXPECT_NE(full.find("Version:    fs-repo@7\n"), std::string::npos) << full;
}

TEST_F(RepoCommandsTest, VersionAndFsck) {
  EXPECT_EQ(Api("repo/version").body, "{\"Version\":\"7\"}\n");
  EXPECT_EQ(Api("repo/version?encoding=text").body, "ipfs repo version fs-repo@7\n");
  EXPECT_EQ(Api("repo/version?quiet=true&encoding=text").body, "fs-repo@7\n");
  EXPECT_EQ(Api("repo/fsck?encoding=text").body, "`ipfs repo fsck` is deprecated and does nothing.\n");
}

TEST_F(RepoCommandsTest, VerifyCountsEveryBlockAndReportsCorruptionInTheReply) {
  uint64_t count = 0;
  (void)nd->Blockstore->AllKeys([&](const Cid&) { return ++count, true; });
  Cid c = PutObject(R"({"Data":"to be damaged"})");
  ++count;
  auto ok = Api("repo/verify");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(Lines(ok.body), count + 1) << ok.body;
  EXPECT_NE(ok.body.find("{\"Msg\":\"\",\"Progress\":" + std::to_string(count) + "}\n"),
            std::string::npos);
  EXPECT_NE(ok.body.find("{\"Msg\":\"verify complete, all blocks validated.\",\"Progress\":0}\n"),
            std::string::npos);

  // The same key now holds other bytes.
  ASSERT_TRUE(nd->Repo->Datastore()
                  ->Put(platform::blockstore::CidToDsKey(c), platform::ToBytes("damaged"))
                  .has_value());
  const std::string report = "block " + c.String() +
                             " was corrupt (block in storage has different hash than requested)";
  auto bad = Api("repo/verify?encoding=text");
  EXPECT_NE(bad.body.find(report + "\n"), std::string::npos) << bad.body;
  EXPECT_EQ(bad.streamError, "verify complete, some blocks were corrupt");
  // On the console the report is part of the command's own output.
  auto cli = Cli({"repo", "verify"});
  ASSERT_FALSE(cli.result.has_value());
  EXPECT_NE(cli.out.find(report + "\n"), std::string::npos) << cli.out;
}

}  // namespace
}  // namespace ipfs::core::commands
