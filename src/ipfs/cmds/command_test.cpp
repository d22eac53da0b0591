#include "ipfs/cmds/command.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ipfs/cmds/request.h"
#include "platform/testing/expect_panic.h"

namespace ipfs::cmds {
namespace {

std::shared_ptr<Command> Leaf(std::vector<Argument> args = {}) {
  auto c = std::make_shared<Command>();
  c->Arguments = std::move(args);
  c->Run = [](Request&, ResponseEmitter&, const Environment&) -> Result<void> { return {}; };
  return c;
}

// root (encoding, timeout) -> a (opt "x") -> b; root -> c (opt "x" too: siblings may share)
std::shared_ptr<Command> Tree() {
  auto root = std::make_shared<Command>();
  root->Options = {OptionEncodingType(), OptionTimeout()};
  auto a = std::make_shared<Command>();
  a->Options = {BoolOption({"x", "a flag"})};
  a->Subcommands["b"] = Leaf({StringArg("name", true, false, "")});
  root->Subcommands["a"] = a;
  auto c = Leaf();
  c->Options = {IntOption({"x", "count", "an int"})};
  root->Subcommands["c"] = c;
  return root;
}

TEST(CommandTree, ResolveAndGet) {
  auto root = Tree();
  auto r = root->Resolve({});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 1u);
  EXPECT_EQ(*root->Get({}), root.get());
  auto ab = root->Resolve({"a", "b"});
  ASSERT_TRUE(ab);
  EXPECT_EQ(ab->size(), 3u);
  EXPECT_EQ(ab->back(), root->Subcommands["a"]->Subcommands["b"].get());

