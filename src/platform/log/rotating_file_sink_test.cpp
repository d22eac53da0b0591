#include "platform/log/rotating_file_sink.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace platform::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2024-05-01 00:00:00 UTC, the start of a 24-hour period.
const TimePoint kDayStart = TimePoint(std::chrono::seconds(1714521600));

std::string Read(const fs::path& p) {
  std::stringstream s;
  s << std::ifstream(p).rdbuf();
  return s.str();
}

void SetMtime(const fs::path& p, TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

class RotatingFileSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zuln_rot_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<RotatingFileSink> Make(std::string link = "block.log") {
    RotatingFileSink::Options o;
    o.pattern = (dir_ / "log" / "block.log.%Y%m%d%H%M").string();
    if (!link.empty()) o.link_name = (dir_ / "log" / link).string();
    o.clock = clock_;
    o.zone = Zone::Fixed(8h);
    o.on_rotate_error = [this](const Error& e) { rotate_errors_.push_back(e.Text()); };
    auto s = RotatingFileSink::Create(std::move(o));
    EXPECT_TRUE(s.has_value());
    return *s;
  }

  fs::path dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(kDayStart + 5h);
  std::vector<std::string> rotate_errors_;
};

TEST_F(RotatingFileSinkTest, PeriodFilesAndLinkFollowTheClock) {
  auto sink = Make();
  fs::path log = dir_ / "log";
  ASSERT_TRUE(sink->Write("first\n").has_value());
  // The name shows the period's start (00:00 UTC) in the sink's zone.
  EXPECT_EQ(sink->CurrentFile(), (log / "block.log.202405010800").string());
  EXPECT_EQ(fs::read_symlink(log / "block.log"), "block.log.202405010800");
  clock_->Set(kDayStart + 24h - 1ns);
  ASSERT_TRUE(sink->Write("second\n").has_value());
  clock_->Set(kDayStart + 24h);
  ASSERT_TRUE(sink->Write("third\n").has_value());
  EXPECT_EQ(Read(log / "block.log.202405010800"), "first\nsecond\n");
  EXPECT_EQ(Read(log / "block.log.202405020800"), "third\n");
  EXPECT_EQ(fs::read_symlink(log / "block.log"), "block.log.202405020800");
  EXPECT_EQ(Read(log / "block.log"), "third\n");
  // No companion files are left behind.
  EXPECT_FALSE(fs::exists(log / "block.log.202405020800_lock"));
  EXPECT_FALSE(fs::exists(log / "block.log.202405020800_symlink"));
  EXPECT_TRUE(rotate_errors_.empty());
  struct stat st;
  ASSERT_EQ(stat((log / "block.log.202405020800").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u);  // not writable by others
}

TEST_F(RotatingFileSinkTest, RotationRemovesFilesOfMaximumAgeOnly) {
  fs::path log = dir_ / "log";
  fs::create_directories(log);
  auto sink = Make();
  ASSERT_TRUE(sink->Write("day one\n").has_value());
  TimePoint now = kDayStart + 24h;
  struct Old {
    const char* name;
    TimePoint mtime;
    bool kept;
  };
  const Old files[] = {
      {"block.log.202404200800", now - 8 * 24h, false},
      {"block.log.202404240800", now - 7 * 24h, false},  // exactly seven days: removed
      {"block.log.202404250800", now - 7 * 24h + 1s, true},
      {"block.log.old_lock", now - 30 * 24h, true},
      {"other.txt", now - 30 * 24h, true},
      // The previous period's file goes too once its modification time is old enough.
      {"block.log.202405010800", now - 9 * 24h, false},
  };
  for (const Old& f : files) {
    if (!fs::exists(log / f.name)) std::ofstream(log / f.name) << "x";
  }
  for (const Old& f : files) SetMtime(log / f.name, f.mtime);
  clock_->Set(now);
  ASSERT_TRUE(sink->Write("day two\n").has_value());
  for (const Old& f : files) {
    EXPECT_EQ(fs::exists(log / f.name), f.kept) << f.name;
  }
  EXPECT_EQ(Read(log / "block.log"), "day two\n");
}

TEST_F(RotatingFileSinkTest, CurrentFileIsNeverPruned) {
  // A clock far ahead of the file system's times makes every file look old, the one being
  // written included.
  clock_->Set(kDayStart + 3650 * 24h);
  auto sink = Make();
  ASSERT_TRUE(sink->Write("a\n").has_value());
  clock_->Advance(24h);
  ASSERT_TRUE(sink->Write("b\n").has_value());
  EXPECT_EQ(Read(sink->CurrentFile()), "b\n");
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir_ / "log")) files += !e.is_symlink();
  EXPECT_EQ(files, 1u);
}

