#include "ipfs/core/commands/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "ipfs/core/commands/root.h"
#include "ipfs/core/commands/run_for_test.h"

namespace ipfs::core::commands {
namespace {

using testing::RepoFixture;
using testing::RunLine;
using Json = nlohmann::ordered_json;

class ConfigCommand : public ::testing::Test {
 protected:
  testing::Outcome run(std::vector<std::string> words) { return RunLine(*Root(), words, f.env); }
  Json file() const { return Json::parse(f.ConfigFile()); }
  RepoFixture f;
};

TEST_F(ConfigCommand, GetAndSetOneKey) {
  auto set = run({"config", "Datastore.StorageMax", "1G"});
  ASSERT_TRUE(set.ok()) << set.error();
  EXPECT_EQ(set.out, "");
  EXPECT_EQ(file()["Datastore"]["StorageMax"], "1G");
  auto json = run({"config", "Datastore.StorageMax", "1G", "--enc=json"});
  EXPECT_EQ(json.out, "{\"Key\":\"Datastore.StorageMax\",\"Value\":\"1G\"}\n");
  EXPECT_EQ(run({"config", "Datastore.StorageMax"}).out, "1G\n");
  EXPECT_EQ(run({"config", "Identity.PeerID"}).out, f.conf.Identity.PeerID + "\n");
  auto obj = run({"config", "Addresses.Swarm"});
  EXPECT_EQ(obj.out.rfind("[\n  \"", 0), 0u) << obj.out;

  // A number from text is refused and the file keeps its number; as JSON it is taken.
  auto text = run({"config", "Datastore.StorageGCWatermark", "90"});
  EXPECT_FALSE(text.ok());
  EXPECT_NE(text.error().find("failed to set config value: "), std::string::npos);
  EXPECT_NE(text.error().find("(maybe use --json?)"), std::string::npos) << text.error();
  auto num = run({"config", "Datastore.StorageGCWatermark", "91", "--json", "--enc=json"});
  EXPECT_EQ(num.out, "{\"Key\":\"Datastore.StorageGCWatermark\",\"Value\":91}\n");
  EXPECT_EQ(file()["Datastore"]["StorageGCWatermark"], 91);

  // Only the exact text "true" is true.
  ASSERT_TRUE(run({"config", "Experimental.FilestoreEnabled", "TRUE", "--bool"}).ok());
  EXPECT_EQ(file()["Experimental"]["FilestoreEnabled"], false);
  ASSERT_TRUE(run({"config", "Experimental.FilestoreEnabled", "true", "--bool"}).ok());
  EXPECT_EQ(file()["Experimental"]["FilestoreEnabled"], true);
}

TEST_F(ConfigCommand, RefusalsLeaveTheFileAlone) {
  const std::string before = f.ConfigFile();
  struct Case {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {{"config", "Identity"}, "cannot show or change private key through API"},
      {{"config", "iDentity.PRIVKEY", "x"}, "cannot show or change private key through API"},
      {{"config", "Datastore.StorageMax", "{", "--json"}, "failed to unmarshal json. "},
      {{"config", "No.Such.Key"}, "failed to get config value: \""},
      {{"config", "profile", "apply", "nope"}, "nope is not a profile"},
  };
  for (const auto& c : cases) {
    auto o = run(c.words);
    EXPECT_FALSE(o.ok()) << c.words[1];
    EXPECT_EQ(o.error().rfind(c.err, 0), 0u) << o.error();
  }
  EXPECT_EQ(f.ConfigFile(), before);
}

TEST_F(ConfigCommand, ShowLeavesOutThePrivateKey) {
  auto o = run({"config", "show"});
  ASSERT_TRUE(o.ok()) << o.error();
  EXPECT_EQ(o.out.find("PrivKey"), std::string::npos);
  ASSERT_GE(o.out.size(), 2u);
  EXPECT_EQ(o.out.substr(o.out.size() - 2), "}\n");
  auto shown = Json::parse(o.out);
  EXPECT_EQ(shown["Identity"]["PeerID"], f.conf.Identity.PeerID);
  EXPECT_TRUE(file()["Identity"].contains("PrivKey"));
  // Its help tells the reader what the output holds: the key is left out, never included.
  const auto& help = Root()->Subcommands.at("config")->Subcommands.at("show")->Helptext;
  for (const std::string& text : {help.ShortDescription, help.LongDescription}) {
    EXPECT_NE(text.find("left out"), std::string::npos) << text;
    EXPECT_EQ(text.find("included"), std::string::npos) << text;
  }
}

TEST_F(ConfigCommand, EditRunsTheEditorOnTheFile) {
  ::unsetenv("EDITOR");
  EXPECT_EQ(run({"config", "edit"}).error(), "ENV variable $EDITOR not set");
  // The editor's value and the path form one shell command line.
  const auto mark = f.dir.path / "edited";
  ::setenv("EDITOR", ("cp -f /dev/null " + mark.string() + "; test -f").c_str(), 1);
  auto o = run({"config", "edit"});
  ::unsetenv("EDITOR");
  EXPECT_TRUE(o.ok()) << o.error();
  EXPECT_TRUE(std::filesystem::exists(mark));
}

TEST(ScrubValue, CaseRulesAndMissingKeys) {
  struct Case {
    Json obj;
    std::string err;
  } cases[] = {
      {{{"Identity", {{"privkey", "k"}}}}, ""},
      {{{"identity", {{"PrivKey", "k"}}}}, "case mismatch in config, expected \"Identity\" but got \"identity\""},
      {{{"Identity", 3}}, "Identity was not a map"},
      {{{"Other", 1}}, "failed to find specified key"},
      {{{"Identity", {{"PeerID", "p"}}}}, "Identity.PrivKey, not found"},
  };
  for (auto c : cases) {
    auto r = scrubValue(c.obj, {"Identity", "PrivKey"});
    EXPECT_EQ(r ? "" : r.error().Text(), c.err) << c.obj.dump();
  }
}

TEST_F(ConfigCommand, ReplaceKeepsTheStoredKeyAndRefusesANewOne) {
  auto cfg = file();
  const auto key = cfg["Identity"]["PrivKey"];
  cfg["Identity"].erase("PrivKey");
  cfg["Datastore"]["StorageMax"] = "3G";
  auto path = f.dir.path / "new.json";
  std::ofstream(path) << cfg.dump();
  auto o = run({"config", "replace", path.string()});
  ASSERT_TRUE(o.ok()) << o.error() << o.err;
  EXPECT_EQ(file()["Datastore"]["StorageMax"], "3G");
  EXPECT_EQ(file()["Identity"]["PrivKey"], key);

  cfg["Identity"]["PrivKey"] = "CAESQ...";
  std::ofstream(path, std::ios::trunc) << cfg.dump();
  EXPECT_EQ(run({"config", "replace", path.string()}).error(),
            "setting private key with API is not supported");
  std::ofstream(path, std::ios::trunc) << "[1,2]";
  EXPECT_EQ(run({"config", "replace", path.string()}).error(), "failed to decode file as config");
}

TEST_F(ConfigCommand, ProfileApplyBacksUpAndDryRunChangesNothing) {
  const std::string before = f.ConfigFile();
  auto count = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(f.root)) {
      if (e.path().filename().string().rfind("config-pre-", 0) == 0) ++n;
    }
    return n;
  };
  auto dry = run({"config", "profile", "apply", "--dry-run", "test"});
  ASSERT_TRUE(dry.ok()) << dry.error();
  EXPECT_EQ(f.ConfigFile(), before);
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(dry.out.rfind("{\n", 0), 0u);
  EXPECT_NE(dry.out.find("\n\"Addresses\": {\n"), std::string::npos) << dry.out;
  EXPECT_EQ(dry.out.back(), '}');

