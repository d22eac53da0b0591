#include "chain/sensitive/sensitive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "platform/testing/temp_dir.h"

namespace chain::sensitive {
namespace {

class SensitiveTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetForTest(); }
  void TearDown() override { ResetForTest(); }
};

TEST_F(SensitiveTest, EndMarksSurviveBothInsertionOrders) {
  struct Case {
    std::vector<std::string> words;
    std::string text;
    bool found;
    std::string match;
  };
  const std::vector<Case> cases = {
      // A longer word added after a shorter one keeps the shorter one a word.
      {{"AB", "ABC"}, "AB", true, "AB"},
      {{"AB", "ABC"}, "ABC", true, "AB"},
      {{"AB", "ABC"}, "xABCy", true, "AB"},
      {{"ABC", "AB"}, "AB", true, "AB"},
      {{"ABC", "AB"}, "ABC", true, "AB"},
      {{"ABC", "AB"}, "ABCD", true, "AB"},
      {{"ABC"}, "AB", false, ""},
      {{"ABC"}, "xxABC", true, "ABC"},
      // Blanks are removed before the check, other white space is not.
      {{"AB"}, "A B", true, "AB"},
      {{"AB"}, "A\tB", false, ""},
      // Case counts; characters are code points.
      {{"ab"}, "AB", false, ""},
      {{"敏感"}, "这是敏感词", true, "敏感"},
      {{"敏感"}, "敏 感", true, "敏感"},
      // Leftmost start wins over a shorter word further right.
      {{"BCD", "C"}, "ABCD", true, "BCD"},
      {{"AB"}, "", false, ""},
      // A broken sequence is one character of its own and hides nothing after it.
      {{"abc"}, "\xE4" "abc", true, "abc"},
      {{"abc"}, "\xF0\x9F" "abc", true, "abc"},
      {{"abc"}, "ab\xE4" "c", false, ""},
  };
  for (const auto& c : cases) {
    auto root = BuildSensitiveMap(c.words);
    auto [m, found] = CheckSensitive(root, c.text);
    EXPECT_EQ(found, c.found) << c.text;
    EXPECT_EQ(m, c.match) << c.text;
  }
  EXPECT_FALSE(CheckSensitive(nullptr, "AB").second);
}

TEST_F(SensitiveTest, FindAllRecordsEveryStartAndLength) {
  auto root = BuildSensitiveMap({"敏感", "AB"});
  auto all = FindAllSensitive(root, "AB敏感 AB");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all["AB"].Indexes, (std::vector<int>{0, 5}));
  EXPECT_EQ(all["AB"].Len, 2);
  EXPECT_EQ(all["敏感"].Indexes, (std::vector<int>{2}));
  EXPECT_EQ(all["敏感"].Len, 2);
}

TEST_F(SensitiveTest, AnalysesFollowWhichListsArePublished) {
  // Before the system list exists.
  EXPECT_EQ(SensitiveWholeAnalyse("anything"), std::make_pair(0, 1));
  EXPECT_EQ(SensitiveWholeAnalyse(""), std::make_pair(0, 0));
  auto a = SensitiveAnalyse("anything");
  EXPECT_FALSE(a.found);
  PublishPerson(BuildSensitiveMap({"mine"}));
  EXPECT_EQ(SystemSensitiveAnalyse("is mine"), 1);  // absent system list finds nothing, person does
  PublishSystem(BuildSensitiveMap({"bad"}));
  a = SensitiveAnalyse("a bad one");
  EXPECT_TRUE(a.found);
  EXPECT_EQ(a.system, 1);
  EXPECT_EQ(a.personal, 0);
  a = SensitiveAnalyse("is mine");
  EXPECT_TRUE(a.found);
  EXPECT_EQ(a.system, 0);
  EXPECT_EQ(a.personal, 1);
  EXPECT_EQ(SensitiveWholeAnalyse("bad mine"), std::make_pair(1, 1));
  EXPECT_EQ(SensitiveWholeAnalyse("clean"), std::make_pair(0, 0));
  // The personal status never changes the analyses.
  SetSenSitiveStatus(0);
  EXPECT_EQ(SystemSensitiveAnalyse("is mine"), 1);
  EXPECT_EQ(SystemSensitiveAnalyse("bad"), 1);
  EXPECT_EQ(SystemSensitiveAnalyse("clean"), 0);
  EXPECT_EQ(SystemSensitiveAnalyse(""), 0);
  EXPECT_FALSE(SensitiveAnalyse("").found);
}

