// Key records, HD paths, the hardware-wallet key, the base key base and the key base over the
// file keyring, on real folders.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/crypto/secp256k1/secp256k1.h"
#include "framework/crypto/keys/account_manage.h"
#include "framework/crypto/keys/hd/hdpath.h"
#include "framework/crypto/keys/keybase.h"
#include "framework/crypto/keys/keybase_base.h"
#include "framework/crypto/keys/mintkey/mintkey.h"
#include "framework/crypto/ledger_secp256k1.h"
#include "framework/types/address.h"
#include "platform/amino/amino.h"
#include "platform/crypto/bcrypt.h"
#include "platform/encoding/bech32.h"
#include "platform/encoding/hex.h"
#include "platform/testing/hex.h"

namespace framework::crypto::keys {
namespace {

namespace fs = std::filesystem;
using platform::encoding::HexEncode;
using platform::testing::Unhex;

const std::string kZero24 =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon art";
const std::string kZero12 =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

TEST(HdPath, ParamsAndPathErrors) {
  auto p = hd::NewFundraiserParams(0, 118, 0);
  EXPECT_EQ(p.String(), "44'/118'/0'/0/0");
  EXPECT_EQ(p.DerivationPath(), (std::array<uint32_t, 5>{44, 118, 0, 0, 0}));
  p.Change = true;
  EXPECT_EQ(p.String(), "44'/118'/0'/1/0");

  hd::Key32 k{}, c{};
  k[31] = 1;
  struct Case {
    std::string path, error;
  };
  const Case cases[] = {
      {"x", "invalid BIP 32 path: strconv.Atoi: parsing \"x\": invalid syntax"},
      {"44'/x'", "invalid BIP 32 path: strconv.Atoi: parsing \"x\": invalid syntax"},
      {"-1", "invalid BIP 32 path: index negative ot too large"},
      {"4294967296", "invalid BIP 32 path: index negative ot too large"},
      {"44'//0", "invalid BIP 32 path: strconv.Atoi: parsing \"\": invalid syntax"},
      {"44'/", "invalid BIP 32 path: strconv.Atoi: parsing \"\": invalid syntax"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.path);
    auto r = hd::DerivePrivateKeyForPath(k, c, cs.path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), cs.error);
  }
  EXPECT_TRUE(hd::DerivePrivateKeyForPath(k, c, "4294967295").has_value());
}

// The wallet path from the published mnemonics, against an independent BIP-32 computation.
TEST(BaseKeybase, DerivesTheWalletKey) {
  baseKeybase kb;
  struct Case {
    std::string mnemonic, bip39Pass, key;
  };
  const Case cases[] = {
      {kZero24, "", "8088c2ed2149c34f6d6533b774da4e1692eb5cb426fdbaef6898eeda489630b7"},
      {kZero12, "", "c4a48e2fce1481cd3294b4490f6678090ea98d3d0e5cd984558ab0968741b104"},
  };
  for (const auto& c : cases) {
    auto key = kb.CreatePrivKey(c.mnemonic, c.bip39Pass, "44'/118'/0'/0/0", "secp256k1");
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(HexEncode(dynamic_cast<const engine::crypto::secp256k1::PrivKeySecp256k1&>(**key).key), c.key);
  }
  // The twelve-word mnemonic's account at this path has a widely published address: its 20
  // bytes cross-check the whole derivation, and they read as our own address text.
  {
    auto key = kb.CreatePrivKey(kZero12, "", "44'/118'/0'/0/0", "secp256k1");
    ASSERT_TRUE(key.has_value());
    const auto addr = (*key)->PubKey()->Address();
    const platform::Bytes data(addr.begin(), addr.end());
    EXPECT_EQ(HexEncode(data), "28ff5c6d57d8cfd492b6fb42614536ed648e01fd");
    EXPECT_EQ(platform::encoding::Bech32ConvertAndEncode("zuln", data).value(),
              "zuln19rl4cm2hmr8afy4kldpxz3fka4jguq0akd2y42");
  }
  auto other = kb.CreatePrivKey(kZero24, "x", "44'/118'/0'/0/0", "secp256k1");
  EXPECT_NE(HexEncode(dynamic_cast<const engine::crypto::secp256k1::PrivKeySecp256k1&>(**other).key),
            cases[0].key);
  // An empty path gives the master key.
  EXPECT_TRUE(kb.CreatePrivKey(kZero24, "", "", "secp256k1").has_value());

  auto badSum = kb.CreatePrivKey(kZero24.substr(0, kZero24.size() - 3) + "abandon", "", "44'/118'/0'/0/0", "secp256k1");
  EXPECT_EQ(badSum.error().Text(), "Checksum incorrect");
  EXPECT_EQ(kb.CreatePrivKey(kZero24, "", "44'/118'/0'/0/0", "ed25519").error().Text(), "unsupported signing algo");
  EXPECT_EQ(StdPrivKeyGen(platform::Bytes(3, 1), "ed25519").error().Text(), "unsupported signing algo");
}

TEST(LedgerKey, NoDeviceSupport) {
  InitCodec();
  const std::string want = "ledger nano S: support for ledger devices is not available in this executable";
  auto p = hd::NewFundraiserParams(0, 118, 0);
  EXPECT_EQ(NewPrivKeyLedgerSecp256k1(p, "zuln").error().Text(), want);
  EXPECT_EQ(NewPrivKeyLedgerSecp256k1Unsafe(p).error().Text(), want);

  std::array<uint8_t, 32> seed{};
  seed.fill(3);
  auto pub = engine::crypto::secp256k1::PrivKeySecp256k1(seed).PubKey();
  PrivKeyLedgerSecp256k1 a, b;
  a.CachedPubKey = b.CachedPubKey = pub;
  b.Path = p;
  EXPECT_TRUE(a.Equals(b));  // paths are not compared
  EXPECT_EQ(a.Sign(platform::AsBytes("m")).error().Text(), want);
  EXPECT_EQ(a.ValidateKey().error().Text(), want);
  EXPECT_FALSE(a.Bytes().empty());

  // DER with a high S: R first, then n - S, each 32 bytes.
  const auto der = Unhex(
      "3045"
      "0220" "00000000000000000000000000000000000000000000000000000000000000ff"
      "0221" "00fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140");
  auto ber = ConvertDERtoBER(Unhex("3044"
                                   "0220" "01000000000000000000000000000000000000000000000000000000000000ff"
                                   "0220" "7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0"));
  ASSERT_TRUE(ber.has_value());
  EXPECT_EQ(HexEncode(*ber), "01000000000000000000000000000000000000000000000000000000000000ff"
                             "7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0");
  auto low = ConvertDERtoBER(Unhex("3025" "0201" "7f" "0220" "7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a1"));
  ASSERT_TRUE(low.has_value());
  EXPECT_EQ(HexEncode(*low), "000000000000000000000000000000000000000000000000000000000000007f"
                             "7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0");
  EXPECT_FALSE(ConvertDERtoBER(Unhex("3000")).has_value());
  (void)der;
}

class KeybaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitCodec();
    static std::atomic<int> n{0};
    root_ = fs::temp_directory_path() / ("zuln_keybase_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    fs::remove_all(root_);
    fs::create_directories(root_);
    auto kb = NewKeyring("zuln", "file", root_.string(), in_);
    ASSERT_TRUE(kb.has_value());
    kb_ = *kb;
    dir_ = root_ / "keyring-zuln";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::istringstream in_;
  fs::path root_, dir_;
  KeybasePtr kb_;
};

TEST_F(KeybaseTest, BackendsByName) {
  EXPECT_EQ(NewKeyring("zuln", "bogus", root_.string(), in_).error().Text(), "unknown keyring backend bogus");
  EXPECT_EQ(NewKeyring("zuln", "kwallet", root_.string(), in_).error().Text(), "Specified keyring backend not available");
  EXPECT_EQ(NewKeyring("zuln", "pass", root_.string(), in_).error().Text(), "Specified keyring backend not available");
  for (const char* b : {"os", "file", "api", "test"}) EXPECT_TRUE(NewKeyring("zuln", b, root_.string(), in_).has_value()) << b;
  EXPECT_EQ(kb_->Get("nobody").error().Text(), "The specified item could not be found in the keyring");
  EXPECT_FALSE(HasKey(*kb_, "nobody"));
}

TEST_F(KeybaseTest, LocalKeyLifeCycle) {
  auto info = kb_->CreateAccount("alice", kZero12, "", "pass-1", "44'/118'/0'/0/0", "secp256k1");
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ((*info)->GetType(), KeyType::Local);
  EXPECT_EQ((*info)->GetPath().error().Text(), "BIP44 Paths are not available for this type");
  auto addr = (*info)->GetAddress();
  const std::string bech = types::AccAddress(platform::Bytes(addr.begin(), addr.end())).String();

  // Two items: the record (0600) and the address entry naming it.
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "alice.info").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ((*kb_->GetByAddress(addr))->GetName(), "alice");
  auto rawAddr = keyring::Open(keyring::Config{.AllowedBackends = std::vector<std::string>{"file"}, .FileDir = dir_.string()});
  EXPECT_EQ(platform::ToString((*rawAddr)->Get(bech + ".address")->Data), "alice.info");
  // The record: length prefix, then the registered prefix of "crypto/keys/localInfo".
  auto rawInfo = (*rawAddr)->Get("alice.info")->Data;
  auto again = UnmarshalInfo(rawInfo);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(MarshalInfo(*again), rawInfo);

