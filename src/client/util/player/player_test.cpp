#include "client/util/player/player.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace client::util::player {
namespace {

namespace fs = std::filesystem;

const std::string kGroup = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(PlayerSign, MatchesTheDocumentedHmac) {
  // Vector made with an independent HMAC-SHA256: key "02468ace" x4, message
  // "cad29d4e367797f6ac5f1cc7c52768a4:1600000000:zuln-player".
  auto s = CreatePlayerSign("cad29d4e367797f6ac5f1cc7c52768a4", kGroup, 1600000000);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, "b7148f7d7004525dffa49b86e5afa1537ffe1ba48b4f5c786eafa2d8bc878aea");
  EXPECT_NE(*CreatePlayerSign("cad29d4e367797f6ac5f1cc7c52768a4", kGroup, 1600000001), *s);
  EXPECT_FALSE(CreatePlayerSign("h", kGroup.substr(1), 1).has_value());
  EXPECT_FALSE(CreatePlayerSign("h", kGroup + "0", 1).has_value());
}

TEST(PlayerRun, PassesTheAuthorisationAndReportsFailure) {
  fs::path dir = fs::temp_directory_path() / ("player_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // A stand-in player that records its arguments, then exits with the status in its env file.
  fs::path script = dir / "player.sh";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << (dir / "args").string()
                        << "\nexit $(cat " << (dir / "status").string() << ")\n";
  fs::permissions(script, fs::perms::owner_all);
  std::ofstream(dir / "status") << "0";
  SetPlayerPath(script.string());

  auto ok = RunPlayer("/d/movie.cmp4", "1600000000", "abcd", kGroup);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  std::ifstream in(dir / "args");
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "/d/movie.cmp4\n--auth_time=1600000000\n--auth_sign=abcd\n--auth_passwd_group=" +
                          kGroup + "\n");

  std::ofstream(dir / "status") << "3";
  auto failed = RunPlayer("/d/movie.cmp4", "1600000000", "abcd", kGroup);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text().find(kGroup), std::string::npos);  // no secret in the error

  SetPlayerPath((dir / "missing").string());
  EXPECT_FALSE(RunPlayer("/d/movie.cmp4", "1", "s", kGroup).has_value());
  SetPlayerPath("util/player/vlc-3.0.8_New/vlc.exe");
  EXPECT_EQ(PlayerPath(), "util/player/vlc-3.0.8_New/vlc.exe");
  fs::remove_all(dir);
}

// A relative player path, a bare name included, names a file of the working folder: the player
// there starts, and a name found only in PATH is no player. A player that cannot be started is
// refused by the start itself, before anything waits for it.
TEST(PlayerRun, RelativePathsAreTakenFromTheWorkingFolder) {
  const fs::path dir = fs::temp_directory_path() / ("player_cwd_test_" + std::to_string(::getpid()));
  fs::create_directories(dir / "sub");
  const fs::path before = fs::current_path();
  struct Back {
    fs::path to;
    ~Back() {
      fs::current_path(to);
      SetPlayerPath("util/player/vlc-3.0.8_New/vlc.exe");
    }
  } back{before};
  fs::current_path(dir);
  for (const fs::path& p : {dir / "rev5play", dir / "sub" / "play.sh"}) {
    std::ofstream(p) << "#!/bin/sh\necho \"$1\" > " << (dir / "ran").string() << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  struct Case {
    std::string path;
    bool starts;
  };
  for (const Case& c : std::vector<Case>{{"rev5play", true},
                                         {"./rev5play", true},
                                         {"sub/play.sh", true},
                                         {(dir / "rev5play").string(), true},
                                         {"true", false},  // in PATH, not in the working folder
                                         {"missing", false},
                                         {"sub", false}}) {
    SCOPED_TRACE(c.path);
    fs::remove(dir / "ran");
    SetPlayerPath(c.path);
    auto started = StartPlayer("/d/movie.cmp4", "1", "s", kGroup);
    ASSERT_EQ(started.has_value(), c.starts) << (started ? "" : started.error().Text());
    if (!started) {
      EXPECT_EQ(started.error().Text().find(kGroup), std::string::npos);
      continue;
    }
    EXPECT_TRUE(WaitPlayer(*started).has_value());
    std::ifstream in(dir / "ran");
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "/d/movie.cmp4");
  }
  fs::current_path(before);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace client::util::player
