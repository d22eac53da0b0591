#include "platform/log/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "platform/log/file_sink.h"
#include "platform/log/formats.h"

namespace platform::log {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<const Formatter> Plain() {
  // message and fields only, so expectations stay short
  return std::make_shared<KeyValueFormatter>(KeyValueFormatter::Options{
      .time_key = "", .level_key = "", .message_key = "msg", .logger_key = "", .time = nullptr});
}

struct Fixture {
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  std::shared_ptr<const Core> core;
  std::vector<std::string> errors;
  explicit Fixture(Level min = Level::kTrace) {
    Core::Options o;
    o.outputs.push_back({sink, Plain(), min});
    o.on_error = [this](const platform::Error& e) { errors.push_back(e.Text()); };
    core = std::make_shared<Core>(std::move(o));
  }
};

TEST(Logger, BoundFieldsPrecedeCallFieldsAndReceiverIsUnchanged) {
  Fixture f;
  Logger base(f.core, {.threshold = Level::kDebug});
  Logger a = base.With({{"module", "p2p"}});
  Logger b = a.With("peer", "abc");
  b.Info("hello", {{"n", 1}});
  a.Info("again");
  base.Debug("root");
  EXPECT_EQ(f.sink->Text(), "msg=hello module=p2p peer=abc n=1\nmsg=again module=p2p\nmsg=root\n");
  EXPECT_EQ(Logger(f.core).Named("core").Named("bitswap").name(), "core.bitswap");
}

TEST(Logger, ThresholdAndOutputLevels) {
  // The client's arrangement: everything of the logger's level to the console, info and up to
  // the file.
  auto console = std::make_shared<MemorySink>();
  auto file = std::make_shared<MemorySink>();
  Core::Options o;
  o.outputs.push_back({console, Plain(), Level::kTrace});
  o.outputs.push_back({file, Plain(), Level::kInfo});
  auto core = std::make_shared<Core>(std::move(o));
  Logger log(core, {.threshold = Level::kDebug});
  log.Trace("t");
  log.Debug("d");
  log.Info("i");
  log.Error("e");
  EXPECT_EQ(console->Text(), "msg=d\nmsg=i\nmsg=e\n");
  EXPECT_EQ(file->Text(), "msg=i\nmsg=e\n");
  EXPECT_FALSE(log.Enabled(Level::kTrace));
  EXPECT_FALSE(log.WithThreshold(Level::kOff).Enabled(Level::kEmergency));
  EXPECT_FALSE(Logger().Enabled(Level::kFatal));
  Logger().Error("goes nowhere");  // a logger without a core is a no-op
}

TEST(Logger, LevelRulesFollowTheBoundModule) {
  // "*:error,consensus:debug,p2p:none" as a per-module filter.
  Fixture f;
  LoggerOptions opts{.threshold = Level::kError,
                     .rules = {{"module", Value("consensus"), Level::kInfo},
                               {"module", Value("p2p"), Level::kOff},
                               {"module", Value("consensus"), Level::kDebug}}};
  Logger root(f.core, opts);
  struct Case {
    const char* name;
    Logger logger;
    Level expect;
  };
  Logger consensus = root.With({{"module", "consensus"}});
  const Case cases[] = {
      {"default", root, Level::kError},
      {"later rule for the same module wins", consensus, Level::kDebug},
      {"other module returns to the default", consensus.With({{"module", "mempool"}}),
       Level::kError},
      {"unrelated key keeps the level", consensus.With({{"height", 5}}), Level::kDebug},
      {"none", root.With({{"module", "p2p"}}), Level::kOff},
      {"last pair decides", root.With({{"module", "p2p"}, {"module", "consensus"}}),
       Level::kDebug},
      {"value kind matters", root.With({{"module", 7}}), Level::kError},
  };
  for (const Case& c : cases) EXPECT_EQ(c.logger.threshold(), c.expect) << c.name;
  // The call's own fields never change the level.
  root.Debug("x", {{"module", "consensus"}});
  EXPECT_EQ(f.sink->Text(), "");
}

TEST(Logger, FailuresAreReportedAndOtherOutputsStillWrite) {
  auto good = std::make_shared<MemorySink>();
  auto failing_sink = std::make_shared<FunctionSink>(
      [](std::string_view) -> Result<void> { return Err("disk full"); });
  auto failing_format = std::make_shared<FunctionFormatter>(
      [](const Record& r, std::string& out) -> Result<void> {
        out += "partial";
        return Err("invalid key");
      });
  std::vector<std::string> errors;
  Core::Options o;
  o.outputs.push_back({failing_sink, Plain(), Level::kTrace});
  o.outputs.push_back({good, failing_format, Level::kTrace});
  o.outputs.push_back({good, Plain(), Level::kTrace});
  o.on_error = [&](const platform::Error& e) { errors.push_back(e.Text()); };
  Logger log(std::make_shared<Core>(std::move(o)));
  auto r = log.Log(Level::kInfo, "m", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "disk full");
  EXPECT_EQ(errors, (std::vector<std::string>{"disk full", "invalid key"}));
  // Nothing of the failed line was written; the third output got its line.
  EXPECT_EQ(good->Text(), "msg=m\n");
}

TEST(Logger, SharedFormatterFormatsOncePerLine) {
  std::atomic<int> calls = 0;
  auto counting = std::make_shared<FunctionFormatter>(
      [&](const Record& r, std::string& out) -> Result<void> {
        ++calls;
        out += std::string(r.message) + "\n";
        return {};
      });
  auto a = std::make_shared<MemorySink>();
  auto b = std::make_shared<MemorySink>();
  Core::Options o;
  o.outputs = {{a, counting, Level::kTrace}, {b, counting, Level::kTrace}};
  Logger(std::make_shared<Core>(std::move(o))).Info("x");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(a->Text(), "x\n");
  EXPECT_EQ(b->Text(), "x\n");
}

TEST(Logger, RecordCarriesTimeNameAndCaller) {
  auto clock = std::make_shared<ManualClock>(TimePoint(1714528984567ms));
  Record seen;
  std::string file;
  auto capture = std::make_shared<FunctionFormatter>(
      [&](const Record& r, std::string& out) -> Result<void> {
        seen.time = r.time;
        seen.level = r.level;
        file = r.file;
        seen.line = r.line;
        out += std::string(r.logger) + "\n";
        return {};
      });
  auto sink = std::make_shared<MemorySink>();
  Core::Options o;
  o.outputs = {{sink, capture, Level::kTrace}};
  o.clock = clock;
  Logger log(std::make_shared<Core>(std::move(o)), {.name = "bitswap"});
  log.Warn("w");
  int line = __LINE__ - 1;
  EXPECT_EQ(seen.time, clock->Now());
  EXPECT_EQ(seen.level, Level::kWarn);
  EXPECT_EQ(seen.line, static_cast<uint32_t>(line));
  EXPECT_NE(file.find("logger_test.cpp"), std::string::npos);
  EXPECT_EQ(sink->Text(), "bitswap\n");
}

TEST(Logger, ConcurrentLinesToARealFileStayWhole) {
  char tmpl[] = "/tmp/zuln_log_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path dir(tmpl);
  std::string path = (dir / "logs.log").string();
  auto file = FileSink::Open(path);
  ASSERT_TRUE(file.has_value()) << file.error().Text();
  Core::Options o;
  o.outputs = {{*file, std::make_shared<JsonFormatter>(), Level::kTrace}};
  Logger log(std::make_shared<Core>(std::move(o)));
  constexpr int kThreads = 8, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Logger mine = log.With({{"thread", t}});
      for (int i = 0; i < kLines; ++i) mine.Info(std::string(200, 'a' + t), {{"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  std::ifstream in(path);
  std::string line;
  std::set<std::pair<int, int>> seen;
  while (std::getline(in, line)) {
    auto t_pos = line.find("\"thread\":");
    auto i_pos = line.find(",\"i\":");
    ASSERT_NE(t_pos, std::string::npos) << line;
    ASSERT_NE(i_pos, std::string::npos) << line;
    int t = std::atoi(line.c_str() + t_pos + 9);
    ASSERT_NE(line.find(std::string(200, 'a' + t)), std::string::npos) << line;
    ASSERT_EQ(line.back(), '}');
    seen.insert({t, std::atoi(line.c_str() + i_pos + 5)});
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  std::filesystem::remove_all(dir);
}

TEST(FileSink, OpenErrorsAndAppendMode) {
  char tmpl[] = "/tmp/zuln_log_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path dir(tmpl);
  auto missing = FileSink::Open((dir / "no" / "such.log").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Text().find("no/such.log"), std::string::npos);

  std::string path = (dir / "a.log").string();
  ASSERT_TRUE((*FileSink::Open(path))->Write("one\n").has_value());
  ASSERT_TRUE((*FileSink::Open(path))->Write("two\n").has_value());
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  EXPECT_EQ(text.str(), "one\ntwo\n");
  ASSERT_TRUE((*FileSink::Open(path, {.truncate = true}))->Write("three\n").has_value());
  text.str("");
  text << std::ifstream(path).rdbuf();
  EXPECT_EQ(text.str(), "three\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace platform::log
