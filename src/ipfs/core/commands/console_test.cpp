// The console steps of add and get, run in process the way the command line runs them: pre-run,
// run on an in-process pair, post-run into console writers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ipfs/cmds/cli/run.h"
#include "ipfs/cmds/executor.h"
#include "ipfs/core/commands/add.h"
#include "ipfs/core/commands/get.h"
#include "ipfs/core/commands/unixfs/testnode.h"

namespace ipfs::core::commands {
namespace {

namespace fs = std::filesystem;
namespace cc = platform::concurrency;
using testnode::DirOf;
using testnode::FileOf;

struct Console {
  cmds::StringWriter out, err;
  platform::Result<void> result;
};

class ConsoleSteps : public ::testing::Test {
 protected:
  Console Run(std::vector<std::string> path, cmds::OptMap opts, std::vector<std::string> args,
              std::shared_ptr<files::Directory> tree = nullptr) {
    Console c;
    auto made = cmds::NewRequest(cc::Background(), std::move(path), std::move(opts),
                                 std::move(args), std::move(tree), node.tree.get());
    EXPECT_TRUE(made.request);
    if (!made.request) return c;
    EXPECT_TRUE(made.request->FillDefaults().has_value());
    auto re = cmds::cli::NewResponseEmitter(c.out, c.err, *made.request);
    EXPECT_TRUE(re.has_value());
    auto ex = cmds::NewExecutor(node.tree.get());
    c.result = ex->Execute(*made.request, **re, node.env);
    return c;
  }
  testnode::Node node{{{"add", AddCmd()}, {"get", GetCmd()}}};
};

TEST_F(ConsoleSteps, AddPrintsAddedLines) {
  auto tree = [] { return DirOf({{"x.txt", FileOf("hello world\n")}}); };
  auto plain = Run({"add"}, {}, {}, tree());
  ASSERT_TRUE(plain.result.has_value()) << plain.result.error().Text();
  EXPECT_EQ(plain.out.str(), "added QmT78zSuBmuS4z925WZfrqQ1qHaJ56DQaTfyMUF7F8ff5o x.txt\n");
  // The pre-run turned progress on: the bar went to standard error, cleared before the line.
  EXPECT_NE(plain.err.str().find(std::string("\033[2K\r")), std::string::npos);

  auto quiet = Run({"add"}, {{"quiet", cmds::Value(true)}}, {}, tree());
  EXPECT_EQ(quiet.out.str(), "QmT78zSuBmuS4z925WZfrqQ1qHaJ56DQaTfyMUF7F8ff5o\n");
  EXPECT_EQ(quiet.err.str(), "");

  auto quieter = Run({"add"}, {{"quieter", cmds::Value(true)}}, {},
                     DirOf({{"d", DirOf({{"a", FileOf("a")}, {"b", FileOf("b")}})}}));
  const std::string last = quieter.out.str();
  EXPECT_EQ(std::count(last.begin(), last.end(), '\n'), 1) << last;
  EXPECT_EQ(last.rfind("Qm", 0), 0u) << last;
}

TEST_F(ConsoleSteps, GetSavesAndUnpacks) {
  auto added = node.api->Unixfs().Add(cc::Background(),
                                      DirOf({{"a", FileOf("alpha")}, {"s", DirOf({{"b", FileOf("beta")}})}}), {});
  ASSERT_TRUE(added.has_value());
  const std::string root = added->cid.String();
  platform::testing::TempDir tmp;

  const std::string out = (tmp.path / "tree").string();
  auto unpacked = Run({"get"}, {{"output", cmds::Value(out)}}, {root});
  ASSERT_TRUE(unpacked.result.has_value()) << unpacked.result.error().Text();
  EXPECT_EQ(unpacked.out.str(), "Saving file(s) to " + out + "\n");
  std::ifstream b(tmp.path / "tree" / "s" / "b");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(b), {}), "beta");

  const std::string arch = (tmp.path / "saved").string();
  auto archived = Run({"get"}, {{"output", cmds::Value(arch)}, {"archive", cmds::Value(true)},
                                {"compress", cmds::Value(true)}},
                      {root});
  ASSERT_TRUE(archived.result.has_value()) << archived.result.error().Text();
  EXPECT_EQ(archived.out.str(), "Saving archive to " + arch + ".tar.gz\n");
  EXPECT_TRUE(fs::exists(arch + ".tar.gz"));

  auto refused = Run({"get"}, {{"compress", cmds::Value(true)}, {"compression-level", cmds::Value(10)}},
                     {root});
  EXPECT_FALSE(refused.result.has_value());
  EXPECT_EQ(refused.result.error().Text(), "compression level must be between 1 and 9");
}

}  // namespace
}  // namespace ipfs::core::commands
