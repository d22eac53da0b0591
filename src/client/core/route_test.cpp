#include "client/core/route.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/testing/temp_dir.h"

namespace client::core {
namespace {

// A stand-in tool: prints the canned output, records its arguments and exits with `status`.
std::string StandInTool(const platform::testing::TempDir& dir, const std::string& output, int status) {
  std::ofstream(dir.File("out.txt")) << output;
  std::string path = dir.File("tool.sh");
  std::ofstream(path) << "#!/bin/sh\necho \"$@\" > '" << dir.File("args.txt") << "'\ncat '" << dir.File("out.txt")
                      << "'\nexit " << status << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

constexpr const char* kHeader = "traceroute to 114.114.114.114 (114.114.114.114), 4 hops max, 60 byte packets\n";

TEST(CheckRouteTest, ReadsTheFirstTwoHops) {
  struct Case {
    const char* name;
    std::string output;
    bool want;
  };
  Case cases[] = {
      {"behind a home router", std::string(kHeader) + " 1  192.168.1.1  0.4 ms  0.3 ms\n 2  10.9.0.1  2 ms  2 ms\n"
                                                      " 3  61.1.1.1  5 ms  5 ms\n", false},
      {"public first hop", std::string(kHeader) + " 1  61.135.1.1  0.4 ms  0.3 ms\n 2  10.0.0.1  1 ms  1 ms\n", true},
      {"public second hop", std::string(kHeader) + " 1  172.20.0.1  0.4 ms  0.3 ms\n 2  202.96.1.1  1 ms\n", true},
      {"silent first hop, private second", std::string(kHeader) + " 1  * *\n 2  192.168.0.1  1 ms\n 3  8.8.8.8  3 ms\n", false},
      {"silent first hop, public second", std::string(kHeader) + " 1  * *\n 2  8.8.8.8  3 ms\n", true},
      {"single public hop", std::string(kHeader) + " 1  1.2.3.4  0.2 ms  0.2 ms\n", true},
      {"no hop at all", std::string(kHeader) + " 1  * *\n 2  * *\n", false},
      {"empty output", "", false},
      {"two answers on one line", std::string(kHeader) + " 1  192.168.1.1  0.4 ms 9.9.9.9  0.5 ms\n"
                                                         " 2  169.254.0.1  1 ms\n", false},
      {"shared 172 edges", std::string(kHeader) + " 1  172.15.0.1  1 ms\n", true},
      {"loopback", std::string(kHeader) + " 1  127.0.0.1  0.05 ms  0.02 ms\n", false},
  };
  for (const auto& c : cases) {
    platform::testing::TempDir dir;
    auto r = CheckRoute({StandInTool(dir, c.output, 0), "114.114.114.114"});
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.name;
  }
  platform::testing::TempDir dir;
  ASSERT_TRUE(CheckRoute({StandInTool(dir, "", 0), "9.9.9.9"}));
  std::ifstream args(dir.File("args.txt"));
  std::string line;
  std::getline(args, line);
  EXPECT_EQ(line, "-4 -n -m 4 -w 3 -q 2 9.9.9.9");
}

TEST(CheckRouteTest, ToolFailuresAreErrors) {
  platform::testing::TempDir dir;
  EXPECT_FALSE(CheckRoute({StandInTool(dir, std::string(kHeader) + " 1  1.2.3.4  1 ms\n", 2), "1.1.1.1"}));
  EXPECT_FALSE(CheckRoute({dir.File("no-such-tool"), "1.1.1.1"}));
}

TEST(CheckRouteTest, RealToolTowardLoopback) {
  auto r = CheckRoute({"traceroute", "127.0.0.1"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(*r);
}

}  // namespace
}  // namespace client::core
