#include "client/util/video/video.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/process/process.h"

namespace client::util::video {
namespace {

namespace fs = std::filesystem;

TEST(VideoNames, ExtensionsOfVideosAndEncryptedCopies) {
  const char* all[] = {".3gp",  ".3g2",  ".3gp2", ".3gpp", ".amv",  ".avi",   ".asf",  ".dv",
                       ".m4v",  ".mov",  ".mkv",  ".mp4",  ".mp4v", ".mpa",   ".mpeg", ".mpeg1",
                       ".mpeg2", ".mpeg4", ".mpg", ".mp2v", ".mts",  ".mtv",   ".mxf",  ".nsv",
                       ".nuv",  ".ogm",  ".ogx",  ".ogv",  ".rec",  ".rm",    ".rmvb", ".rpl",
                       ".thp",  ".tod",  ".tp",   ".tts",  ".vob",  ".vro",   ".webm", ".wmv",
                       ".wtv"};
  ASSERT_EQ(std::size(all), 41u);
  for (const char* ext : all) {
    std::string name = std::string("dir.x/movie") + ext;
    EXPECT_TRUE(IsVideo(name)) << name;
    EXPECT_FALSE(IsCryptoVideo(name)) << name;
    std::string enc = CryptoVideoName(name);
    EXPECT_EQ(enc, std::string("dir.x/movie.c") + (ext + 1));
    EXPECT_TRUE(IsCryptoVideo(enc)) << enc;
    EXPECT_FALSE(IsVideo(enc)) << enc;
  }
  struct Case {
    const char* name;
    bool video;
    bool crypto;
  } cases[] = {
      {"A.MP4", true, false}, {"a.CMP4", false, true}, {"a.mp4.txt", false, false},
      {"mp4", false, false},  {"dir.mp4/file", false, false}, {"a.c", false, false},
      {".mkv", true, false},  {"a.cmkv", false, true},  {"a.ctxt", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsVideo(c.name), c.video) << c.name;
    EXPECT_EQ(IsCryptoVideo(c.name), c.crypto) << c.name;
  }
  EXPECT_EQ(CryptoVideoName("notes.txt"), "notes.txt");
  EXPECT_EQ(CryptoVideoName("Clip.MKV"), "Clip.cmkv");
}

class VideoFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("video_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    SetToolPath("util/ffmpeg32.exe");
    fs::remove_all(dir_);
  }
  std::string Script(const std::string& name, const std::string& body) {
    fs::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  fs::path dir_;
};

TEST_F(VideoFiles, CheckVideoProbesWithTheTool) {
  // A one-second clip from ffmpeg's test source, and a file that is not a video.
  std::string clip = (dir_ / "clip.mp4").string();
  auto made = platform::process::Run(
      "ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                 "testsrc=duration=1:size=64x48:rate=5", "-pix_fmt", "yuv420p", clip});
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  ASSERT_EQ(made->exit_code, 0) << made->output;
  std::ofstream(dir_ / "notes.mp4") << "just text";

  SetToolPath("ffmpeg");
  auto yes = CheckVideo(clip);
  ASSERT_TRUE(yes.has_value()) << yes.error().Text();
  EXPECT_TRUE(*yes);
  auto no = CheckVideo((dir_ / "notes.mp4").string());
  ASSERT_TRUE(no.has_value()) << no.error().Text();
  EXPECT_FALSE(*no);
  auto missing = CheckVideo((dir_ / "missing.mp4").string());
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);
}

TEST_F(VideoFiles, CheckVideoToolFailures) {
  SetToolPath((dir_ / "no-such-tool").string());
  EXPECT_FALSE(CheckVideo("x.mp4").has_value());
  // Exit status 1 is the tool's normal answer; other statuses are failures.
  SetToolPath(Script("tool1", "echo 'Stream #0:0: Video: h264'; exit 1"));
  EXPECT_EQ(CheckVideo("x.mp4").value_or(false), true);
  SetToolPath(Script("tool2", "echo 'Stream #0:0: Video: h264'; exit 2"));
  EXPECT_FALSE(CheckVideo("x.mp4").has_value());
  // The path reaches the tool as one argument, whatever it holds.
  SetToolPath(Script("tool3", "[ \"$1\" = -i ] && [ \"$2\" = 'a b;$(x).mp4' ] && echo 'Video: ok'"));
  EXPECT_EQ(CheckVideo("a b;$(x).mp4").value_or(false), true);
}

TEST_F(VideoFiles, HeaderHashCoversTheZeroFilledFirst512KiB) {
  std::string big;
  for (int i = 0; i < 600000; ++i) big += static_cast<char>(i % 251);
  std::ofstream(dir_ / "big", std::ios::binary) << big;
  std::ofstream(dir_ / "abc", std::ios::binary) << "abc";
  std::ofstream(dir_ / "empty", std::ios::binary);
  struct Case {
    const char* file;
    const char* want;
  } cases[] = {
      {"big", "cad29d4e367797f6ac5f1cc7c52768a4"},
      {"abc", "b71714decf384a557bbed7be9bcd3d13"},
      {"empty", "59071590099d21dd439896592338bf95"},
  };
  for (const auto& c : cases) {
    auto h = GetHeaderHash((dir_ / c.file).string());
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    EXPECT_EQ(*h, c.want) << c.file;
  }
  EXPECT_FALSE(GetHeaderHash((dir_ / "missing").string()).has_value());
  EXPECT_FALSE(GetHeaderHash(dir_.string()).has_value());  // a folder cannot be read
}

}  // namespace
}  // namespace client::util::video
