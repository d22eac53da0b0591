#include "platform/process/process.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace platform::process