  auto wrong = kb_->Sign("alice", "pass-2", platform::AsBytes("msg"));
  EXPECT_EQ(wrong.error().Text(), "invalid account password");
  auto sig = kb_->Sign("alice", "pass-1", platform::AsBytes("msg"));
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(sig->second->VerifyBytes(platform::AsBytes("msg"), sig->first));
  EXPECT_TRUE(sig->second->Equals(*(*info)->GetPubKey()));

  // Update with a wrong old passphrase never asks for the new one.
  bool asked = false;
  auto upd = kb_->Update("alice", "nope", [&]() -> platform::Result<std::string> {
    asked = true;
    return std::string("pass-3");
  });
  EXPECT_FALSE(upd.has_value());
  EXPECT_FALSE(asked);
  ASSERT_TRUE(kb_->Update("alice", "pass-1", [] { return platform::Result<std::string>("pass-3"); }).has_value());
  EXPECT_TRUE(kb_->ExportPrivateKeyObject("alice", "pass-3").has_value());

  // Private-key export and import under another name.
  auto armour = kb_->ExportPrivKey("alice", "pass-3", "exp");
  ASSERT_TRUE(armour.has_value());
  EXPECT_EQ(kb_->ImportPrivKey("alice", *armour, "exp").error().Text(), "cannot overwrite key: alice");
  EXPECT_EQ(kb_->ImportPrivKey("bob", *armour, "bad").error().Text(), "failed to decrypt private key: invalid account password");
  ASSERT_TRUE(kb_->ImportPrivKey("bob", *armour, "exp").has_value());
  EXPECT_TRUE((*kb_->Get("bob"))->GetPubKey()->Equals(*(*info)->GetPubKey()));

