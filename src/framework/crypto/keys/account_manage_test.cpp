// The wallet account manager on a real key folder: its record bytes, texts and the one-wallet
// guarantee under concurrent creation.
#include "framework/crypto/keys/account_manage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/amino/amino.h"
#include "platform/encoding/hex.h"

namespace framework::crypto::keys {
namespace {

namespace fs = std::filesystem;

const std::string kMnemonic =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

class AccountManageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitCodec();
    static std::atomic<int> n{0};
    root_ = fs::temp_directory_path() / ("zuln_wallets_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    fs::remove_all(root_);
    fs::create_directories(root_);
    dir_ = root_ / "keyring-zuln";
    am_ = Open();
  }
  void TearDown() override { fs::remove_all(root_); }

  std::unique_ptr<AccountManage> Open() {
    auto am = NewAccountManage("zuln", root_.string());
    EXPECT_TRUE(am.has_value());
    return std::move(*am);
  }

  fs::path root_, dir_;
  std::unique_ptr<AccountManage> am_;
};

TEST_F(AccountManageTest, StoredRecordIsExact) {
  auto a = am_->CreateAccount("alice", kMnemonic, "pw");
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "alice.info").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);  // no address item

  keyring::Config cfg;
  cfg.AllowedBackends = std::vector<std::string>{"file"};
  cfg.FileDir = dir_.string();
  auto raw = (*keyring::Open(cfg))->Get("alice.info");
  ASSERT_TRUE(raw.has_value());
  const platform::Bytes& bz = raw->Data;
  // length (2-byte varint) | 0a 05 "alice" | 12 26 <prefix of the secp256k1 key> 21 <33> | 1a 4d <77> | 22 10 <16> | 2a 09 "secp256k1"
  ASSERT_EQ(bz.size(), 2u + 7 + 40 + 79 + 18 + 11);
  EXPECT_EQ(platform::encoding::HexEncode(platform::ByteView(bz).first(2)), "9b01");  // 155
  EXPECT_EQ(platform::encoding::HexEncode(platform::ByteView(bz).subspan(2, 7)), "0a05616c696365");
  EXPECT_EQ(platform::encoding::HexEncode(platform::ByteView(bz).subspan(9, 7)), "1226b409e7d221");
  EXPECT_EQ(platform::encoding::HexEncode(platform::ByteView(bz).subspan(49, 2)), "1a4d");
  EXPECT_EQ(platform::encoding::HexEncode(platform::ByteView(bz).subspan(128, 2)), "2210");
  EXPECT_EQ(platform::ToString(platform::ByteView(bz).subspan(146, 11)), "\x2a\x09secp256k1");

  auto got = am_->GetAccount("alice");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)->Salt.size(), 16u);
  EXPECT_EQ((*got)->PrivKey.size(), 77u);
  EXPECT_TRUE((*got)->GetPubKey()->Equals(*(*a)->GetPubKey()));
  EXPECT_EQ((*got)->GetPath().error().Text(), "BIP44 Paths are not available for this type");
  auto out = Bech32KeyOutput(**got);
  EXPECT_EQ(out->Type, "local");
}

