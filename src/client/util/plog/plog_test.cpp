#include "client/util/plog/plog.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/log/sink.h"
#include "platform/testing/temp_dir.h"

namespace client::util::plog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::log::ManualClock;
using platform::log::MemorySink;
using platform::log::TimePoint;
using platform::log::Zone;

const Zone kCst = Zone::Fixed(8h);

std::string Read(const fs::path& p) {
  std::stringstream ss;
  ss << std::ifstream(p).rdbuf();
  return ss.str();
}

using platform::testing::TempDir;

TEST(PlogFormat, LinesAreKeyValueTextWithQuotingAndRedaction) {
  auto t = std::chrono::system_clock::from_time_t(1622512800);  // 2021-06-01 10:00:00 +08:00
  const std::string head = "time=\"2021-06-01T10:00:00+08:00\" ";
  struct Case {
    Level level;
    const char* msg;
    Fields fields;
    std::string want;
  } cases[] = {
      {Level::kError, "query failed", {{"err", "timeout"}},
       "level=error msg=\"query failed\" err=timeout\n"},
      {Level::kInfo, "start", {{"path", "/a b/\"c\""}, {"n", "12"}},
       "level=info msg=start path=\"/a b/\\\"c\\\"\" n=12\n"},
      {Level::kWarn, "数据", {{"text", "line1\nline2"}, {"empty", ""}},
       "level=warning msg=\"数据\" text=\"line1\\nline2\" empty=\"\"\n"},
      // Colons and commas are quoted; control characters and broken UTF-8 are escaped.
      {Level::kInfo, "a:b", {{"bell", "x\ay"}, {"bad", "\xff"}, {"list", "1,2"}},
       "level=info msg=\"a:b\" bell=\"x\\ay\" bad=\"\\xff\" list=\"1,2\"\n"},
      {Level::kInfo, "publish",
       {{"pwd", "hunter22"}, {"mnemonic", "a b c"}, {"passwd_group", "g"}, {"id", "7"}},
       "level=info msg=publish pwd=\"[redacted]\" mnemonic=\"[redacted]\" "
       "passwd_group=\"[redacted]\" id=7\n"},
      {Level::kPanic, "boom", {}, "level=panic msg=boom\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLine(t, c.level, c.msg, c.fields, kCst), head + c.want);
  }
  EXPECT_EQ(FormatLine(t, Level::kInfo, "x", {}, Zone::Utc()),
            "time=\"2021-06-01T02:00:00Z\" level=info msg=x\n");
}

TEST(PlogLogger, InfoLevelReachesBothOutputsAndDebugIsDropped) {
  auto err = std::make_shared<MemorySink>();
  auto file = std::make_shared<MemorySink>();
  Logger log({.stderr_sink = err,
              .file_sink = file,
              .clock = std::make_shared<ManualClock>(TimePoint{}),
              .zone = Zone::Utc()});
  log.Debug("hidden");
  log.Info("shown", {{"k", "v"}});
  log.Error("bad");
  EXPECT_EQ(err->Text(), file->Text());
  EXPECT_EQ(err->Text(),
            "time=\"1970-01-01T00:00:00Z\" level=info msg=shown k=v\n"
            "time=\"1970-01-01T00:00:00Z\" level=error msg=bad\n");
}

TEST(PlogLogger, DebugLevelWritesDebugToStandardErrorOnly) {
  auto err = std::make_shared<MemorySink>();
  auto file = std::make_shared<MemorySink>();
  Logger log({.level = Level::kDebug, .stderr_sink = err, .file_sink = file});
  log.Debug("detail");
  log.Info("summary");
  EXPECT_NE(err->Text().find("msg=detail"), std::string::npos);
  EXPECT_EQ(file->Text().find("msg=detail"), std::string::npos);
  EXPECT_NE(file->Text().find("msg=summary"), std::string::npos);
}

void SetMtime(const fs::path& p, TimePoint t) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = std::chrono::system_clock::to_time_t(t);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// The block log rotates every 24 hours and keeps seven days, driven by a fake clock. Each file
// gets the modification time it would have had if written at the fake time.
TEST(PlogBlockLog, RotatesDailyBehindTheLinkAndPrunesAfterSevenDays) {
  TempDir dir;
  fs::path log = dir.path / "log";
  // 2024-05-01 00:00:00 UTC, the start of a period; 08:00 in UTC+8.
  const TimePoint start{std::chrono::seconds(1714521600)};
  auto clock = std::make_shared<ManualClock>(start + 1h);
  auto err = std::make_shared<MemorySink>();
  auto logger = Logger::Open(dir.path.string(),
                             {.level = Level::kDebug, .stderr_sink = err, .clock = clock, .zone = kCst});
  ASSERT_TRUE(logger.has_value()) << logger.error().Text();
  EXPECT_FALSE(fs::exists(log));  // nothing opened before the first line

  auto day_file = [&](int day) {
    char name[64];
    std::snprintf(name, sizeof name, "block.log.202405%02d0800", 1 + day);
    return log / name;
  };
  for (int day = 0; day < 9; ++day) {
    clock->Set(start + day * 24h + 1h);
    logger->Info("day", {{"n", std::to_string(day)}});
    logger->Debug("not in the file");
    SetMtime(day_file(day), start + day * 24h + 1h);
    EXPECT_EQ(fs::read_symlink(log / "block.log"), day_file(day).filename()) << day;
  }
  // At day 8 (01:00 UTC on May 9) files last written seven days ago or more are gone.
  EXPECT_FALSE(fs::exists(day_file(0)));
  EXPECT_FALSE(fs::exists(day_file(1)));
  for (int day = 2; day < 9; ++day) EXPECT_TRUE(fs::exists(day_file(day))) << day;
  EXPECT_EQ(Read(log / "block.log"),
            "time=\"2024-05-09T09:00:00+08:00\" level=info msg=day n=8\n");
  EXPECT_NE(err->Text().find("not in the file"), std::string::npos);
}

TEST(PanicLog, TruncatesThenWrites) {
  TempDir dir;
  ASSERT_TRUE(WritePanicLog(dir.path.string(), "first failure, long text").has_value());
  ASSERT_TRUE(WritePanicLog(dir.path.string(), "second").has_value());
  EXPECT_EQ(Read(dir.path / "log" / "panic.log"), "second");
  EXPECT_FALSE(WritePanicLog((dir.path / "missing" / "deeper").string(), "x").has_value());
}

}  // namespace
}  // namespace client::util::plog