  // Delete removes both items.
  ASSERT_TRUE(kb_->Delete("bob", "", false).has_value());
  EXPECT_FALSE(fs::exists(dir_ / "bob.info"));
  EXPECT_FALSE(fs::exists(dir_ / (bech + ".address")));  // shared address: bob's write replaced alice's
}

TEST_F(KeybaseTest, RecordExportImportAndOtherKinds) {
  std::array<uint8_t, 32> seed{};
  seed.fill(9);
  auto pub = engine::crypto::secp256k1::PrivKeySecp256k1(seed).PubKey();
  ASSERT_TRUE(kb_->CreateOffline("carol", pub, "secp256k1").has_value());

  // A record exported whole keeps its name when imported under another.
  auto exported = kb_->Export("carol");
  ASSERT_TRUE(exported.has_value());
  EXPECT_EQ(kb_->Import("carol", *exported).error().Text(), "cannot overwrite data for name: carol");
  ASSERT_TRUE(kb_->Import("dave", *exported).has_value());
  EXPECT_EQ((*kb_->Get("dave"))->GetName(), "carol");

  // A record without a public key may be replaced.
  ASSERT_TRUE(kb_->CreateOffline("empty", nullptr, "secp256k1").has_value());
  EXPECT_TRUE(kb_->Import("empty", *exported).has_value());

  auto pubArmour = kb_->ExportPubKey("carol");
  ASSERT_TRUE(pubArmour.has_value());
  ASSERT_TRUE(kb_->ImportPubKey("erin", *pubArmour).has_value());
  EXPECT_EQ((*kb_->Get("erin"))->GetType(), KeyType::Offline);

  EXPECT_EQ(kb_->ExportPrivateKeyObject("carol", "").error().Text(), "only works on local private keys");
  EXPECT_EQ(kb_->Update("carol", "", [] { return platform::Result<std::string>("x"); }).error().Text(),
            "locally stored key required; received: keys.offlineInfo");

  // Signing with an offline key asks the operator.
  std::ostringstream err;
  std::istringstream typed("garbage\n");
  auto info = kb_->Get("carol");
  auto decoded = DecodeSignature(**info, platform::AsBytes("hello"), typed, err);
  EXPECT_EQ(decoded.error().Text().rfind("failed to decode signature: ", 0), 0u);
  EXPECT_EQ(err.str(), "Message to sign:\n\nhello\n\nEnter Amino-encoded signature:\n");

  // An empty encryption passphrase stores only the public key.
  auto off = kb_->CreateAccount("frank", kZero12, "", "", "44'/118'/0'/0/0", "secp256k1");
  EXPECT_EQ((*off)->GetType(), KeyType::Offline);

  // Listing skips other files, but a non-record ending in "info" fails.
  std::ofstream(dir_ / "keyhash") << "x";
  auto all = kb_->List();
  ASSERT_TRUE(all.has_value());
  std::vector<std::string> names;
  for (const auto& i : *all) names.push_back(i->GetName());
  EXPECT_EQ(names, (std::vector<std::string>{"carol", "carol", "carol", "erin", "frank"}));
  std::ofstream(dir_ / "zinfo") << "x";
  EXPECT_FALSE(kb_->List().has_value());

  EXPECT_EQ(kb_->CreateLedger("g", "secp256k1", "zuln", 0, 0).error().Text(),
            "ledger nano S: support for ledger devices is not available in this executable");
  EXPECT_EQ(kb_->CreateLedger("g", "ed25519", "zuln", 0, 0).error().Text(), "unsupported signing algo");
  auto badLang = kb_->CreateMnemonic("h", Language::Japanese, "pw", "secp256k1");
  EXPECT_EQ(badLang.error().Text(), "unsupported language: only english is supported");
  EXPECT_FALSE(fs::exists(dir_ / "h.info"));
}

