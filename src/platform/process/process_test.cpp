#include "platform/process/process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::process {
namespace {

TEST(ProcessRun, CollectsBothStreamsAndTheExitCode) {
  auto r = process::Run("/bin/sh", {"-c", "echo out; echo err 1>&2; exit 3"});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_NE(r->output.find("out\n"), std::string::npos);
  EXPECT_NE(r->output.find("err\n"), std::string::npos);
}

TEST(ProcessRun, ArgumentsArriveUnchangedWithoutAShell) {
  auto r = process::Run("printf", {"%s|", "a b", "$(x)", ";rm"});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->output, "a b|$(x)|;rm|");
  EXPECT_EQ(r->exit_code, 0);
}

TEST(ProcessRun, MissingProgramIsAnError) {
  auto r = process::Run("/nonexistent/tool", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("/nonexistent/tool"), std::string::npos);
}

// Start answers once the program runs: one that cannot be run is refused there, not later as
// an exit status; Wait then gives what it printed and its status, once.
TEST(ProcessStart, RefusesWhatCannotRunAndWaitsForWhatRuns) {
  struct Case {
    std::string program;
    bool starts;
  };
  for (const Case& c : std::vector<Case>{{"/bin/sh", true}, {"sh", true}, {"/nonexistent/tool", false},
                                         {"/etc/hostname", false}, {"/tmp", false}, {"no-such-tool-here", false}}) {
    SCOPED_TRACE(c.program);
    auto child = process::Start(c.program, {"-c", "echo ran; exit 4"});
    ASSERT_EQ(child.has_value(), c.starts) << (child ? "" : child.error().Text());
    if (!child) {
      EXPECT_NE(child.error().Text().find(c.program), std::string::npos) << child.error().Text();
      continue;
    }
    auto out = child->Wait();
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(out->exit_code, 4);
    EXPECT_EQ(out->output, "ran\n");
    EXPECT_FALSE(child->Wait()) << "a second wait";
  }
}

}  // namespace
}  // namespace platform::process