TEST_F(AccountManageTest, TextsTheClientTranslates) {
  ASSERT_TRUE(am_->CreateAccount("alice", kMnemonic, "").has_value());
  struct Case {
    std::string what;
    platform::Result<void> r;
    std::string error;
  };
  auto drop = [](auto r) -> platform::Result<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const Case cases[] = {
      {"same name with blanks", drop(am_->CreateAccount(" alice ", kMnemonic, "x")), "account only exist"},
      {"missing account", drop(am_->GetAccount("bob")), "account key not exist"},
      {"bad mnemonic", drop(am_->CreateAccount("bob", kMnemonic + " about", "x")), "Invalid mnemonic"},
      {"wrong password sign", drop((*am_->GetAccount("alice"))->Sign(platform::AsBytes("m"), "x")),
       "password verification failed"},
      {"wrong password export", drop(am_->ExportAccountPrivkey("alice", "x", "e")), "password verification failed"},
      {"wrong password update", am_->UpdateAccountPassword("alice", "x", "y"), "password verification failed"},
      {"wrong password delete", am_->DeleteAccount("alice", "x"), "password verification failed"},
      {"bad armour", drop(am_->ImportAccountPrivkey("carol", "junk", "e", "p")), "failed to decrypt private key"},
      {"import over existing", drop(am_->ImportAccountPrivkey("alice", "junk", "e", "p")), "account only exist"},
      {"delete missing", am_->DeleteAccount("nobody", ""), "account key not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.r.has_value());
    EXPECT_EQ(c.r.error().Text(), c.error);
  }
  // The empty password works, and the account survived the failed delete.
  auto sig = (*am_->GetAccount("alice"))->Sign(platform::AsBytes("m"), "");
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE((*am_->GetAccount("alice"))->GetPubKey()->VerifyBytes(platform::AsBytes("m"), *sig));
  EXPECT_EQ((*am_->GetAccount(" alice"))->Name, "alice");
}

TEST_F(AccountManageTest, ExportImportUpdateDelete) {
  auto alice = am_->CreateAccount("alice", kMnemonic, "old");
  ASSERT_TRUE(alice.has_value());
  auto armour = am_->ExportAccountPrivkey("alice", "old", "exp");
  ASSERT_TRUE(armour.has_value());
  auto bob = am_->ImportAccountPrivkey("bob", *armour, "exp", "bobpw");
  ASSERT_TRUE(bob.has_value());
  EXPECT_EQ((*bob)->GetAddress(), (*alice)->GetAddress());

  ASSERT_TRUE(am_->UpdateAccountPassword("alice", "old", "new").has_value());
  auto updated = am_->GetAccount("alice");
  EXPECT_NE((*updated)->Salt, (*alice)->Salt);
  EXPECT_NE((*updated)->PrivKey, (*alice)->PrivKey);
  EXPECT_FALSE((*updated)->ValidatePassword("old"));
  EXPECT_TRUE((*updated)->Sign(platform::AsBytes("m"), "new").has_value());

  ASSERT_TRUE(am_->DeleteAccount("bob", "bobpw").has_value());
  EXPECT_FALSE(fs::exists(dir_ / "bob.info"));

  auto listed = am_->List();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]->GetName(), "alice");
  std::ofstream(dir_ / "xinfo") << "x";
  EXPECT_EQ(am_->List().error().Text(), "account key not exist");
}

TEST_F(AccountManageTest, NamesThatAreNotFileNamesAreRefused) {
  for (const std::string& name : std::vector<std::string>{"a/b", "../evil", "a\\b", std::string("a\0b", 3)}) {
    SCOPED_TRACE(name);
    auto r = am_->CreateAccount(name, kMnemonic, "pw");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text().rfind("invalid keyring item name ", 0), 0u) << r.error().Text();
  }
  EXPECT_FALSE(fs::exists(root_ / "evil.info"));
  EXPECT_TRUE(!fs::exists(dir_) || fs::is_empty(dir_));
}

// Many requests create the same wallet at once (each with its own manager, as the REST server
// opens one per request): one wins, every other one is told the name exists, and the stored
// file is whole.
TEST_F(AccountManageTest, ConcurrentCreatesGiveOneWallet) {
  constexpr int kThreads = 12;
  std::atomic<int> created{0}, exists{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto am = NewAccountManage("zuln", root_.string());
      if (!am) {
        ++other;
        return;
      }
      // Half the threads write a different password, so a torn or mixed record would show.
      auto r = (*am)->CreateAccount("shared", kMnemonic, i % 2 ? "odd" : "even");
      if (r) {
        ++created;
      } else if (r.error().Text() == "account only exist") {
        ++exists;
      } else {
        ++other;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(exists.load(), kThreads - 1);
  EXPECT_EQ(other.load(), 0);
  auto a = am_->GetAccount("shared");
  ASSERT_TRUE(a.has_value());
  EXPECT_NE((*a)->ValidatePassword("odd"), (*a)->ValidatePassword("even"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);  // no temporary files
}

}  // namespace
}  // namespace framework::crypto::keys
