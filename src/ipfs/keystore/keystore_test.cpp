#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "ipfs/keystore/keystore.h"
#include "platform/testing/temp_dir.h"

namespace ipfs::keystore {
namespace {

namespace crypto = p2p::core::crypto;
using platform::testing::TempDir;

PrivKeyPtr NewKey() { return crypto::GenerateKeyPair(1, 0).value().first; }

TEST(Keystore, NewFolderIsOwnerOnlyAndEmpty) {
  TempDir dir;
  const std::string path = dir.File("keystore");
  auto ks = FSKeystore::NewFSKeystore(path);
  ASSERT_TRUE(ks.has_value());
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  EXPECT_TRUE((*ks)->List().value().empty());
  // An existing folder is used as it is.
  ASSERT_EQ(::chmod(path.c_str(), 0750), 0);
  ASSERT_TRUE(FSKeystore::NewFSKeystore(path).has_value());
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750);
}

TEST(Keystore, PutHasGetDelete) {
  TempDir dir;
  auto ks = FSKeystore::NewFSKeystore(dir.File("ks")).value();
  auto k = NewKey();
  ASSERT_TRUE(ks->Put("self", k).has_value());
  EXPECT_TRUE(ks->Has("self").value());
  auto got = ks->Get("self");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE((*got)->Equals(*k));

  // A second put of the name refuses and leaves the stored key as it was.
  auto again = ks->Put("self", NewKey());
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrKeyExists()));
  EXPECT_EQ(again.error().Text(), "key by that name already exists, refusing to overwrite");
  EXPECT_TRUE(ks->Get("self").value()->Equals(*k));

  struct stat st{};
  ASSERT_EQ(::stat(dir.File("ks/self").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0);
  EXPECT_EQ(ks->List().value(), std::vector<std::string>{"self"});

  auto missing = ks->Get("other");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "no key by the given name was found");

  ASSERT_TRUE(ks->Delete("self").has_value());
  EXPECT_FALSE(ks->Has("self").value());
  auto gone = ks->Delete("self");
  ASSERT_FALSE(gone.has_value());
  EXPECT_FALSE(gone.error().Is(ErrNoSuchKey()));
  EXPECT_NE(gone.error().Text().find("such file or directory"), std::string::npos);
}

TEST(Keystore, NameRules) {
  TempDir dir;
  auto ks = FSKeystore::NewFSKeystore(dir.File("ks")).value();
  struct Case {
    std::string name;
    std::string err;
  };
  const Case cases[] = {
      {"", "key names must be at least one character"},
      {"a/b", "key names may not contain slashes"},
      {"a\\b", "key names may not contain slashes"},
      {"../up", "key names may not contain slashes"},
      {".hidden", "key names may not begin with a period"},
      {"/abs", "key names may not contain slashes"},
      {std::string("x\0y", 3), "key names may not contain NUL characters"},
      {std::string(256, 'k'), "key names may be at most 255 bytes long"},
  };
  for (const auto& tc : cases) {
    auto p = ks->Put(tc.name, NewKey());
    ASSERT_FALSE(p.has_value()) << tc.name;
    EXPECT_EQ(p.error().Text(), tc.err) << tc.name;
    EXPECT_EQ(ks->Get(tc.name).error().Text(), tc.err) << tc.name;
    EXPECT_EQ(ks->Delete(tc.name).error().Text(), tc.err) << tc.name;
  }
  // The longest name the file system takes is a name.
  ASSERT_TRUE(ks->Put(std::string(255, 'k'), NewKey()).has_value());
  ASSERT_TRUE(ks->Delete(std::string(255, 'k')).has_value());
  // Has looks at no file for a name that a NUL would cut short (one named "x" exists), nor for
  // one too long to be a file name.
  ASSERT_TRUE(ks->Put("x", NewKey()).has_value());
  EXPECT_EQ(ks->Has(std::string("x\0y", 3)).error().Text(), "key names may not contain NUL characters");
  EXPECT_EQ(ks->Has(std::string(5000, 'k')).error().Text(), "key names may be at most 255 bytes long");
  ASSERT_TRUE(ks->Delete("x").has_value());
  // Has of an invalid name with no such file: false, no error.
  auto hasBad = ks->Has("a/b");
  ASSERT_TRUE(hasBad.has_value()) << hasBad.error().Text();
  EXPECT_FALSE(*hasBad);
  // ... and with such a file: the rule's message.
  std::ofstream(dir.File("ks/.x")) << "junk";
  auto has = ks->Has(".x");
  ASSERT_FALSE(has.has_value());
  EXPECT_EQ(has.error().Text(), "key names may not begin with a period");
  // A hand-placed invalid file is left out of the list.
  ASSERT_TRUE(ks->Put("good", NewKey()).has_value());
  EXPECT_EQ(ks->List().value(), std::vector<std::string>{"good"});
  EXPECT_TRUE(std::filesystem::exists(dir.path / "ks" / ".x"));
}

// Of many writers of one name exactly one wins, and the stored key is the winner's.
TEST(Keystore, ConcurrentPutsOfOneNameStoreOneKey) {
  TempDir dir;
  auto ks = FSKeystore::NewFSKeystore(dir.File("ks")).value();
  constexpr int kWriters = 8;
  std::vector<PrivKeyPtr> keys;
  for (int i = 0; i < kWriters; ++i) keys.push_back(NewKey());
  std::vector<int> ok(kWriters, 0);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kWriters; ++i) {
      threads.emplace_back([&, i] { ok[i] = ks->Put("race", keys[i]).has_value() ? 1 : 0; });
    }
  }
  ASSERT_EQ(std::count(ok.begin(), ok.end(), 1), 1);
  const int winner = static_cast<int>(std::find(ok.begin(), ok.end(), 1) - ok.begin());
  EXPECT_TRUE(ks->Get("race").value()->Equals(*keys[winner]));
  EXPECT_EQ(ks->List().value(), std::vector<std::string>{"race"});  // no temporary left
}

}  // namespace
}  // namespace ipfs::keystore
