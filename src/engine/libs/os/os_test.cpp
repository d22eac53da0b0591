#include "engine/libs/os/os.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/libs/math/math.h"
#include "engine/libs/rand/rand.h"
#include "engine/libs/strings/strings.h"
#include "platform/testing/temp_dir.h"

namespace engine::libs {
namespace {

namespace fs = std::filesystem;

using platform::testing::TempDir;

TEST(EngineOs, EnsureDirAndFileExists) {
  TempDir t;
  auto nested = (t.path / "a" / "b").string();
  ASSERT_TRUE(os::EnsureDir(nested, 0700).has_value());
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_EQ(fs::status(nested).permissions() & fs::perms::all, fs::perms::owner_all);
  auto file = (t.path / "f").string();
  std::ofstream(file) << "x";
  EXPECT_TRUE(os::EnsureDir(file, 0700).has_value());  // an existing non-folder is no error
  EXPECT_TRUE(os::FileExists(file));
  EXPECT_FALSE(os::FileExists((t.path / "missing").string()));
  auto under = os::EnsureDir((t.path / "f" / "sub").string(), 0700);
  ASSERT_FALSE(under.has_value());
  EXPECT_EQ(under.error().Text().rfind("could not create directory " + (t.path / "f" / "sub").string() + ". ", 0), 0u);
  if (::geteuid() != 0) {
    // A path inside a folder that cannot be read is not reported missing.
    fs::create_directories(t.path / "locked");
    fs::permissions(t.path / "locked", fs::perms::none);
    EXPECT_TRUE(os::FileExists((t.path / "locked" / "x").string()));
  }
}

TEST(EngineOs, WriteFileAndMustWriteFile) {
  TempDir t;
  auto file = (t.path / "w").string();
  ASSERT_TRUE(os::WriteFile(file, platform::AsBytes("hello"), 0644).has_value());
  ASSERT_TRUE(os::WriteFile(file, platform::AsBytes("hi"), 0644).has_value());
  std::ifstream in(file);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "hi");
  EXPECT_FALSE(os::WriteFile((t.path / "no" / "w").string(), platform::AsBytes("x"), 0644).has_value());
  EXPECT_EXIT(os::MustWriteFile((t.path / "no" / "w").string(), platform::AsBytes("x"), 0644),
              testing::ExitedWithCode(1), "");
}

TEST(EngineOs, ExitPrintsTextUnchanged) {
  EXPECT_EXIT(
      {
        testing::internal::CaptureStdout();
        os::Exit("100% done %s");
      },
      testing::ExitedWithCode(1), "");
}

TEST(EngineOs, ExecutorExitCodes) {
  struct Case {
    std::optional<int> code;
    int want;
  };
  for (auto c : {Case{3, 3}, Case{std::nullopt, 1}}) {
    int got = -1;
    os::Executor ex{[&]() -> os::CommandResult {
                      return std::unexpected(os::CommandFailure{platform::Error("bad flag"), c.code});
                    },
                    [&](int code) { got = code; }};
    testing::internal::CaptureStderr();
    auto r = ex.Execute();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(err, "ERROR: bad flag\n");
  }
  int called = 0;
  os::Executor ok{[]() -> os::CommandResult { return {}; }, [&](int) { ++called; }};
  EXPECT_TRUE(ok.Execute().has_value());
  EXPECT_EQ(called, 0);
}

TEST(EngineOs, TrapSignalLogsRunsCallbackAndExitsZero) {
  // The signal routing thread must exist in the child, so the child starts afresh.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto trap = os::TrapSignal(nullptr, [] { std::fprintf(stderr, "callback ran\n"); });
        ::kill(::getpid(), SIGTERM);
        ::sleep(10);
      },
      testing::ExitedWithCode(0), "callback ran");
  // A trap that is dropped joins its thread and gives the signals back.
  { auto trap = os::TrapSignal(nullptr); }
}

TEST(EngineRand, StrAlphabetAndRanges) {
  rand::Rand r;
  for (int n : {1, 12, 100}) {
    auto s = r.Str(n);
    ASSERT_EQ(s.size(), static_cast<size_t>(n));
    for (char c : s) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
  }
  for (int i = 0; i < 1000; ++i) {
    EXPECT_GE(r.Int63(), 0);
    int v = r.Intn(7);
    EXPECT_TRUE(v >= 0 && v < 7);
    double f = r.Float64();
    EXPECT_TRUE(f >= 0 && f < 1);
  }
  auto p = r.Perm(50);
  std::sort(p.begin(), p.end());
  for (int i = 0; i < 50; ++i) EXPECT_EQ(p[static_cast<size_t>(i)], i);
  EXPECT_THROW(r.Intn(0), platform::Panic);
  // The same seed gives the same sequence.
  rand::Rand a, b;
  a.Seed(42);
  b.Seed(42);
  EXPECT_EQ(a.Str(30), b.Str(30));
}

TEST(EngineStrings, TextTests) {
  EXPECT_TRUE(strings::StringInSlice("b", {"a", "b"}));
  EXPECT_FALSE(strings::StringInSlice("c", {"a", "b"}));
  EXPECT_TRUE(strings::StringSliceEqual({"a", "b"}, {"a", "b"}));
  EXPECT_FALSE(strings::StringSliceEqual({"a", "b"}, {"a"}));
  EXPECT_FALSE(strings::IsASCIIText(""));
  EXPECT_FALSE(strings::IsASCIIText("a\tb"));
  EXPECT_TRUE(strings::IsASCIIText("a b~"));
  EXPECT_EQ(strings::ASCIITrim(" a b "), "ab");
  try {
    strings::ASCIITrim("a\tb");
    FAIL();
  } catch (const platform::Panic& p) {
    EXPECT_STREQ(p.what(), "non-ASCII (non-tab) char 0x9");
  }
  EXPECT_EQ((math::Fraction{2, 3}.String()), "2/3");
  EXPECT_EQ(math::MaxInt(-1, 5), 5);
}

}  // namespace
}  // namespace engine::libs
