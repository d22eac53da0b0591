#include "ipfs/cmds/cli/help.h"

#include <gtest/gtest.h>

namespace ipfs::cmds::cli {
namespace {

std::shared_ptr<Command> HelpTree() {
  auto root = std::make_shared<Command>();
  root->Helptext.Tagline = "Global p2p merkle-dag filesystem.";
  root->Options = {BoolOption({"help", "Show the full command help text."}),
                   BoolOption({"h", "Show a short version of the command help text."})};
  auto add = std::make_shared<Command>();
  add->Helptext.Tagline = "Add a file.";
  add->Helptext.ShortDescription = "Adds a file.";
  add->Helptext.LongDescription = "Adds contents of <path> to ipfs.";
  add->Helptext.SynopsisOptionsValues = {{"chunker", "size"}};
  add->Options = {BoolOption({"quiet", "q", "Write minimal output."}),
                  BoolOption({"pin", "Pin this object when adding."}).WithDefault(true),
                  StringOption({"chunker", "s", "Chunking algorithm."}),
                  IntOption({"n", "A one-letter int."})};
  add->Arguments = {FileArg("path", true, true, "The path to a file to be added."),
                    StringArg("extra", false, true, "Optional.")};
  add->Run = [](Request&, ResponseEmitter&, const Environment&) -> Result<void> { return {}; };
  auto pin = std::make_shared<Command>();
  pin->Helptext.Tagline = "Pin objects.";
  auto pin_add = std::make_shared<Command>();
  pin_add->Helptext.Tagline = "Pin objects to local storage.";
  pin_add->Arguments = {StringArg("ipfs-path", true, true, "Path to object(s) to be pinned.")};
  pin->Subcommands["add"] = pin_add;
  root->Subcommands["add"] = add;
  root->Subcommands["pin"] = pin;
  return root;
}

TEST(Help, LongHelpOfLeaf) {
  auto root = HelpTree();
  StringWriter w;
  ASSERT_TRUE(LongHelp("ipfs", *root, {"add"}, w));
  EXPECT_EQ(w.str(),
            "USAGE\n"
            "  ipfs add <path>... [<extra>]... - Add a file.\n"
            "\n"
            "SYNOPSIS\n"
            "  ipfs add [--quiet | -q] [--pin=false] [--chunker=<size> | -s] [-n=<n>] [--]\n"
            "           <path>... [<extra>...]\n"
            "\n"
            "ARGUMENTS\n"
            "\n"
            "  <path>...    - The path to a file to be added.\n"
            "  [<extra>]... - Optional.\n"
            "\n"
            "OPTIONS\n"
            "\n"
            "  -q, --quiet    bool   - Write minimal output.\n"
            "  --pin          bool   - Pin this object when adding. Default: true.\n"
            "  -s, --chunker  string - Chunking algorithm.\n"
            "  -n             int    - A one-letter int.\n"
            "\n"
            "DESCRIPTION\n"
            "\n"
            "  Adds contents of <path> to ipfs.\n"
            "\n"
            "\n");
}

TEST(Help, ShortHelpHasHintLinesBelowTheRoot) {
  auto root = HelpTree();
  StringWriter w;
  ASSERT_TRUE(ShortHelp("ipfs", *root, {"pin"}, w));
  EXPECT_EQ(w.str(),
            "USAGE\n"
            "  ipfs pin - Pin objects.\n"
            "\n"
            "  ipfs pin\n"
            "\n"
            "SUBCOMMANDS\n"
            "  ipfs pin add <ipfs-path>... - Pin objects to local storage.\n"
            "\n"
            "  For more information about each command, use:\n"
            "  'ipfs pin <subcmd> --help'\n"
            "\n");
  w.clear();
  ASSERT_TRUE(ShortHelp("ipfs", *root, {}, w));
  EXPECT_EQ(w.str().substr(0, 53), "USAGE\n  ipfs  - Global p2p merkle-dag filesystem.\n\n  ");
  EXPECT_EQ(w.str().find("For more information"), std::string::npos);

  // Given texts replace the generated sections, trimmed and indented.
  root->Subcommands["pin"]->Helptext.Usage = "\ncustom usage\nsecond line\n";
  w.clear();
  ASSERT_TRUE(LongHelp("ipfs", *root, {"pin"}, w));
  EXPECT_EQ(w.str().substr(0, 44), "USAGE\n  custom usage\n  second line\n\nSYNOPSIS");
  EXPECT_NE(w.str().find("SUBCOMMANDS\n  ipfs pin add"), std::string::npos);
  EXPECT_FALSE(LongHelp("ipfs", *root, {"nope"}, w));
}

TEST(Help, HandleHelpPicksLayout) {
  auto root = HelpTree();
  Request req;
  req.Root = root.get();
  req.Path = {"add"};
  StringWriter w;
  auto none = HandleHelp("ipfs", req, w);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoHelpRequested()));
  req.Options["h"] = Value(true);
  ASSERT_TRUE(HandleHelp("ipfs", req, w));
  EXPECT_EQ(w.str().find("OPTIONS"), std::string::npos);
  req.Options["help"] = Value(true);
  w.clear();
  ASSERT_TRUE(HandleHelp("ipfs", req, w));
  EXPECT_NE(w.str().find("OPTIONS"), std::string::npos);
}

TEST(Help, AppendWrapped) {
  struct Case {
    std::string prefix;
    std::string text;
    int width;
    std::string out;
  } cases[] = {
      {"p - ", "  short text\n", 78, "p - short text"},
      {"p - ", "aaaa bbbb cccc dddd eeee ffff gggg hhhh", 40,
       "p - aaaa bbbb cccc dddd eeee ffff gggg\n    hhhh"},
      {"p - ", std::string(60, 'x'), 40, "p - " + std::string(60, 'x')},
      {std::string(20, ' '), "aaaa bbbb cccc dddd eeee ffff gggg hhhh", 40,
       std::string(20, ' ') + "aaaa bbbb cccc dddd eeee ffff gggg hhhh"},
  };
  for (const auto& c : cases) EXPECT_EQ(AppendWrapped(c.prefix, c.text, c.width), c.out);
}

TEST(Suggestions, DistanceAndMessages) {
  struct Case {
    std::string word, name;
    int distance;
  } cases[] = {
      {"dae", "dag", 2},   {"ad", "add", 1},      {"cta", "cat", 4},
      {"xxadd", "add", 2}, {"addxx", "add", 6},   {"", "add", 3},
      {"añd", "add", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(Levenshtein(c.word, c.name), c.distance) << c.word;

  Command root;
  for (const char* n : {"add", "cat", "dag", "id"}) root.Subcommands[n] = std::make_shared<Command>();
  EXPECT_EQ(PrintSuggestions({"ad"}, &root).Text(),
            "Unknown Command \"ad\"\n\nDid you mean any of these?\n\n\tadd\n\tid\n\tcat\n\tdag");
  EXPECT_EQ(PrintSuggestions({"addd"}, &root).Text(),
            "Unknown Command \"addd\"\n\nDid you mean this?\n\n\tadd");
  EXPECT_EQ(PrintSuggestions({"cta"}, &root).Text(), "Unknown Command \"cta\"\n");
  EXPECT_TRUE(SuggestUnknownCmd({"x"}, nullptr).empty());
}

}  // namespace
}  // namespace ipfs::cmds::cli
