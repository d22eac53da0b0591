#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include "engine/libs/log/filter.h"
#include "engine/libs/log/testing.h"
#include "engine/libs/log/tmfmt_logger.h"
#include "engine/libs/log/writer.h"
#include "platform/concurrency/mutex.h"
#include "platform/testing/temp_dir.h"

namespace engine::libs::log {
namespace {

using testing::CaptureWriter;

// The part of a line after the time field.
std::string Body(const std::string& line) {
  auto p = line.find("] ");
  return line.substr(0, 1) + "|" + line.substr(p + 2);
}

std::string Pad(const std::string& msg) { return msg + std::string(44 - msg.size(), ' ') + " "; }

TEST(EngineLogLine, PrefixTimeAndModule) {
  auto w = std::make_shared<CaptureWriter>();
  auto logger = NewTMLogger(w)->With({"module", "state"});
  logger->Info("Executed block", {"height", 118, "validTxs", 2, "invalidTxs", 0});
  ASSERT_EQ(w->lines.size(), 1u);
  const std::string& line = w->lines[0];
  EXPECT_TRUE(std::regex_search(
      line, std::regex(R"(^I\[\d{4}-\d{2}-\d{2}\|\d{2}:\d{2}:\d{2}\.\d{3}\] )")))
      << line;
  EXPECT_EQ(Body(line), "I|" + Pad("Executed block") +
                            "module=state height=118 validTxs=2 invalidTxs=0\n");
}

TEST(EngineLogLine, ValueAndKeyEncodings) {
  struct Case {
    KeyVals kv;
    std::string want;  // body after the padded message
  };
  const std::vector<Case> cases = {
      {{"k", "null"}, "k=\"null\""},
      {{"k", nullptr}, "k=null"},
      {{"k", ""}, "k="},
      {{"a b", 1}, "ab=1"},
      {{"k", "a b"}, "k=\"a b\""},
      {{"k", "x=y"}, "k=\"x=y\""},
      {{"k", "q\"\\\n\t\x01"}, "k=\"q\\\"\\\\\\n\\t\\u0001\""},
      {{"k", std::string("\xff")}, "k=\"\\ufffd\""},
      {{"k", true, "f", 1.5, "big", 1e21, "u", uint64_t{7}}, "k=true f=1.5 big=1e+21 u=7"},
      {{"err", platform::Error("bad thing")}, "err=\"bad thing\""},
      {{"r", Record{"{A:1 B:x}"}}, "r=\"{A:1 B:x}\""},
      {{"module", "unknown", "k", "v"}, "k=v"},
      {{"trailing"}, ""},
  };
  for (const auto& c : cases) {
    KeyVals kv = {"level", "info", "_msg", "m"};
    kv.insert(kv.end(), c.kv.begin(), c.kv.end());
    auto line = FormatLine(kv);
    ASSERT_TRUE(line.has_value()) << c.want;
    EXPECT_EQ(Body(*line), "I|" + Pad("m") + c.want + "\n");
  }
}

TEST(EngineLogLine, MessageFieldAndDefaults) {
  auto exact = FormatLine({"level", "info", "_msg", std::string(44, 'x')});
  EXPECT_EQ(Body(*exact), "I|" + std::string(44, 'x') + " \n");
  auto longer = FormatLine({"level", "info", "_msg", std::string(50, 'y')});
  EXPECT_EQ(Body(*longer), "I|" + std::string(50, 'y') + " \n");
  // Padding counts characters, not bytes.
  auto wide = FormatLine({"level", "info", "_msg", "\xe4\xb8\xad"});
  EXPECT_EQ(Body(*wide), "I|\xe4\xb8\xad" + std::string(43, ' ') + " \n");
  auto bare = FormatLine({"k", "v"});
  EXPECT_EQ(Body(*bare), "N|" + Pad("unknown") + "k=v\n");
}

TEST(EngineLogLine, KeyFailuresAndFaults) {
  EXPECT_EQ(FormatLine({"   ", "v"}).error().Text(), "invalid key");
  EXPECT_EQ(FormatLine({nullptr, "v"}).error().Text(), "nil key");
  EXPECT_EQ(FormatLine({Record{"{}"}, "v"}).error().Text(), "unsupported key type");
  EXPECT_THROW((void)FormatLine({"level", 5}), platform::Panic);
  EXPECT_THROW((void)FormatLine({"_msg", 5}), platform::Panic);
}

TEST(EngineLogLine, FailedLineBecomesErrorLine) {
  auto w = std::make_shared<CaptureWriter>();
  auto logger = NewTMLogger(w);
  logger->Info("hello", {"  ", "v"});
  ASSERT_EQ(w->lines.size(), 1u);
  EXPECT_EQ(Body(w->lines[0]), "E|" + Pad("hello") + "err=\"invalid key\"\n");
}

TEST(EngineLogLine, OddPairsGetMissing) {
  auto w = std::make_shared<CaptureWriter>();
  NewTMLogger(w)->Info("m", {"a", 1, "b"});
  NewTMLogger(w)->With({"x"})->Info("m", {"a", 1});
  ASSERT_EQ(w->lines.size(), 2u);
  EXPECT_EQ(Body(w->lines[0]), "I|" + Pad("m") + "a=1 b=(MISSING)\n");
  EXPECT_EQ(Body(w->lines[1]), "I|" + Pad("m") + "x=(MISSING) a=1\n");
}

struct Counted {
  std::shared_ptr<CaptureWriter> w = std::make_shared<CaptureWriter>();
  LoggerPtr base = NewTMLogger(w);
  // Writes one line per level and returns the letters that came through.
  std::string Probe(const LoggerPtr& l) {
    w->lines.clear();
    l->Debug("d");
    l->Info("i");
    l->Error("e");
    std::string out;
    for (const auto& line : w->lines) out.push_back(line[0]);
    return out;
  }
  // The letters of the levels the logger says it would write, in the same order.
  static std::string Asked(const LoggerPtr& l) {
    std::string out;
    if (l->Enabled(kLevelDebug)) out.push_back('D');
    if (l->Enabled(kLevelInfo)) out.push_back('I');
    if (l->Enabled(kLevelError)) out.push_back('E');
    return out;
  }
};

TEST(EngineLogFilter, LevelListsAndModuleBinding) {
  Counted c;
  struct Case {
    std::string list;
    std::string module;  // bound with With, or empty
    std::string want;
  };
  const std::vector<Case> cases = {
      {"info", "", "IE"},
      {"info", "consensus", "IE"},
      {"consensus:debug", "", "E"},
      {"consensus:debug", "consensus", "DIE"},
      {"consensus:debug", "p2p", "E"},
      {"*:error,consensus:debug", "consensus", "DIE"},
      {"*:none", "", ""},
      {"main:info,state:info,*:error", "state", "IE"},
      {"*:debug,*:error", "", "E"},
      {"a:none,a:debug", "a", "DIE"},
  };
  for (const auto& cs : cases) {
    auto f = ParseLogLevel(cs.list, c.base, "error");
    ASSERT_TRUE(f.has_value()) << cs.list;
    LoggerPtr l = *f;
    if (!cs.module.empty()) l = l->With({"module", cs.module});
    EXPECT_EQ(c.Probe(l), cs.want) << cs.list << " " << cs.module;
    EXPECT_EQ(Counted::Asked(l), cs.want) << cs.list << " " << cs.module;
  }
}

TEST(EngineLogFilter, RebindingModuleAndOtherKeys) {
  Counted c;
  auto root = *ParseLogLevel("*:error,consensus:debug", c.base, "error");
  auto cons = root->With({"module", "consensus"});
  EXPECT_EQ(c.Probe(cons->With({"height", 5})), "DIE");
  EXPECT_EQ(c.Probe(cons->With({"module", "p2p"})), "E");
  EXPECT_EQ(Counted::Asked(cons->With({"height", 5})), "DIE");
  EXPECT_EQ(Counted::Asked(cons->With({"module", "p2p"})), "E");
  // The call's own pairs never change the level.
  c.w->lines.clear();
  root->Debug("d", {"module", "consensus"});
  EXPECT_TRUE(c.w->lines.empty());
}

TEST(EngineLogFilter, ParseErrors) {
  Counted c;
  struct Case {
    std::string list;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "empty log level"},
      {"consensus:debug,info",
       "expected list in a form of \"module:level\" pairs, given pair info, list "
       "[consensus:debug info]"},
      {"*:verbose",
       "Failed to parse default log level (pair *:verbose, list *:verbose): expected either "
       "\"info\", \"debug\", \"error\" or \"none\" level, given verbose"},
      {"verbose",
       "Failed to parse default log level (pair *:verbose, list *:verbose): expected either "
       "\"info\", \"debug\", \"error\" or \"none\" level, given verbose"},
      {"a:loud",
       "expected either \"info\", \"debug\", \"error\" or \"none\" log level, given loud (pair "
       "a:loud, list [a:loud])"},
  };
  for (const auto& cs : cases) {
    auto f = ParseLogLevel(cs.list, c.base, "error");
    ASSERT_FALSE(f.has_value()) << cs.list;
    EXPECT_EQ(f.error().Text(), cs.want);
  }
  EXPECT_FALSE(ParseLogLevel("a:info", c.base, "bogus").has_value());
}

TEST(EngineLogFilter, NoOptionsAllowsNothingAndNopIsItself) {
  Counted c;
  EXPECT_EQ(c.Probe(NewFilter(c.base, {})), "");
  auto nop = NewNopLogger();
  EXPECT_EQ(nop->With({"a", 1}), nop);
  EXPECT_EQ(c.Probe(NewTracingLogger(c.base)), "DIE");
}

// Whatever the stack of loggers, a level is said to be enabled exactly when a line at that level
// would come out of it: a caller that skips building a line on a "no" loses no line.
TEST(EngineLogFilter, EnabledAnswersWhatALineWouldDo) {
  Counted c;
  auto parse = [&](const std::string& list, LoggerPtr next) { return *ParseLogLevel(list, std::move(next), "error"); };
  struct Case {
    std::string name;
    LoggerPtr logger;
  };
  const std::vector<Case> cases = {
      {"bare line writer", c.base},
      {"nop", NewNopLogger()},
      {"filter over nop", parse("*:debug", NewNopLogger())},
      {"debug filter over an error filter", parse("*:debug", parse("*:error", c.base))},
      {"error filter over a debug filter", parse("*:error", parse("*:debug", c.base))},
      {"module filters stacked, module bound",
       parse("*:none,mempool:debug", parse("*:error,mempool:info", c.base))->With({"module", "mempool"})},
      {"tracing over an info filter", NewTracingLogger(parse("*:info", c.base))},
      {"info filter over tracing", parse("*:info", NewTracingLogger(c.base))},
      {"tracing over nop", NewTracingLogger(NewNopLogger())},
  };
  for (const auto& cs : cases) {
    EXPECT_EQ(Counted::Asked(cs.logger), c.Probe(cs.logger)) << cs.name;
  }
}

// Many threads logging through one synchronised writer into a real file, as the program's log
// does: every line arrives once and whole, and each thread's lines in the order it wrote them.
TEST(EngineLogSyncWriter, LinesOfManyThreadsReachAFileWholeAndInOrder) {
  platform::testing::TempDir dir;
  const std::string file = dir.File("log.txt");
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  constexpr int kThreads = 12;
  constexpr int kLines = 3000;
  {
    auto w = NewSyncWriter(NewFdWriter(fd, true));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&w, t] {
        for (int i = 0; i < kLines; ++i) {
          // Lines of different lengths, up to 900 bytes.
          std::string line = "t" + std::to_string(t) + " n" + std::to_string(i) + " " + std::string((i * 37) % 900, 'x') + "\n";
          ASSERT_TRUE(w->Write(line).has_value());
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  std::ifstream in(file);
  std::vector<int> next(kThreads, 0);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "t%d n%d", &t, &i), 2) << line.substr(0, 40);
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 40);
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
    const std::string want = "t" + std::to_string(t) + " n" + std::to_string(i) + " " + std::string((i * 37) % 900, 'x');
    ASSERT_EQ(line, want);
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// The destination gets one call per line, never two lines in one, and its failure reaches the
// caller.
TEST(EngineLogSyncWriter, EachLineIsOneCallAndAFailureIsReported) {
  class Slow : public Writer {
   public:
    platform::Result<void> Write(std::string_view data) override {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      platform::concurrency::ScopedLock lock(mu);
      calls.emplace_back(data);
      if (fail) return platform::Err("disk full");
      return {};
    }
    platform::concurrency::Mutex mu;
    std::vector<std::string> calls;
    bool fail = false;
  };
  auto slow = std::make_shared<Slow>();
  auto w = NewSyncWriter(slow);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&w, t] {
      for (int i = 0; i < 200; ++i) ASSERT_TRUE(w->Write(std::to_string(t) + "/" + std::to_string(i) + "\n").has_value());
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(slow->calls.size(), 8u * 200u);
  for (const auto& c : slow->calls) EXPECT_EQ(std::count(c.begin(), c.end(), '\n'), 1) << c;
  slow->fail = true;
  EXPECT_FALSE(w->Write("lost\n").has_value());
}

// A destination that stops taking lines holds the threads that log, instead of letting lines
// pile up in memory; let go, it gets every line.
TEST(EngineLogSyncWriter, ABlockedDestinationHoldsTheWriters) {
  class Gate : public Writer {
   public:
    platform::Result<void> Write(std::string_view data) override {
      platform::concurrency::ScopedLock lock(mu);
      ++entered;
      cv.NotifyAll();
      cv.Wait(mu, [&] { return open; });
      bytes += data.size();
      return {};
    }
    platform::concurrency::Mutex mu;
    platform::concurrency::CondVar cv;
    bool open = false;
    int entered = 0;
    size_t bytes = 0;
  };
  auto gate = std::make_shared<Gate>();
  auto w = NewSyncWriter(gate);
  std::thread first([&] { ASSERT_TRUE(w->Write("first\n").has_value()); });
  {
    platform::concurrency::ScopedLock lock(gate->mu);
    gate->cv.Wait(gate->mu, [&] { return gate->entered == 1; });
  }
  // 4 MiB of lines from other threads while the destination is blocked: they cannot all return.
  constexpr int kWriters = 4;
  constexpr int kLines = 1024;
  const std::string line(1023, 'y');
  std::atomic<int> returned{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < kLines; ++i) ASSERT_TRUE(w->Write(line + "\n").has_value());
      returned.fetch_add(1);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(returned.load(), kWriters) << "every writer returned while the destination took nothing";
  {
    platform::concurrency::ScopedLock lock(gate->mu);
    gate->open = true;
  }
  gate->cv.NotifyAll();
  first.join();
  for (auto& th : writers) th.join();
  platform::concurrency::ScopedLock lock(gate->mu);
  EXPECT_EQ(gate->bytes, 6 + size_t{kWriters} * kLines * 1024);
}

// A call returns only once its own line has reached the destination, with that write's result:
// the logger writes an error line when its line failed, and the last lines before the process
// ends (a start-up failure, a termination) must be on disk when the exit follows. Another
// thread's write is held in the destination while the call is made.
TEST(EngineLogSyncWriter, ACallReturnsOnceItsLineIsWrittenWithItsOwnResult) {
  class Held : public Writer {
   public:
    platform::Result<void> Write(std::string_view data) override {
      platform::concurrency::ScopedLock lock(mu);
      if (data == "first\n") {
        entered = true;
        cv.NotifyAll();
        cv.Wait(mu, [&] { return open; });
      }
      lines.emplace_back(data);
      if (data == failing) return platform::Err("write: No space left on device");
      return {};
    }
    platform::concurrency::Mutex mu;
    platform::concurrency::CondVar cv;
    bool entered = false;
    bool open = false;
    std::string failing;
    std::vector<std::string> lines;
  };
  struct Case {
    const char* name;
    bool fails;
  };
  for (const Case c : {Case{"written", false}, Case{"failed", true}}) {
    SCOPED_TRACE(c.name);
    auto held = std::make_shared<Held>();
    if (c.fails) held->failing = "second\n";
    auto w = NewSyncWriter(held);
    std::thread first([&] { (void)w->Write("first\n"); });
    {
      platform::concurrency::ScopedLock lock(held->mu);
      held->cv.Wait(held->mu, [&] { return held->entered; });
    }
    std::atomic<bool> returned{false};
    bool writtenOnReturn = false;
    bool ok = true;
    std::thread second([&] {
      ok = w->Write("second\n").has_value();
      platform::concurrency::ScopedLock lock(held->mu);
      writtenOnReturn = std::find(held->lines.begin(), held->lines.end(), "second\n") != held->lines.end();
      returned = true;
    });
    // Let the second call either return (the fault) or wait behind the first write; how long
    // this takes does not decide the outcome, only how surely a fault shows.
    for (int i = 0; i < 200 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
      platform::concurrency::ScopedLock lock(held->mu);
      held->open = true;
    }
    held->cv.NotifyAll();
    first.join();
    second.join();
    EXPECT_TRUE(writtenOnReturn) << "the call returned before its line was written";
    EXPECT_EQ(ok, !c.fails);
  }
}

}  // namespace
}  // namespace engine::libs::log
