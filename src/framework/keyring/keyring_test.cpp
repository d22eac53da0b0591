#include "framework/keyring/keyring.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

namespace framework::keyring {
namespace {

namespace fs = std::filesystem;

class FileKeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> n{0};
    root_ = fs::temp_directory_path() / ("zuln_keyring_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::shared_ptr<Keyring> OpenAt(const std::string& dir) {
    Config cfg;
    cfg.AllowedBackends = std::vector<BackendType>{FileBackend};
    cfg.ServiceName = "zuln";
    cfg.FileDir = dir;
    auto kr = Open(cfg);
    EXPECT_TRUE(kr.has_value());
    return *kr;
  }

  fs::path root_;
};

unsigned ModeOf(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST_F(FileKeyringTest, StoresSealedItemsInAPrivateFolder) {
  const fs::path dir = root_ / "a" / "keyring-zuln";  // missing parents are made
  auto kr = OpenAt(dir.string());
  Item item{"alice.info", {0, 1, 2, 0xff}, "", "", false, false};
  ASSERT_TRUE(kr->Set(item).has_value());
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(dir / "alice.info"), 0600u);

  std::ifstream in(dir / "alice.info");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(std::count(text.begin(), text.end(), '.'), 4) << text;  // JWE compact form
  EXPECT_EQ(text.find("alice"), std::string::npos);                  // nothing in the clear

  auto got = kr->Get("alice.info");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Key, "alice.info");
  EXPECT_EQ(got->Data, item.Data);

  // A second store over the same folder sees the write; a later write replaces the item.
  auto other = OpenAt(dir.string());
  item.Data = {9};
  ASSERT_TRUE(other->Set(item).has_value());
  EXPECT_EQ(kr->Get("alice.info")->Data, platform::Bytes{9});
  EXPECT_EQ(&kr->WriteLock(), &other->WriteLock());

  // Every folder entry is listed, in byte order; no temporary file is left behind.
  std::ofstream(dir / "keyhash") << "x";
  ASSERT_TRUE(kr->Set(Item{"Bob.info", {1}}).has_value());
  EXPECT_EQ(*kr->Keys(), (std::vector<std::string>{"Bob.info", "alice.info", "keyhash"}));

  EXPECT_TRUE(kr->GetMetadata("alice.info").has_value());
  ASSERT_TRUE(kr->Remove("alice.info").has_value());
  EXPECT_EQ(kr->Get("alice.info").error().Text(), "The specified item could not be found in the keyring");
  EXPECT_TRUE(IsErrKeyNotFound(kr->GetMetadata("alice.info").error()));
  auto again = kr->Remove("alice.info");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "remove " + (dir / "alice.info").string() + ": no such file or directory");
}

TEST_F(FileKeyringTest, RefusesNamesOutsideTheFolder) {
  auto kr = OpenAt((root_ / "k").string());
  const std::string bad[] = {"", ".", "..", "../x", "a/b", "a\\b", "/etc/passwd", std::string("a\0b", 3)};
  for (const auto& name : bad) {
    SCOPED_TRACE(name);
    for (auto r : {kr->Set(Item{name, {1}}), kr->Remove(name)}) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text().rfind("invalid keyring item name ", 0), 0u) << r.error().Text();
    }
    EXPECT_FALSE(kr->Get(name).has_value());
    EXPECT_FALSE(kr->GetMetadata(name).has_value());
  }
  EXPECT_FALSE(fs::exists(root_ / "x"));
  EXPECT_TRUE(kr->Keys()->empty());
}

TEST_F(FileKeyringTest, FolderAndContentFailures) {
  std::ofstream(root_ / "plain") << "x";
  auto onFile = OpenAt((root_ / "plain").string());
  EXPECT_EQ(onFile->Set(Item{"a", {}}).error().Text(), (root_ / "plain").string() + " is a file, not a directory");
  EXPECT_EQ(onFile->Keys().error().Text(), (root_ / "plain").string() + " is a file, not a directory");

  EXPECT_EQ(OpenAt("")->Get("a").error().Text(), "No directory provided for file keyring");

  // A file that is not a sealed item fails to open and stays as it was.
  auto kr = OpenAt(root_.string());
  std::ofstream(root_ / "junk.info") << "not a jwe";
  EXPECT_FALSE(kr->Get("junk.info").has_value());
  EXPECT_EQ(fs::file_size(root_ / "junk.info"), 9u);

  Config cfg;
  cfg.AllowedBackends = std::vector<BackendType>{KWalletBackend};
  EXPECT_EQ(Open(cfg).error().Text(), "Specified keyring backend not available");
  cfg.AllowedBackends = std::vector<BackendType>{};
  EXPECT_EQ(Open(cfg).error().Text(), "Specified keyring backend not available");
}

TEST_F(FileKeyringTest, TildeMeansTheHomeFolder) {
  ASSERT_EQ(::setenv("HOME", root_.c_str(), 1), 0);
  auto kr = OpenAt("~/sub~dir");
  ASSERT_TRUE(kr->Set(Item{"a.info", {1}}).has_value());
  EXPECT_TRUE(fs::exists(root_ / "sub~dir" / "a.info"));
}

TEST(KeyringItem, JsonFormAndReading) {
  Item item{"k<&>", {1, 2, 3}, "", "", false, true};
  EXPECT_EQ(MarshalItem(item),
            R"({"Key":"k\u003c\u0026\u003e","Data":"AQID","Label":"","Description":"","KeychainNotTrustApplication":false,"KeychainNotSynchronizable":true})");
  auto back = UnmarshalItem(MarshalItem(item));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Key, item.Key);
  EXPECT_EQ(back->Data, item.Data);
  EXPECT_TRUE(back->KeychainNotSynchronizable);
  EXPECT_EQ(UnmarshalItem(R"({"key":"x","data":null,"other":1})")->Key, "x");
  for (const char* bad : {"", "[]", R"({"Key":1})", R"({"Data":"***"})", R"({"KeychainNotSynchronizable":"yes"})", "{"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(UnmarshalItem(bad).has_value());
  }
}

}  // namespace
}  // namespace framework::keyring
