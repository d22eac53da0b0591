#include "ipfs/cmds/cli/parse.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "ipfs/cmds/encoding.h"
#include "ipfs/files/serial.h"
#include "ipfs/log/eventlog.h"
#include "ipfs/log/log.h"
#include "platform/log/sink.h"
#include "platform/testing/temp_dir.h"

namespace ipfs::cmds::cli {
namespace {

namespace fs = std::filesystem;

Result<void> Nop(Request&, ResponseEmitter&, const Environment&) { return {}; }

std::shared_ptr<Command> ParseTree() {
  auto root = std::make_shared<Command>();
  root->Options = {OptionEncodingType(), OptionTimeout(), BoolOption({"help", "long help"}),
                   BoolOption({"h", "short help"})};
  auto leaf = [](std::vector<Argument> args, std::vector<Option> opts = {}) {
    auto c = std::make_shared<Command>();
    c->Arguments = std::move(args);
    c->Options = std::move(opts);
    c->Run = Nop;
    return c;
  };
  root->Subcommands["add"] = leaf(
      {EnableStdin(EnableRecursive(FileArg("path", true, true, "")))},
      {OptionRecursivePath(), OptionHidden(), OptionStdinName(), OptionDerefArgs()});
  root->Subcommands["echo"] = leaf({EnableStdin(StringArg("word", true, true, ""))});
  root->Subcommands["set"] =
      leaf({StringArg("a", false, false, ""), StringArg("b", true, false, "")},
           {BoolOption({"x", "bool x"}), BoolOption({"y", "bool y"}), StringOption({"c", "str c"}),
            IntOption({"count", "n", "number"})});
  auto ext = leaf({StringArg("rest", false, true, "")});
  ext->External = true;
  root->Subcommands["ext"] = ext;
  auto group = std::make_shared<Command>();
  group->Options = {BoolOption({"deep", "group flag"})};
  group->Subcommands["leaf"] = leaf({StringArg("v", false, true, "")});
  root->Subcommands["grp"] = group;
  auto texty = leaf({});
  texty->Encoders[std::string(Text)] = Encoders().at(std::string(Text));
  root->Subcommands["texty"] = texty;
  return root;
}

ParseResult P(const Command& root, std::vector<std::string> words,
              std::shared_ptr<ConsoleFile> in = nullptr) {
  return Parse({}, words, std::move(in), &root);
}

TEST(Parse, OptionsAndWords) {
  auto root = ParseTree();
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> path;
    std::vector<std::string> args;
    std::map<std::string, std::string> options;  // canonical name -> JSON of the value
  } cases[] = {
      {{"set", "-xy", "B"}, {"set"}, {"B"}, {{"x", "true"}, {"y", "true"}}},
      {{"set", "-cvalue", "B"}, {"set"}, {"B"}, {{"c", "\"value\""}}},
      {{"set", "-xc", "word", "B"}, {"set"}, {"B"}, {{"x", "true"}, {"c", "\"word\""}}},
      {{"set", "-count=7", "B"}, {"set"}, {"B"}, {{"count", "7"}}},
      {{"set", "--x=false", "B"}, {"set"}, {"B"}, {{"x", "false"}}},
      {{"set", "--x", "B"}, {"set"}, {"B"}, {{"x", "true"}}},
      {{"set", "-n", "0x10", "B"}, {"set"}, {"B"}, {{"count", "16"}}},
      {{"--enc=json", "set", "A", "B"}, {"set"}, {"A", "B"}, {{"encoding", "\"json\""}}},
      {{"set", "--", "-x", "--y"}, {"set"}, {"-x", "--y"}, {}},
      {{"set", "-", "B"}, {"set"}, {"-", "B"}, {}},
      {{"ext", "--anything", "-z", "grp"}, {"ext"}, {"--anything", "-z", "grp"}, {}},
      {{"grp", "--deep", "leaf", "1", "2"}, {"grp", "leaf"}, {"1", "2"}, {{"deep", "true"}}},
  };
  for (const auto& c : cases) {
    auto r = P(*root, c.words);
    ASSERT_FALSE(r.error) << c.words[1] << ": " << r.error->Text();
    EXPECT_EQ(r.request->Path, c.path);
    EXPECT_EQ(r.request->Arguments, c.args);
    for (const auto& [k, v] : c.options) {
      ASSERT_TRUE(r.request->Options.count(k)) << k;
      EXPECT_EQ(*r.request->Options[k].JSON(), v) << k;
    }
    // Defaults fill in: "encoding" is "text" unless given.
    EXPECT_TRUE(r.request->Options.count("encoding"));
  }
}

TEST(Parse, Errors) {
  auto root = ParseTree();
  struct Case {
    std::vector<std::string> words;
    std::string error;
    bool resolved;  // Root/Command set on the returned request
  } cases[] = {
      {{"set", "-x", "--x", "B"}, "multiple values for option \"x\"", false},
      {{"set", "--count=1", "-n", "2", "B"}, "multiple values for option \"count\"", false},
      {{"set", "-xq"}, "unknown option \"xq\"", false},
      {{"set", "--nope"}, "unknown option \"nope\"", false},
      {{"set", "-c"}, "missing argument for option \"c\"", false},
      {{"set", "--c"}, "missing argument for option \"c\"", false},
      {{"set", "--count=ten", "B"}, "strconv.ParseInt: parsing \"ten\": invalid syntax", false},
      {{"--deep", "grp", "leaf"}, "unknown option \"deep\"", false},
      {{"ech"}, "Unknown Command \"ech\"\n\nDid you mean this?\n\n\techo", false},
      {{"set", "A", "B", "C"}, "expected 2 argument(s), got 3", true},
      {{"set"}, "argument \"b\" is required", true},
      {{"echo"}, "argument \"word\" is required", true},
  };
  for (const auto& c : cases) {
    auto r = P(*root, c.words);
    ASSERT_TRUE(r.error) << c.words[0];
    EXPECT_EQ(r.error->Text(), c.error);
    ASSERT_TRUE(r.request);
    EXPECT_EQ(r.request->Command != nullptr, c.resolved) << c.error;
  }
}

TEST(Parse, OptionalGivesWayToRequired) {
  auto root = ParseTree();
  auto one = P(*root, {"set", "only"});
  ASSERT_FALSE(one.error);
  EXPECT_EQ(one.request->Arguments, std::vector<std::string>{"only"});
  auto two = P(*root, {"set", "first", "second"});
  EXPECT_EQ(two.request->Arguments, (std::vector<std::string>{"first", "second"}));
}

TEST(Parse, EncodingFixUp) {
  auto root = ParseTree();
  auto json = P(*root, {"--encoding=", "set", "B"});
  ASSERT_FALSE(json.error);
  EXPECT_EQ(*json.request->Options["encoding"].As<std::string>(), "json");
  auto text = P(*root, {"--encoding=", "texty"});
  EXPECT_EQ(*text.request->Options["encoding"].As<std::string>(), "text");
}

TEST(Parse, FileArguments) {
  platform::testing::TempDir tmp;
  fs::create_directories(fs::path(tmp.path) / "d" / "sub");
  std::ofstream(fs::path(tmp.path) / "d" / "f.txt") << "F";
  std::ofstream(fs::path(tmp.path) / "d" / ".h") << "H";
  std::ofstream(fs::path(tmp.path) / "d" / "sub" / "f.txt") << "G";
  auto root = ParseTree();
  const std::string d = tmp.path.string() + "/d";

  auto dir_no_r = P(*root, {"add", d});
  ASSERT_TRUE(dir_no_r.error);
  EXPECT_EQ(dir_no_r.error->Text(), "'" + d + "' is a directory, use the '-r' flag to specify directories");

  auto two_same = P(*root, {"add", d + "/f.txt", d + "/sub/f.txt"});
  ASSERT_FALSE(two_same.error) << two_same.error->Text();
  auto it = two_same.request->Files->Entries();
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->Name(), "f.txt");
  EXPECT_EQ(static_cast<files::File&>(*it->GetNode()).ReadAll().value(), "G");  // the later one
  EXPECT_FALSE(it->Next());

