#include "ipfs/log/log.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/testing/temp_dir.h"

namespace ipfs::log {
namespace {

namespace plog = platform::log;
namespace fs = std::filesystem;

// Routes "standard output" of every core built during the test to memory.
class LogCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("GOLOG_FILE");
    out = std::make_shared<plog::MemorySink>();
    SetStdoutForTesting(out);
    InitCore();
  }
  void TearDown() override {
    ::unsetenv("GOLOG_FILE");
    SetStdoutForTesting(nullptr);
    SetClockForTesting(nullptr);
    InitCore();
  }
  std::shared_ptr<plog::MemorySink> out;
};

bool Listed(const std::string& name) {
  auto s = GetSubsystems();
  return std::count(s.begin(), s.end(), name) == 1;
}

TEST_F(LogCoreTest, LineHasMembersInOrderAndFields) {
  NamedLogger l = CoreLogger("core-line");
  EXPECT_EQ(l.name, "core-line");
  l.logger.With({{"peer", "Qm1"}}).Infow("hello \"x\"\n", {{"n", 3}, {"d", std::chrono::milliseconds(1500)}});
  l.logger.Info("a", 1, 2, "b", 3);
  l.logger.Warnf("got {} of {}", 2, "three");
  auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 3u);
  auto j = nlohmann::ordered_json::parse(lines[0]);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "time", "logger", "line", "msg", "peer", "n", "d"}));
  EXPECT_EQ(j["level"], "info");
  EXPECT_EQ(j["logger"], "core-line");
  EXPECT_EQ(j["msg"], "hello \"x\"\n");
  EXPECT_EQ(j["d"], 1.5);
  std::string line = j["line"];
  EXPECT_NE(line.find("log_test.cpp:"), std::string::npos) << line;
  EXPECT_EQ(line.front(), '/') << line;  // the full path of the calling file, even under ccache
  EXPECT_GT(std::stoi(line.substr(line.rfind(':') + 1)), 0) << line;
  // Time: 2006-01-02T15:04:05.000 followed by Z or a four-digit offset.
  std::string t = j["time"];
  EXPECT_EQ(t[10], 'T');
  EXPECT_EQ(t[19], '.');
  EXPECT_TRUE(t.size() == 24 || t.size() == 28) << t;
  // Plain form: a blank only between neighbours that are both no text.
  EXPECT_EQ(nlohmann::json::parse(lines[1])["msg"], "a1 2b3");
  EXPECT_EQ(nlohmann::json::parse(lines[2])["msg"], "got 2 of three");
  EXPECT_EQ(nlohmann::json::parse(lines[2])["level"], "warn");
}

TEST_F(LogCoreTest, EmptyNameBecomesUndefinedAndReportsIt) {
  NamedLogger l = CoreLogger("");
  EXPECT_EQ(l.name, "undefined");
  auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 1u);
  auto j = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(j["level"], "error");
  EXPECT_EQ(j["logger"], "setup-logger");
  EXPECT_EQ(j["msg"], "Missing name parameter");
  EXPECT_TRUE(Listed("undefined"));
  EXPECT_TRUE(Listed("setup-logger"));
  // Two loggers of one name: listed once.
  CoreLogger("twice");
  CoreLogger("twice");
  EXPECT_TRUE(Listed("twice"));
}

TEST_F(LogCoreTest, SetLogLevelRecordsAndReports) {
  CoreLogger("levels-a");
  struct Case {
    std::string name, level, error;
    std::optional<LogLevel> recorded;
  } cases[] = {
      {"no-such-logger", "info", "Error: No such logger", std::nullopt},
      {"*", "verbose", "unrecognized level: \"verbose\"", LevelError},
      {"levels-a", "", "", LevelInfo},
      {"levels-a", "INFO", "", LevelInfo},
      {"levels-a", "Warn", "", LevelWarn},
      {"levels-a", "warning", "unrecognized level: \"warning\"", LevelWarn},
      {"levels-a", "a\"b\n", "unrecognized level: \"a\\\"b\\n\"", LevelWarn},
      {"*", "dpanic", "", LevelDPanic},
  };
  for (const auto& c : cases) {
    auto r = SetLogLevel(c.name, c.level);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << " " << c.level;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name << " " << c.level;
      EXPECT_EQ(r.error().Text(), c.error);
    }
    EXPECT_EQ(GetLogLevel("levels-a"), c.recorded == std::nullopt ? LevelError : *c.recorded)
        << c.name << " " << c.level;
  }
}