TEST_F(RotatingFileSinkTest, RegularFileAtLinkNameIsKeptAndPruningSkipped) {
  fs::path log = dir_ / "log";
  fs::create_directories(log);
  std::ofstream(log / "block.log") << "precious";
  std::ofstream(log / "block.log.202401010800") << "old";
  SetMtime(log / "block.log.202401010800", kDayStart - 100 * 24h);
  auto sink = Make();
  ASSERT_TRUE(sink->Write("line\n").has_value());
  EXPECT_EQ(Read(log / "block.log"), "precious");
  EXPECT_TRUE(fs::exists(log / "block.log.202401010800"));
  ASSERT_EQ(rotate_errors_.size(), 1u);
  EXPECT_NE(rotate_errors_[0].find("is not a symbolic link"), std::string::npos);
  EXPECT_EQ(Read(log / "block.log.202405010800"), "line\n");
}

TEST_F(RotatingFileSinkTest, HeldLockSkipsRotationButNotTheWrite) {
  fs::path log = dir_ / "log";
  fs::create_directories(log);
  std::ofstream(log / "block.log.202405010800_lock");
  auto sink = Make();
  ASSERT_TRUE(sink->Write("line\n").has_value());
  EXPECT_FALSE(fs::exists(log / "block.log"));
  ASSERT_EQ(rotate_errors_.size(), 1u);
  EXPECT_NE(rotate_errors_[0].find("_lock"), std::string::npos);
  EXPECT_EQ(Read(log / "block.log.202405010800"), "line\n");
  EXPECT_TRUE(fs::exists(log / "block.log.202405010800_lock"));  // not ours to remove
}

TEST_F(RotatingFileSinkTest, UnopenableFileFailsThatWriteOnly) {
  // A directory in the way of the period's file.
  fs::create_directories(dir_ / "log" / "block.log.202405010800");
  auto sink = Make();
  auto r = sink->Write("lost\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("open "), std::string::npos);
  fs::remove(dir_ / "log" / "block.log.202405010800");
  ASSERT_TRUE(sink->Write("kept\n").has_value());
  EXPECT_EQ(Read(dir_ / "log" / "block.log"), "kept\n");
}

TEST_F(RotatingFileSinkTest, WithoutLinkOrMaxAge) {
  RotatingFileSink::Options o;
  o.pattern = (dir_ / "app.%Y-%m-%d.log").string();
  o.clock = clock_;
  o.zone = Zone::Utc();
  o.max_age = 0s;
  o.rotation_time = 1h;
  auto sink = *RotatingFileSink::Create(std::move(o));
  std::ofstream(dir_ / "app.2000-01-01.log") << "ancient";
  SetMtime(dir_ / "app.2000-01-01.log", TimePoint(std::chrono::seconds(946684800)));
  ASSERT_TRUE(sink->Write("x\n").has_value());
  clock_->Advance(1h);
  ASSERT_TRUE(sink->Write("y\n").has_value());
  EXPECT_EQ(Read(dir_ / "app.2024-05-01.log"), "x\ny\n");
  EXPECT_TRUE(fs::exists(dir_ / "app.2000-01-01.log"));
}

TEST(RotatingFileSinkOptions, BadOptionsAreRefused) {
  RotatingFileSink::Options o;
  EXPECT_FALSE(RotatingFileSink::Create(o).has_value());
  o.pattern = "x.%Y";
  o.rotation_time = 0s;
  EXPECT_FALSE(RotatingFileSink::Create(o).has_value());
  o.rotation_time = 1h;
  o.max_age = -1s;
  EXPECT_FALSE(RotatingFileSink::Create(o).has_value());
}

}  // namespace
}  // namespace platform::log