  auto rec = P(*root, {"add", "-r", d + "/./"});
  ASSERT_FALSE(rec.error) << rec.error->Text();
  auto rit = rec.request->Files->Entries();
  ASSERT_TRUE(rit->Next());
  EXPECT_EQ(rit->Name(), "d");
  EXPECT_EQ(rit->GetNode()->Kind(), files::NodeKind::Directory);

  auto urls = P(*root, {"add", "https://example.com/a/x.bin", "http://example.org/b/x.bin",
                        "https://example.net"});
  ASSERT_FALSE(urls.error) << urls.error->Text();
  std::vector<std::string> names;
  for (auto u = urls.request->Files->Entries(); u->Next();) names.push_back(u->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"example.net", "x.bin", "x.bin (1)"}));

  // "." is the working directory with links resolved.
  char old[4096];
  ASSERT_TRUE(::getcwd(old, sizeof old));
  fs::create_directory_symlink(d, fs::path(tmp.path) / "link");
  ASSERT_EQ(::chdir((tmp.path.string() + "/link").c_str()), 0);
  auto dot = P(*root, {"add", "-r", "."});
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_FALSE(dot.error) << dot.error->Text();
  auto dit = dot.request->Files->Entries();
  ASSERT_TRUE(dit->Next());
  EXPECT_EQ(dit->Name(), "d");

  // Non-recursive definitions refuse directories.
  Command r2;
  auto nonrec = std::make_shared<Command>();
  nonrec->Arguments = {FileArg("file", true, false, "")};
  nonrec->Options = {OptionRecursivePath()};
  nonrec->Run = Nop;
  r2.Subcommands["cat"] = nonrec;
  auto bad = P(r2, {"cat", "-r", d});
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->Text(), "invalid path '" + d + "', argument 'file' does not support directories");
}

