#include "framework/crypto/keys/account_manage.h"

#include <iostream>

#include "framework/crypto/keys/mintkey/mintkey.h"
#include "framework/types/coin.h"
#include "framework/types/config.h"
#include "platform/amino/amino.h"

namespace framework::crypto::keys {

using platform::Err;
using platform::Result;
namespace concurrency = platform::concurrency;

namespace {

constexpr const char* kAccountExists = "account only exist";
constexpr const char* kAccountMissing = "account key not exist";
constexpr const char* kBadPassword = "password verification failed";
constexpr const char* kBadArmour = "failed to decrypt private key";

std::string TrimName(const std::string& s) { return std::string(types::TrimSpace(s)); }

Result<engine::crypto::PrivKeyPtr> Decrypt(const Account& a, const std::string& password) {
  auto key = mintkey::DecryptPrivKey(a.Salt, a.PrivKey, password);
  if (!key) return Err(kBadPassword);
  return key;
}

}  // namespace

Result<platform::Bytes> Account::Sign(platform::ByteView msg, const std::string& password) const {
  auto key = Decrypt(*this, password);
  if (!key) return std::unexpected(key.error());
  return (*key)->Sign(msg);
}

bool Account::ValidatePassword(const std::string& password) const {
  return mintkey::DecryptPrivKey(Salt, PrivKey, password).has_value();
}

Result<std::unique_ptr<AccountManage>> NewAccountManage(const std::string& serviceName, const std::string& rootDir) {
  keyring::Config cfg;
  cfg.AllowedBackends = std::vector<keyring::BackendType>{keyring::FileBackend};
  cfg.ServiceName = serviceName;
  cfg.FileDir = rootDir + "/keyring-" + serviceName;
  auto db = keyring::Open(cfg);
  if (!db) return std::unexpected(db.error());
  return std::make_unique<AccountManage>(*db, std::move(cfg));
}

AccountPtr AccountManage::Seal(const std::string& name, const engine::crypto::PrivKey& key,
                               const std::string& password) const {
  auto sealed = mintkey::EncryptPrivKey(key, password);
  auto a = std::make_shared<Account>();
  a->Name = name;
  a->PubKey = key.PubKey();
  a->PrivKey = std::move(sealed.ciphertext);
  a->Salt = std::move(sealed.salt);
  a->Algo = Secp256k1;
  return a;
}

Result<void> AccountManage::Store(const Account& account) {
  auto bz = CryptoCdc().MarshalBinaryLengthPrefixed(account);
  if (!bz) return std::unexpected(bz.error());
  return db_->Set(keyring::Item{account.Name + ".info", std::move(*bz)});
}

Result<AccountPtr> AccountManage::GetAccount(const std::string& rawName) {
  const std::string name = TrimName(rawName);
  auto item = db_->Get(name + ".info");
  if (!item || item->Data.empty()) return Err(kAccountMissing);
  auto a = std::make_shared<Account>();
  if (auto r = CryptoCdc().UnmarshalBinaryLengthPrefixed(item->Data, *a); !r) return std::unexpected(r.error());
  return AccountPtr(std::move(a));
}

Result<AccountPtr> AccountManage::CreateFromKey(const std::string& name, const engine::crypto::PrivKey& key,
                                                const std::string& password) {
  AccountPtr account = Seal(name, key, password);  // the bcrypt work, outside the lock
  concurrency::ScopedLock l(db_->WriteLock());
  if (GetAccount(name)) return Err(kAccountExists);
  if (auto w = Store(*account); !w) return std::unexpected(w.error());
  return account;
}

Result<AccountPtr> AccountManage::CreateAccount(const std::string& rawName, const std::string& mnemonic,
                                                const std::string& password) {
  const std::string name = TrimName(rawName);
  if (GetAccount(name)) return Err(kAccountExists);
  auto key = base_.CreatePrivKey(mnemonic, "", types::GetConfig().GetFullFundraiserPath(), Secp256k1);
  if (!key) return std::unexpected(key.error());
  return CreateFromKey(name, **key, password);
}

Result<std::vector<InfoPtr>> AccountManage::List() {
  auto names = db_->Keys();
  if (!names) return std::unexpected(names.error());
  std::string line = "[";
  for (size_t i = 0; i < names->size(); ++i) line += (i ? " " : "") + (*names)[i];
  std::cout << line << "]" << std::endl;
  std::sort(names->begin(), names->end());
  std::vector<InfoPtr> out;
  for (const auto& n : *names) {
    if (n.size() < 4 || n.compare(n.size() - 4, 4, "info") != 0) continue;
    std::string accountName = n;
    for (size_t pos; (pos = accountName.find(".info")) != std::string::npos;) accountName.erase(pos, 5);
    auto a = GetAccount(accountName);
    if (!a) return std::unexpected(a.error());
    out.push_back(*a);
  }
  return out;
}

Result<std::string> AccountManage::ExportAccountPrivkey(const std::string& name, const std::string& password,
                                                        const std::string& exportPassphrase) {
  auto a = GetAccount(name);
  if (!a) return std::unexpected(a.error());
  auto key = Decrypt(**a, password);
  if (!key) return std::unexpected(key.error());
  return mintkey::EncryptArmorPrivKey(**key, exportPassphrase, Secp256k1);
}

Result<AccountPtr> AccountManage::ImportAccountPrivkey(const std::string& rawName, const std::string& armor,
                                                       const std::string& armorPassphrase,
                                                       const std::string& newPassword) {
  const std::string name = TrimName(rawName);
  if (GetAccount(name)) return Err(kAccountExists);
  auto un = mintkey::UnarmorDecryptPrivKey(armor, armorPassphrase);
  if (!un.key) return Err(kBadArmour);
  return CreateFromKey(name, **un.key, newPassword);
}

Result<void> AccountManage::UpdateAccountPassword(const std::string& rawName, const std::string& oldPassword,
                                                  const std::string& newPassword) {
  const std::string name = TrimName(rawName);
  concurrency::ScopedLock l(db_->WriteLock());
  auto a = GetAccount(name);
  if (!a) return std::unexpected(a.error());
  auto key = Decrypt(**a, oldPassword);
  if (!key) return std::unexpected(key.error());
  return Store(*Seal(name, **key, newPassword));
}

Result<void> AccountManage::DeleteAccount(const std::string& rawName, const std::string& password) {
  const std::string name = TrimName(rawName);
  concurrency::ScopedLock l(db_->WriteLock());
  auto a = GetAccount(name);
  if (!a) return std::unexpected(a.error());
  if (!(*a)->ValidatePassword(password)) return Err(kBadPassword);
  return db_->Remove(name + ".info");
}

}  // namespace framework::crypto::keys
