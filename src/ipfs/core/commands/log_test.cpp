#include "ipfs/core/commands/log.h"

#include <gtest/gtest.h>

#include <thread>

#include "ipfs/core/commands/root.h"
#include "ipfs/core/commands/run_for_test.h"
#include "ipfs/log/eventlog.h"
#include "ipfs/log/log.h"
#include "ipfs/log/writer/writer.h"

namespace ipfs::core::commands {
namespace {

using testing::RunLine;

TEST(LogLevel, KeywordLevelsAndRefusals) {
  (void)ipfs::log::Logger("cmdtest/a");
  (void)ipfs::log::Logger("cmdtest/b");
  struct Case {
    std::string subsystem, level, out, err;
  } cases[] = {
      {"all", "debug", "Changed log level of '*' to 'debug'\n", ""},
      {"*", "error", "Changed log level of '*' to 'error'\n", ""},
      {"cmdtest/a", "Warn", "Changed log level of 'cmdtest/a' to 'Warn'\n", ""},
      {"cmdtest/a", "warning", "", "unrecognized level: \"warning\""},
      // The keyword is case-sensitive: ALL is a logger name, and there is none.
      {"ALL", "info", "", "Error: No such logger"},
  };
  for (const auto& c : cases) {
    auto o = RunLine(*Root(), {"log", "level", c.subsystem, c.level});
    EXPECT_EQ(o.out, c.out) << c.subsystem << " " << c.level;
    EXPECT_EQ(o.error(), c.err) << c.subsystem << " " << c.level;
  }
  EXPECT_EQ(ipfs::log::GetLogLevel("cmdtest/a"), ipfs::log::LevelWarn);
  EXPECT_EQ(ipfs::log::GetLogLevel("cmdtest/b"), ipfs::log::LevelError);
  auto json = RunLine(*Root(), {"log", "level", "cmdtest/b", "info", "--enc=json"});
  EXPECT_EQ(json.out, "{\"Message\":\"Changed log level of 'cmdtest/b' to 'info'\\n\"}\n");
}

TEST(LogLs, OneNamePerLine) {
  (void)ipfs::log::Logger("cmdtest/listed");
  auto o = RunLine(*Root(), {"log", "ls"});
  ASSERT_TRUE(o.ok()) << o.error();
  EXPECT_NE(("\n" + o.out).find("\ncmdtest/listed\n"), std::string::npos);
  auto json = RunLine(*Root(), {"log", "ls", "--enc=json"});
  EXPECT_EQ(json.out.rfind("{\"Strings\":[", 0), 0u) << json.out;
}

TEST(LogTail, StreamsEventRecordsUntilTheRequestEnds) {
  auto [ctx, cancel] = platform::concurrency::WithCancel(platform::concurrency::Background());
  testing::Outcome o;
  std::thread t([&, ctx = ctx] { o = RunLine(*Root(), {"log", "tail"}, {}, ctx); });
  auto ev = ipfs::log::Logger("cmdtest/events");
  // The tail attaches its writer on its own thread: keep writing events until it has, then end
  // the request.
  for (int i = 0; i < 200 && !ipfs::log::writer::WriterGroup().Active(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (int i = 0; i < 40; ++i) {
    ev->Event(platform::concurrency::Background(), "tail-test-event");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  cancel();
  t.join();
  EXPECT_TRUE(o.ok()) << o.error();
  EXPECT_NE(o.out.find("\"event\":\"tail-test-event\""), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\"system\":\"cmdtest/events\""), std::string::npos) << o.out;
}

}  // namespace
}  // namespace ipfs::core::commands
