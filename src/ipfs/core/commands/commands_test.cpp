#include "ipfs/core/commands/commands.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ipfs/core/commands/root.h"
#include "ipfs/core/commands/run_for_test.h"
#include "platform/testing/temp_dir.h"

namespace ipfs::core::commands {
namespace {

using testing::RunLine;

std::shared_ptr<cmds::Command> smallTree() {
  auto root = std::make_shared<cmds::Command>();
  root->Options = {cmds::BoolOption({"global", "g", "Never listed."})};
  auto add = std::make_shared<cmds::Command>();
  add->Options = {cmds::BoolOption({"recursive", "r", "R."}), cmds::BoolOption({"q", "Q."}),
                  cmds::StringOption({"chunker", "s", "c", "C."})};
  auto pin = std::make_shared<cmds::Command>();
  pin->Subcommands["ls"] = std::make_shared<cmds::Command>();
  root->Subcommands["add"] = add;
  root->Subcommands["pin"] = pin;
  return root;
}

TEST(CommandsListing, LinesSortedWithOptionLinesOnlyWhenAsked) {
  auto tree = smallTree();
  auto top = cmd2outputCmd("ipfs", *tree);
  EXPECT_EQ(cmdPathStrings(top, false),
            (std::vector<std::string>{"ipfs", "ipfs add", "ipfs pin", "ipfs pin ls"}));
  EXPECT_EQ(cmdPathStrings(top, true),
            (std::vector<std::string>{"ipfs", "ipfs add", "ipfs add --chunker / ipfs add -s / ipfs add -c",
                                      "ipfs add --recursive / ipfs add -r", "ipfs add -q", "ipfs pin",
                                      "ipfs pin ls"}));
}

TEST(CommandsListing, CommandOverEachRootAndItsJson) {
  auto full = RunLine(*Root(), {"commands"});
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_NE(full.out.find("\nipfs version deps\n"), std::string::npos);
  auto ro = RunLine(*RootRO(), {"commands", "--flags"});
  ASSERT_TRUE(ro.ok()) << ro.error();
  EXPECT_EQ(ro.out.find("ipfs version deps"), std::string::npos);
  EXPECT_NE(ro.out.find("\nipfs version --number / ipfs version -n\n"), std::string::npos);
  // The root's own options are never listed.
  EXPECT_EQ(ro.out.find("ipfs --"), std::string::npos);

  auto tree = smallTree();
  auto listing = CommandsCmd(tree.get());
  cmds::Command root;
  root.Options = Root()->Options;
  root.Subcommands["commands"] = listing;
  auto json = RunLine(root, {"commands", "--enc=json"});
  ASSERT_TRUE(json.ok()) << json.error();
  EXPECT_EQ(json.out,
            "{\"Name\":\"ipfs\",\"Subcommands\":[{\"Name\":\"add\",\"Subcommands\":null,\"Options\":["
            "{\"Names\":[\"recursive\",\"r\"]},{\"Names\":[\"q\"]},{\"Names\":[\"chunker\",\"s\",\"c\"]}]},"
            "{\"Name\":\"pin\",\"Subcommands\":[{\"Name\":\"ls\",\"Subcommands\":null,\"Options\":null}],"
            "\"Options\":null}],\"Options\":[{\"Names\":[\"global\",\"g\"]}]}\n");
}

TEST(CommandsListing, EncoderRefusesOtherValues) {
  auto listing = CommandsCmd(smallTree().get());
  cmds::StringWriter w;
  cmds::Request req;
  auto enc = listing->Encoders.at("text")(req, w);
  auto r = enc->Encode(cmds::Value(std::string("x")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "core/commands: uenxpected type string, expected *\"core/commands\".Command");
}

class External : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", dir_.path.c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_.c_str(), 1); }
  void script(const std::string& name, const std::string& body) {
    auto p = dir_.path / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }
  platform::testing::TempDir dir_;
  std::string old_;
};

TEST_F(External, MissingProgramWithAndWithoutHelp) {
  auto help = RunLine(*Root(), {"update", "--help"});
  ASSERT_TRUE(help.ok()) << help.error();
  EXPECT_EQ(help.out,
            "ipfs-update is an 'external' command.\nIt does not currently appear to be installed.\n"
            "Please see https://ipfs.io/docs/install/ for installation instructions.\n");
  auto plain = RunLine(*Root(), {"update"});
  EXPECT_EQ(plain.error(), "ipfs-update not installed");
}

TEST_F(External, RunsTheProgramWithItsArgumentsAndReportsItsStatus) {
  script("ipfs-update", "echo \"args: $*\"\necho oops >&2\nread x && echo \"stdin: $x\"\nexit ${CODE:-0}\n");
  auto ok = RunLine(*Root(), {"update", "install", "--verbose"});
  ASSERT_TRUE(ok.ok()) << ok.error() << ok.err;
  EXPECT_EQ(ok.out, "args: install --verbose\noops\n");
  ::setenv("CODE", "3", 1);
  auto bad = RunLine(*Root(), {"update"});
  ::unsetenv("CODE");
  EXPECT_EQ(bad.error(), "exit status 3");
  EXPECT_EQ(bad.out, "args: \noops\n");
}

}  // namespace
}  // namespace ipfs::core::commands

namespace ipfs::core::commands {
namespace {

// A command whose console step prints each value, refusing odd ones.
cmds::Command streamingTree() {
  cmds::Command root;
  root.Options = Root()->Options;
  auto c = std::make_shared<cmds::Command>();
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter& re, const cmds::Environment&) -> Result<void> {
    for (const auto& a : req.Arguments) {
      if (auto r = re.Emit(a); !r) return r;
    }
    return {};
  };
  c->Arguments = {cmds::StringArg("n", false, true, "numbers")};
  c->PostRun[std::string(cmds::CLI)] = streamResult([](const cmds::Value& v, cmds::Writer& out) -> std::string {
    const auto* s = v.As<std::string>();
    if (!s) return "not a text";
    if ((s->back() - '0') % 2) return "odd: " + *s;
    (void)out.Write(*s + "\n");
    return "";
  });
  root.Subcommands["nums"] = c;
  return root;
}

TEST(StreamResult, PrintsGoodValuesAndReportsTheOthersAtTheEnd) {
  auto tree = streamingTree();
  auto all = testing::RunLine(tree, {"nums", "2", "4"});
  EXPECT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(all.out, "2\n4\n");
  auto some = testing::RunLine(tree, {"nums", "2", "3", "6"});
  EXPECT_EQ(some.out, "2\n6\n");
  EXPECT_NE(some.err.find("odd: 3\n"), std::string::npos) << some.err;
  EXPECT_NE(some.err.find("errors while displaying some entries"), std::string::npos) << some.err;
  EXPECT_FALSE(some.ok());
}

}  // namespace
}  // namespace ipfs::core::commands
