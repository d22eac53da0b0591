#include "chain/util/word_split.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/testing/temp_dir.h"

namespace chain::util {
namespace {

using Words = std::vector<std::string>;

// A small dictionary whose choices are known: the longer reading wins when its frequency makes
// the route more probable.
const char* kSmallDict =
    "中国 1000 ns\n"
    "科学 800 n\n"
    "学院 700 n\n"
    "科学院 300 n\n"
    "中国科学院 50 nt\n"
    "电影 900 n\n"
    "电影院 60 n\n"
    "北京 900 ns\n"
    "大学 900 n\n"
    "北京大学 100 nt\n"
    "的 5000 uj\n";

TEST(SegmenterTest, SearchModeAddsTheShorterWordsInsideEachSegment) {
  auto seg = Segmenter::FromText(kSmallDict);
  ASSERT_TRUE(seg) << seg.error().Text();
  EXPECT_EQ(seg->Words(), 11u);
  EXPECT_EQ(seg->Cut("中国科学院的电影"), (Words{"中国科学院", "的", "电影"}));
  EXPECT_EQ(seg->CutForSearch("中国科学院的电影"),
            (Words{"中国", "科学", "学院", "科学院", "中国科学院", "的", "电影"}));
  EXPECT_EQ(seg->CutForSearch("北京大学"), (Words{"北京", "大学", "北京大学"}));
  // Unknown characters stand alone; Latin letters and digits stay together; signs split off.
  EXPECT_EQ(seg->Cut("Top10电影，好看!"), (Words{"Top10", "电影", "，", "好", "看", "!"}));
  EXPECT_EQ(WordSplit(*seg, "Avatar 2.电影 院"), (Words{"Avatar", "2", "电影", "院"}));
  EXPECT_EQ(WordSplit(*seg, " . "), Words{});
  EXPECT_EQ(WordSplit(*seg, ""), Words{});
}

TEST(SegmenterTest, BrokenUtf8IsKeptByteForByte) {
  auto seg = Segmenter::FromText(kSmallDict);
  ASSERT_TRUE(seg);
  const std::string text = std::string("电影\xff\xe4") + "北京";
  std::string joined;
  for (const auto& w : seg->Cut(text)) joined += w;
  EXPECT_EQ(joined, text);
}

TEST(SegmenterTest, MalformedDictionaryLinesNameTheirLine) {
  for (const std::string& bad : {std::string("中国 1\n科学\n"), std::string("中国 x\n"), std::string("中国 -3\n"),
                                 std::string("a 9223372036854775807\nb 1\n")}) {
    auto seg = Segmenter::FromText(bad);
    ASSERT_FALSE(seg) << bad;
    EXPECT_NE(seg.error().Text().find("dictionary line"), std::string::npos);
  }
  platform::testing::TempDir dir;
  EXPECT_FALSE(Segmenter::Load(dir.path / "none.txt"));
}

// The dictionary shipped beside the program (copied from Debian's jieba package).
TEST(SegmenterTest, ShippedDictionarySegmentsTitles) {
  ASSERT_TRUE(std::filesystem::exists(kDictionaryPath)) << "run scripts/install-deps";
  auto seg = Segmenter::Load(kDictionaryPath);
  ASSERT_TRUE(seg) << seg.error().Text();
  EXPECT_GT(seg->Words(), 300'000u);
  EXPECT_EQ(WordSplit(*seg, "中华人民共和国"),
            (Words{"中华", "华人", "人民", "共和", "共和国", "中华人民共和国"}));
  const Words title = WordSplit(*seg, "我来到北京清华大学");
  EXPECT_EQ(title, (Words{"我", "来到", "北京", "清华", "华大", "大学", "清华大学"}));
  const Words mixed = WordSplit(*seg, "流浪地球2 高清版.mp4");
  EXPECT_EQ(mixed, (Words{"流浪", "地球", "2", "高清", "版", "mp4"}));
}

}  // namespace
}  // namespace chain::util