TEST_F(KeybaseTest, MnemonicCreationAndOutput) {
  auto made = kb_->CreateMnemonic("m", Language::English, "pw-123", "secp256k1");
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(std::count(made->second.begin(), made->second.end(), ' '), 23);
  auto out = Bech32KeyOutput(*made->first);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->Type, "local");
  EXPECT_EQ(out->Address.rfind("zuln1", 0), 0u);
  EXPECT_EQ(out->PubKey.rfind("zulnpub1", 0), 0u);
  platform::amino::Codec cdc;
  auto json = cdc.MarshalJSON(*out);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(json->find("mnemonic"), std::string::npos);
  EXPECT_EQ(json->find("threshold"), std::string::npos);
  EXPECT_EQ(json->find("pubkeys"), std::string::npos);
}

TEST_F(KeybaseTest, WalletAccountsAreNotKeyRecords) {
  auto am = NewAccountManage("zuln", root_.string());
  ASSERT_TRUE(am.has_value());
  ASSERT_TRUE((*am)->CreateAccount("w", kZero12, "pw").has_value());
  auto got = kb_->Get("w");
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(got.error().Text().empty());  // the decoder's error
  auto addr = (*(*am)->GetAccount("w"))->GetAddress();
  EXPECT_TRUE(keyring::IsErrKeyNotFound(kb_->GetByAddress(addr).error()));
}