TEST_F(SensitiveTest, InitReadsTheDataFilesAndBuildsTheSystemListOnItsThread) {
  platform::testing::TempDir dir;
  {
    std::ofstream(dir.path / std::string(kSystemWordsFile)) << "sysword 另一个\nthird\n";
    std::ofstream(dir.path / std::string(kPersonWordsFile)) << "0|-|own|*|words more\n";
  }
  {
    auto t = SernsitiveInit(dir.path);
    ASSERT_TRUE(t) << t.error().Text();
  }  // joined
  EXPECT_EQ(SenSitiveStatus(), 0);
  EXPECT_EQ(QuerySensitive(), "0|-|own|*|words more");
  EXPECT_EQ(SystemSensitiveAnalyse("has 另一个"), 1);
  EXPECT_EQ(SystemSensitiveAnalyse("my words"), 1);
  EXPECT_EQ(SystemSensitiveAnalyse("own"), 1);
  EXPECT_EQ(SystemSensitiveAnalyse("nothing"), 0);

  // Shipped empty (or missing): empty lists, status on.
  ResetForTest();
  platform::testing::TempDir empty;
  {
    auto t = SernsitiveInit(empty.path);
    ASSERT_TRUE(t);
  }
  EXPECT_EQ(SenSitiveStatus(), 1);
  EXPECT_EQ(QuerySensitive(), "1|-|");
  EXPECT_EQ(SystemSensitiveAnalyse("anything"), 0);
  EXPECT_EQ(SensitiveWholeAnalyse("anything"), std::make_pair(0, 0));

  // A file that cannot be read stops the load with a clear error.
  if (::geteuid() != 0) {
    platform::testing::TempDir bad;
    std::ofstream(bad.path / std::string(kPersonWordsFile)) << "1|-|x";
    ::chmod((bad.path / std::string(kPersonWordsFile)).c_str(), 0);
    EXPECT_FALSE(SernsitiveInit(bad.path));
  }
  platform::testing::TempDir dirAsFile;
  std::filesystem::create_directory(dirAsFile.path / std::string(kSystemWordsFile));
  auto r = SernsitiveInit(dirAsFile.path);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find(std::string(kSystemWordsFile)), std::string::npos);
}

TEST_F(SensitiveTest, PublishedListsAreReplacedWholeWhileOthersRead) {
  PublishSystem(BuildSensitiveMap({"never"}));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      // Either the old or the new list, never a mixture: "alpha" and "beta" come together.
      auto root = PersonRoot();
      bool a = CheckSensitive(root, "alpha").second, b = CheckSensitive(root, "beta").second;
      if (a != b) ++bad;
    }
  });
  for (int i = 0; i < 200; ++i) {
    PersonSensitiveWordsUpdate(i % 2 ? "alpha beta" : "gamma");
  }
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
}

TEST_F(SensitiveTest, SettingsFileIsWrittenWholeAndItsFolderIsMade) {
  platform::testing::TempDir dir;
  auto path = dir.path / "sensitive.txt";
  ASSERT_TRUE(writeSensitiveToFile(path, "1|-|a long text of words"));
  ASSERT_TRUE(writeSensitiveToFile(path, "0|-|x"));
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "0|-|x");
  // A fresh install has no settings folder yet: the write makes it.
  ASSERT_TRUE(writeSensitiveToFile(dir.path / "sensitive" / "sensitive.txt", "1|-|y"));
  std::ifstream fresh(dir.path / "sensitive" / "sensitive.txt");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(fresh)), {}), "1|-|y");
  // A folder that cannot be made (a file holds its place) fails.
  std::ofstream(dir.path / "a-file") << "x";
  EXPECT_FALSE(writeSensitiveToFile(dir.path / "a-file" / "sensitive.txt", "1|-|"));
}

}  // namespace
}  // namespace chain::sensitive