TEST_F(LogCoreTest, RecordedLevelsDoNotFilter) {
  NamedLogger l = CoreLogger("levels-b");
  ASSERT_TRUE(SetLogLevel("*", "debug"));
  l.logger.Debug("never");
  ASSERT_TRUE(SetLogLevel("levels-b", "error"));
  l.logger.Info("still");
  auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["msg"], "still");
}

TEST_F(LogCoreTest, PanicLevelsRaiseAfterWriting) {
  NamedLogger l = CoreLogger("panicky");
  EXPECT_THROW(l.logger.DPanic("dp"), platform::Panic);
  EXPECT_THROW(l.logger.Panicf("p {}", 1), platform::Panic);
  auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["level"], "dpanic");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["msg"], "p 1");
}

TEST_F(LogCoreTest, EmptyGologFileIsStandardOutput) {
  ::setenv("GOLOG_FILE", "", 1);
  InitCore();
  CoreLogger("empty-file").logger.Info("x");
  EXPECT_EQ(out->Lines().size(), 1u);
}

std::string ReadAll(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST_F(LogCoreTest, RotatingFileFollowsUtcDaysAndPrunesOldCopies) {
  platform::testing::TempDir dir;
  const fs::path file = fs::path(dir.path) / "logs.log";
  // 2026-03-10 12:00 UTC.
  auto start = plog::TimePoint(std::chrono::seconds(1773144000));
  auto clock = std::make_shared<plog::ManualClock>(start);
  SetClockForTesting(clock);

  // A copy that turns seven days old between the two rotations, and a young one.
  const fs::path old_copy = fs::path(file.string() + ".202603010000");
  const fs::path young_copy = fs::path(file.string() + ".202603090000");
  std::ofstream(old_copy) << "old\n";
  std::ofstream(young_copy) << "young\n";
  auto set_mtime = [](const fs::path& p, plog::TimePoint t) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = std::chrono::system_clock::to_time_t(t);
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  };
  // The prune compares with the clock's present, which the test drives.
  set_mtime(old_copy, start - std::chrono::hours(24 * 6 + 12));
  set_mtime(young_copy, start);

  ::setenv("GOLOG_FILE", file.c_str(), 1);
  InitCore();
  NamedLogger l = CoreLogger("rotating");
  l.logger.Info("first day");
  EXPECT_TRUE(out->Lines().empty());
  ASSERT_TRUE(fs::is_symlink(file));
  fs::path first = fs::read_symlink(file);
  std::string day1 = plog::FormatStrftime(file.string() + ".%Y%m%d%H%M",
                                          plog::TimePoint(std::chrono::seconds(1773100800)),
                                          plog::Zone::Local());
  EXPECT_EQ(fs::absolute(fs::path(file).parent_path() / first).lexically_normal(),
            fs::path(day1).lexically_normal());
  EXPECT_NE(ReadAll(day1).find("first day"), std::string::npos);
  EXPECT_TRUE(fs::exists(old_copy));  // not yet seven days old at the first rotation

  clock->Advance(std::chrono::hours(24));
  l.logger.Info("second day");
  std::string day2 = plog::FormatStrftime(file.string() + ".%Y%m%d%H%M",
                                          plog::TimePoint(std::chrono::seconds(1773100800 + 86400)),
                                          plog::Zone::Local());
  EXPECT_NE(day1, day2);
  EXPECT_NE(ReadAll(day2).find("second day"), std::string::npos);
  EXPECT_EQ(ReadAll(day1).find("second day"), std::string::npos);
  EXPECT_NE(ReadAll(file).find("second day"), std::string::npos);  // the link follows
  EXPECT_FALSE(fs::exists(old_copy));
  EXPECT_TRUE(fs::exists(young_copy));
  struct stat st {};
  ASSERT_EQ(::stat(day2.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0044, 0044u);  // readable by all
}

TEST_F(LogCoreTest, LoggerKeepsItsCoreUntilMoved) {
  platform::testing::TempDir dir;
  NamedLogger before = CoreLogger("before-init");
  ::setenv("GOLOG_FILE", (dir.path / "logs.log").c_str(), 1);
  InitCore();
  NamedLogger after = CoreLogger("after-init");
  before.logger.Info("to stdout");
  after.logger.Info("to file");
  auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["msg"], "to stdout");
  EXPECT_NE(ReadAll(dir.path / "logs.log").find("to file"), std::string::npos);
}

}  // namespace
}  // namespace ipfs::log