// The interactive prompt over a folder: the first passphrase is asked twice and its hash kept in
// "keyhash"; later ones are checked against it; three failed attempts end the prompt; a hash
// that cannot be stored is an error, not another attempt.
TEST_F(KeybaseTest, InteractivePromptKeepsAHashFile) {
  if (::isatty(STDIN_FILENO)) GTEST_SKIP() << "standard input is a terminal";
  struct Case {
    std::string what;
    std::string existingHashOf;  // empty: no hash file yet
    std::string input;
    std::string want, wantError;
  };
  const Case cases[] = {
      {"first passphrase entered twice", "", "longenough1\nlongenough1\n", "longenough1", ""},
      {"a mismatch is asked again", "", "longenough1\nlongenough2\nlongenough3\nlongenough3\n", "longenough3", ""},
      {"a short passphrase is an attempt", "", "short\nlongenough1\nlongenough1\n", "longenough1", ""},
      {"three mismatches", "", "aaaaaaaa1\nbbbbbbbb1\naaaaaaaa1\nbbbbbbbb1\naaaaaaaa1\nbbbbbbbb1\n", "",
       "too many failed passphrase attempts"},
      {"the stored hash is checked", "longenough1", "wrongpass1\nlongenough1\n", "longenough1", ""},
      {"three wrong passphrases", "longenough1", "wrongpass1\nwrongpass2\nwrongpass3\nlongenough1\n", "",
       "too many failed passphrase attempts"},
      {"end of input", "", "", "", "too many failed passphrase attempts"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = root_ / ("prompt" + std::to_string(n++));
    fs::create_directories(dir);
    if (!c.existingHashOf.empty()) {
      std::istringstream first(c.existingHashOf + "\n" + c.existingHashOf + "\n");
      ASSERT_TRUE(NewRealPrompt(dir.string(), first)("").has_value());
    }
    std::istringstream in(c.input);
    auto got = NewRealPrompt(dir.string(), in)("Enter keyring passphrase:");
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.wantError);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    struct stat st{};
    ASSERT_EQ(::stat((dir / "keyhash").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0555u);
    std::ifstream h(dir / "keyhash");
    std::string hash((std::istreambuf_iterator<char>(h)), std::istreambuf_iterator<char>());
    EXPECT_EQ(hash.rfind("$2a$10$", 0), 0u);
    EXPECT_TRUE(platform::crypto::bcrypt::CompareHashAndPassword(hash, platform::AsBytes(c.want)).has_value());
  }
  // A folder where the hash cannot be written: the write's error comes back at once.
  std::istringstream in("longenough1\nlongenough1\nlongenough1\nlongenough1\nlongenough1\nlongenough1\n");
  auto got = NewRealPrompt((root_ / "missing").string(), in)("");
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Text().find("keyhash"), std::string::npos) << got.error().Text();
}

TEST_F(KeybaseTest, RequestPassphraseKeepsAHashFile) {
  std::istringstream first("  secret  \n");
  auto fn = NewAPIPassphrase(root_.string(), first);
  EXPECT_EQ(*fn("ignored"), "secret");
  struct stat st{};
  ASSERT_EQ(::stat((root_ / "keyhash").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0555u);
  std::ifstream h(root_ / "keyhash");
  std::string hash((std::istreambuf_iterator<char>(h)), std::istreambuf_iterator<char>());
  EXPECT_EQ(hash.size(), 60u);
  EXPECT_EQ(hash.rfind("$2a$10$", 0), 0u);

  std::istringstream right("secret"), wrong("other"), empty("");
  EXPECT_EQ(*NewAPIPassphrase(root_.string(), right)(""), "secret");
  EXPECT_EQ(NewAPIPassphrase(root_.string(), wrong)("").error().Text(), "incorrect passphrase");
  EXPECT_EQ(NewAPIPassphrase(root_.string(), empty)("").error().Text(), "EOF");
  // Only the first 1024 bytes are read.
  fs::remove(root_ / "sub" / "keyhash");
  fs::create_directories(root_ / "sub");
  std::istringstream longPass(std::string(1024, 'a') + "tail");
  EXPECT_EQ(NewAPIPassphrase((root_ / "sub").string(), longPass)("")->size(), 1024u);
}

}  // namespace
}  // namespace framework::crypto::keys
