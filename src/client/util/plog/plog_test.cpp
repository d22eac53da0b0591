#include "client/util/plog/plog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace client::util::plog {
namespace {

namespace fs = std::filesystem;

// Runs the process in UTC+8 for stable time texts.
class PlogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
  }
};

TEST_F(PlogTest, LinesAreKeyValueTextWithQuotingAndRedaction) {
  auto t = std::chrono::system_clock::from_time_t(1622512800);  // 2021-06-01 10:00:00 +08:00
  struct Case {
    Level level;
    const char* msg;
    Fields fields;
    const char* want;
  } cases[] = {
      {Level::kError, "query failed", {{"err", "timeout"}},
       "time=\"2021-06-01T10:00:00+08:00\" level=error msg=\"query failed\" err=timeout\n"},
      {Level::kInfo, "start", {{"path", "/a b/\"c\""}, {"n", "12"}},
       "time=\"2021-06-01T10:00:00+08:00\" level=info msg=start path=\"/a b/\\\"c\\\"\" n=12\n"},
      {Level::kWarn, "数据", {{"text", "line1\nline2"}, {"empty", ""}},
       "time=\"2021-06-01T10:00:00+08:00\" level=warning msg=\"数据\" text=\"line1\\nline2\" empty=\"\"\n"},
      {Level::kInfo, "publish", {{"pwd", "hunter22"}, {"mnemonic", "a b c"}, {"id", "7"}},
       "time=\"2021-06-01T10:00:00+08:00\" level=info msg=publish pwd=\"[redacted]\" mnemonic=\"[redacted]\" id=7\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLine(t, c.level, c.msg, c.fields), c.want);
}

TEST_F(PlogTest, InfoLevelReachesBothOutputsAndDebugIsDropped) {
  std::string err, file;
  Logger log(Level::kInfo, [] { return std::chrono::system_clock::from_time_t(0); });
  log.SetStderr([&](std::string_view l) { err += l; });
  log.SetFileWriter([&](std::string_view l) { file += l; });
  log.Debug("hidden");
  log.Info("shown", {{"k", "v"}});
  log.Error("bad");
  EXPECT_EQ(err, file);
  EXPECT_EQ(err.find("hidden"), std::string::npos);
  EXPECT_NE(err.find("level=info msg=shown k=v\n"), std::string::npos);
  EXPECT_NE(err.find("level=error msg=bad\n"), std::string::npos);
}

TEST(PanicLog, TruncatesThenWrites) {
  fs::path dir = fs::temp_directory_path() / ("plog_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ASSERT_TRUE(WritePanicLog(dir.string(), "first failure, long text").has_value());
  ASSERT_TRUE(WritePanicLog(dir.string(), "second").has_value());
  std::ifstream in(dir / "log" / "panic.log");
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "second");
  EXPECT_FALSE(WritePanicLog((dir / "missing" / "deeper").string(), "x").has_value());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace client::util::plog