  auto applied = run({"config", "profile", "apply", "server", "--enc=json"});
  ASSERT_TRUE(applied.ok()) << applied.error();
  auto out = Json::parse(applied.out);
  EXPECT_FALSE(out["NewCfg"]["Identity"].contains("PrivKey"));
  EXPECT_EQ(file()["Swarm"]["AddrFilters"].size(), 20u);
  EXPECT_EQ(count(), 1);
}

TEST(ConfigDiff, MarksRemovedAddedAndChangedEntries) {
  Json a = {{"A", 1}, {"B", {{"x", 1}, {"y", 2}}}, {"L", {1, 2}}, {"R", "gone"}};
  Json b = {{"A", 1}, {"B", {{"x", 1}, {"y", 3}}}, {"L", {1}}, {"N", true}};
  EXPECT_EQ(configDiff(a, b),
            "{\n\"A\": 1,\n\"B\": {\n    \"x\": 1,"
            "\n\x1b[33m    <> \"y\": 2,\n    ** \"y\": 3\x1b[0m\n    },"
            "\n\"L\": {\n    1,\n\x1b[31m    >> 2\x1b[0m\n    },"
            "\n\x1b[32m<< \"N\": true,\x1b[0m"
            "\n\x1b[31m>> \"R\": \"gone\"\x1b[0m\n}");
}

}  // namespace
}  // namespace ipfs::core::commands
