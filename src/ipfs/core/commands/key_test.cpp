#include "ipfs/core/commands/key.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ipfs/core/commands/root.h"
#include "ipfs/core/commands/run_for_test.h"

namespace ipfs::core::commands {
namespace {

using Json = nlohmann::ordered_json;

class KeyCommand : public ::testing::Test {
 protected:
  testing::Outcome run(std::vector<std::string> words) { return testing::RunLine(*Root(), words, f.env); }
  testing::RepoFixture f;
};

TEST_F(KeyCommand, GenerateListRenameRemove) {
  auto empty = run({"key", "list", "--enc=json"});
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(empty.out, "{\"Keys\":[{\"Name\":\"self\",\"Id\":\"" + f.conf.Identity.PeerID + "\"}]}\n");

  auto gen = run({"key", "gen", "--type=ed25519", "--size=99", "mykey"});
  ASSERT_TRUE(gen.ok()) << gen.error();
  const std::string id = gen.out.substr(0, gen.out.size() - 1);
  EXPECT_EQ(gen.out.back(), '\n');
  ASSERT_TRUE(run({"key", "gen", "-t", "ed25519", "b"}).ok());

  EXPECT_EQ(run({"key", "list"}).out, "self\nb\nmykey\n");
  auto longList = run({"key", "list", "-l"});
  EXPECT_NE(longList.out.find(id + " mykey \n"), std::string::npos) << longList.out;

  auto same = run({"key", "rename", "mykey", "mykey"});
  EXPECT_EQ(same.out, "Key " + id + " renamed to mykey\n");
  auto refused = run({"key", "rename", "mykey", "b"});
  EXPECT_EQ(refused.error(), "key by that name already exists, refusing to overwrite");
  auto forced = run({"key", "rename", "-f", "mykey", "b", "--enc=json"});
  EXPECT_EQ(forced.out, "{\"Was\":\"mykey\",\"Now\":\"b\",\"Id\":\"" + id + "\",\"Overwrite\":true}\n");

  // The second name is missing: the first is removed, nothing is printed.
  ASSERT_TRUE(run({"key", "gen", "-t", "ed25519", "c"}).ok());
  auto rm = run({"key", "rm", "c", "nope"});
  EXPECT_EQ(rm.error(), "no key named nope was found");
  EXPECT_EQ(rm.out, "");
  EXPECT_EQ(run({"key", "list"}).out, "self\nb\n");
}

TEST_F(KeyCommand, Refusals) {
  ASSERT_TRUE(run({"key", "gen", "-t", "ed25519", "k"}).ok());
  struct Case {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {{"key", "gen", "self"}, "cannot create key with name 'self'"},
      {{"key", "gen", "-t", "ed25519", "k"}, "key with name 'k' already exists"},
      {{"key", "gen", "-t", "RSA", "x"}, "unrecognized key type: RSA"},
      {{"key", "gen", "-t", "ed25519", ".x"}, "key names may not begin with a period"},
      {{"key", "gen", "-t", "ed25519", "a/b"}, "key names may not contain slashes"},
      {{"key", "rename", "self", "x"}, "cannot rename key with name 'self'"},
      {{"key", "rename", "k", "self"}, "cannot overwrite key with name 'self'"},
      {{"key", "rename", "zz", "x"}, "no key named zz was found"},
      {{"key", "rm", "self"}, "cannot remove key with name 'self'"},
      // A NUL would cut the file name short (storing "x"), and an overlong name would be refused
      // by the file system with the keystore's own path in its text.
      {{"key", "gen", "-t", "ed25519", std::string("x\0y", 3)}, "key names may not contain NUL characters"},
      {{"key", "gen", "-t", "ed25519", std::string(5000, 'k')}, "key names may be at most 255 bytes long"},
      {{"key", "rename", "k", std::string("x\0y", 3)}, "key names may not contain NUL characters"},
      {{"key", "rename", "k", std::string(5000, 'k')}, "key names may be at most 255 bytes long"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.words).error(), c.err) << c.words.back().substr(0, 40);
  // Nothing was stored under a cut name.
  EXPECT_EQ(run({"key", "list"}).out, "self\nk\n");
}

}  // namespace
}  // namespace ipfs::core::commands