std::shared_ptr<ConsoleFile> StdinFrom(const platform::testing::TempDir& tmp, const std::string& data) {
  const std::string p = tmp.path.string() + "/stdin";
  std::ofstream(p) << data;
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  return std::make_shared<ConsoleFile>(fd, p, true);
}

TEST(Parse, StandardInput) {
  platform::testing::TempDir tmp;
  auto root = ParseTree();
  // A string argument read from standard input at run time, line by line.
  auto echo = P(*root, {"echo"}, StdinFrom(tmp, "one\ntwo\n"));
  ASSERT_FALSE(echo.error) << echo.error->Text();
  EXPECT_TRUE(echo.request->Arguments.empty());
  ASSERT_TRUE(echo.request->Files);
  ASSERT_TRUE(root->Subcommands["echo"]->CheckArguments(*echo.request));
  ASSERT_TRUE(echo.request->ParseBodyArgs());
  EXPECT_EQ(echo.request->Arguments, (std::vector<std::string>{"one", "two"}));

  // Words win over standard input.
  auto words = P(*root, {"echo", "w"}, StdinFrom(tmp, "ignored"));
  EXPECT_EQ(words.request->Arguments, std::vector<std::string>{"w"});
  EXPECT_FALSE(words.request->Files);

  // A required file argument takes standard input under the "stdin-name" option's name.
  auto add = P(*root, {"add", "--stdin-name=data.txt"}, StdinFrom(tmp, "content"));
  ASSERT_FALSE(add.error) << add.error->Text();
  auto it = add.request->Files->Entries();
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->Name(), "data.txt");
  EXPECT_EQ(static_cast<files::File&>(*it->GetNode()).ReadAll().value(), "content");

  auto dash = P(*root, {"add", "-"}, StdinFrom(tmp, "dash"));
  ASSERT_FALSE(dash.error);
  auto dit = dash.request->Files->Entries();
  ASSERT_TRUE(dit->Next());
  EXPECT_EQ(dit->Name(), "");
  auto nostdin = P(*root, {"add", "-"});
  EXPECT_TRUE(nostdin.error);
}

// Standard input that cannot be inspected fails a file argument and is logged at error level on
// the "cmds/cli" logger; a string argument simply gets nothing from it.
TEST(Parse, UninspectableStandardInput) {
  auto out = std::make_shared<platform::log::MemorySink>();
  ipfs::log::SetStdoutForTesting(out);
  ipfs::log::InitCore();
  ipfs::log::ReSetLogger();
  auto root = ParseTree();
  auto bad = std::make_shared<ConsoleFile>(-1, "/dev/stdin");
  auto dash = P(*root, {"add", "-"}, bad);
  auto echo = P(*root, {"echo"}, bad);
  ipfs::log::SetStdoutForTesting(nullptr);
  ipfs::log::InitCore();
  ipfs::log::ReSetLogger();

  ASSERT_TRUE(dash.error);
  EXPECT_EQ(dash.error->Text(), "stat /dev/stdin: Bad file descriptor");
  ASSERT_FALSE(echo.error) << echo.error->Text();
  EXPECT_FALSE(echo.request->Files);
  auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["logger"], "cmds/cli");
    EXPECT_EQ(j["level"], "error");
    EXPECT_EQ(j["msg"], "stat /dev/stdin: Bad file descriptor");
  }
}

}  // namespace
}  // namespace ipfs::cmds::cli