  struct Case {
    std::vector<std::string> path;
    std::string error;
  } cases[] = {
      {{"nope"}, "undefined command: \"nope\""},
      {{"a", "zz"}, "undefined command: \"a/zz\""},
      {{"a", "b", "c"}, "undefined command: \"a/b/c\""},
  };
  for (const auto& c : cases) {
    auto got = root->Get(c.path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

TEST(CommandTree, GetOptionsMergesPathAndRefusesReusedNames) {
  auto root = Tree();
  auto opts = root->GetOptions({"a", "b"});
  ASSERT_TRUE(opts);
  for (const char* n : {"encoding", "enc", "timeout", "x"}) EXPECT_TRUE(opts->count(n)) << n;
  EXPECT_EQ(opts->at("enc"), opts->at("encoding"));
  EXPECT_TRUE(root->GetOptions({"c"}));  // sibling reuses "x"

  root->Subcommands["a"]->Subcommands["b"]->Options = {StringOption({"enc"})};
  auto bad = root->GetOptions({"a", "b"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "option name \"enc\" used multiple times");
  EXPECT_FALSE(root->GetOptions({"missing"}));
}

TEST(CommandTree, WalkVisitsParentsFirstAndProcessHelpFills) {
  auto root = Tree();
  root->Subcommands["a"]->Helptext.ShortDescription = "short a";
  root->Subcommands["c"]->Helptext.ShortDescription = "short c";
  root->Subcommands["c"]->Helptext.LongDescription = "long c";
  std::vector<const Command*> seen;
  root->Walk(CommandVisitor([&](Command& c) { seen.push_back(&c); }));
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], root.get());
  auto pos = [&](const Command* c) { return std::find(seen.begin(), seen.end(), c) - seen.begin(); };
  EXPECT_LT(pos(root->Subcommands["a"].get()), pos(root->Subcommands["a"]->Subcommands["b"].get()));
  root->ProcessHelp();
  EXPECT_EQ(root->Subcommands["a"]->Helptext.LongDescription, "short a");
  EXPECT_EQ(root->Subcommands["c"]->Helptext.LongDescription, "long c");
}

TEST(CommandTree, DebugValidate) {
  auto root = Tree();
  EXPECT_TRUE(root->DebugValidate().empty());

  // A required argument after an optional one ends the visit of that command: its duplicate
  // option and its child are not examined.
  auto bad = Leaf({StringArg("opt", false, true, ""), StringArg("req", true, false, "")});
  bad->Options = {StringOption({"timeout"})};
  auto child = Leaf();
  child->Options = {StringOption({"enc"})};
  bad->Subcommands["child"] = child;
  root->Subcommands["bad"] = bad;
  // Variadic before the last, and a duplicate of an ancestor's option name.
  auto dup = Leaf({StringArg("v", false, true, ""), StringArg("w", false, false, "")});
  dup->Options = {StringOption({"enc"})};
  root->Subcommands["dup"] = dup;

  auto problems = root->DebugValidate();
  ASSERT_EQ(problems.size(), 2u);
  std::map<std::string, std::vector<std::string>> by(problems.begin(), problems.end());
  EXPECT_EQ(by["/bad"], (std::vector<std::string>{
                            "variadic and/or optional argument opt must be last",
                            "required argument req after optional arguments"}));
  EXPECT_EQ(by["/dup"], (std::vector<std::string>{
                            "variadic and/or optional argument v must be last",
                            "duplicate option name enc"}));
}

TEST(CommandTree, EnableRecursiveOnlyForFiles) {
  EXPECT_TRUE(EnableRecursive(FileArg("path", true, true, "")).Recursive);
  EXPECT_PANIC(EnableRecursive(StringArg("s", true, false, "")),
               "Only FileArgs can enable recursive");
  auto a = EnableStdin(StringArg("s", true, false, "d"));
  EXPECT_TRUE(a.SupportsStdin);
  EXPECT_EQ(a.Type, ArgumentType::ArgString);
}

TEST(CheckArguments, RequiredFromArgsOrStdin) {
  auto root = std::make_shared<Command>();
  auto cmd = Leaf({EnableStdin(StringArg("key", true, false, "")),
                   EnableStdin(StringArg("more", true, false, ""))});
  root->Subcommands["k"] = cmd;

  auto missing = NewRequest({}, {"k"}, {}, {}, nullptr, root.get());
  ASSERT_TRUE(missing.request);
  auto r = cmd->CheckArguments(*missing.request);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "argument \"key\" is required");

  // The body's first entry becomes the argument reader; lines lose "\r\n" or "\n".
  auto body = files::NewMapDirectory(
      {{"", files::ReaderFile::FromString("first\r\nsecond\nthird")}});
  auto req = NewRequest({}, {"k"}, {}, {}, body, root.get()).request;
  ASSERT_TRUE(cmd->CheckArguments(*req));
  EXPECT_EQ(req->Arguments, (std::vector<std::string>{"first", "second"}));
  EXPECT_FALSE(req->Files);
  ASSERT_TRUE(req->BodyArgs());
  ASSERT_TRUE(cmd->CheckArguments(*req));  // twice is harmless
  ASSERT_TRUE(req->ParseBodyArgs());
  EXPECT_EQ(req->Arguments, (std::vector<std::string>{"first", "second", "third"}));

  // A directory as the first entry is refused with an error.
  auto dir = files::NewMapDirectory(
      {{"d", files::NewMapDirectory({})}});
  auto dreq = NewRequest({}, {"k"}, {}, {}, dir, root.get()).request;
  EXPECT_FALSE(cmd->CheckArguments(*dreq));
}

TEST(StdinArguments, Lines) {
  struct Case {
    std::string input;
    std::vector<std::string> args;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\n\nc", {"a", "b", "", "c"}},
      {"\r\n", {""}},
      {"x\ry\n", {"x\ry"}},
      {std::string(10000, 'z') + "\n" + "tail", {std::string(10000, 'z'), "tail"}},
  };
  for (const auto& c : cases) {
    StdinArguments a(std::make_shared<platform::http::StringBodyReader>(c.input));
    std::vector<std::string> got;
    while (a.Scan()) got.push_back(a.Argument());
    EXPECT_EQ(got, c.args) << c.input.substr(0, 20);
    EXPECT_FALSE(a.Err());
  }
}

// Standard input and request bodies hand out lines in pieces of any size: a piece may end
// exactly at a line end, and the next piece may hold several lines.
TEST(StdinArguments, LinesSplitAcrossReads) {
  struct Pieces : platform::http::BodyReader {
    std::vector<std::string> pieces;
    size_t next = 0;
    Result<size_t> Read(char* buf, size_t n) override {
      if (next == pieces.size()) return size_t{0};
      const std::string& p = pieces[next++];
      EXPECT_LE(p.size(), n);
      std::memcpy(buf, p.data(), p.size());
      return p.size();
    }
  };
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> args;
  } cases[] = {
      {{"a\n", "b\nc\n"}, {"a", "b", "c"}},
      {{"first\n", "x\n", "yz\nw"}, {"first", "x", "yz", "w"}},
      {{"ab", "c\nd", "e\r", "\nf\n"}, {"abc", "de", "f"}},
      {{"long line\n", "b\n", "c\n", "d"}, {"long line", "b", "c", "d"}},
  };
  for (const auto& c : cases) {
    auto src = std::make_shared<Pieces>();
    src->pieces = c.pieces;
    StdinArguments a(src);
    std::vector<std::string> got;
    while (a.Scan()) got.push_back(a.Argument());
    EXPECT_EQ(got, c.args) << c.pieces.front();
    EXPECT_FALSE(a.Err());
  }
}

TEST(StdinArguments, ReadErrorIsKept) {
  struct Failing : platform::http::BodyReader {
    int calls = 0;
    Result<size_t> Read(char* buf, size_t n) override {
      if (calls++ == 0) {
        buf[0] = 'a';
        buf[1] = '\n';
        buf[2] = 'b';
        return size_t{3};
      }
      return std::unexpected(platform::Error("disk gone"));
    }
  };
  StdinArguments a(std::make_shared<Failing>());
  ASSERT_TRUE(a.Scan());
  EXPECT_EQ(a.Argument(), "a");
  EXPECT_FALSE(a.Scan());
  ASSERT_TRUE(a.Err());
  EXPECT_EQ(a.Err()->Text(), "disk gone");
  EXPECT_FALSE(a.Scan());
}

}  // namespace
}  // namespace ipfs::cmds
