// The wallet account manager: the user's wallet accounts, each a name, a secp256k1 public key
// and the private key encrypted under the account's own password (bcrypt cost 12), kept as
// items "<name>.info" of the file keyring in the folder "keyring-<service>" under the home
// folder. Its error texts are matched by the client, so they stay exactly as they are:
// "account only exist", "account key not exist", "password verification failed",
// "failed to decrypt private key".
//
// A manager caches nothing; managers over one folder see each other's writes. Creation and
// import hold the folder lock (shared with the key base) only around their final check and
// write, after the bcrypt work, so concurrent creations of one name give one account and
// "account only exist" for the others. Password changes and deletions hold it throughout.
// Any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/crypto/keys/keybase_base.h"
#include "framework/crypto/keys/types.h"
#include "framework/keyring/keyring.h"
#include "platform/amino/fields.h"
#include "platform/error.h"

namespace framework::crypto::keys {

// The stored record of one wallet (not registered with the codec: no prefix bytes).
class Account final : public Info {
 public:
  std::string Name;
  engine::crypto::PubKeyPtr PubKey;
  platform::Bytes PrivKey;  // nonce and secret box of the key's Amino bytes
  platform::Bytes Salt;     // the bcrypt salt of that encryption
  std::string Algo;

  std::string GetAlgo() const override { return Secp256k1; }
  std::string GetName() const override { return Name; }
  engine::crypto::PubKeyPtr GetPubKey() const override { return PubKey; }
  KeyType GetType() const override { return KeyType::Local; }
  std::string TypeName() const override { return "keys.Account"; }

  // Decrypts with the password ("password verification failed" when it does not) and signs.
  platform::Result<platform::Bytes> Sign(platform::ByteView msg, const std::string& password) const;
  bool ValidatePassword(const std::string& password) const;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("keys.Account", a::Field(1, "name", &Account::Name), a::Field(2, "pubkey", &Account::PubKey),
                     a::Field(3, "privkey", &Account::PrivKey), a::Field(4, "salt", &Account::Salt),
                     a::Field(5, "algo", &Account::Algo));
  }
};
using AccountPtr = std::shared_ptr<const Account>;

class AccountManage {
 public:
  AccountManage(std::shared_ptr<keyring::Keyring> db, keyring::Config cfg) : db_(std::move(db)), cfg_(std::move(cfg)) {}

  platform::Result<AccountPtr> CreateAccount(const std::string& name, const std::string& mnemonic,
                                             const std::string& password);
  platform::Result<AccountPtr> GetAccount(const std::string& name);
  // Also writes the store's item names on one line to standard output.
  platform::Result<std::vector<InfoPtr>> List();
  platform::Result<std::string> ExportAccountPrivkey(const std::string& name, const std::string& password,
                                                     const std::string& exportPassphrase);
  platform::Result<AccountPtr> ImportAccountPrivkey(const std::string& name, const std::string& armor,
                                                    const std::string& armorPassphrase, const std::string& newPassword);
  platform::Result<void> UpdateAccountPassword(const std::string& name, const std::string& oldPassword,
                                               const std::string& newPassword);
  platform::Result<void> DeleteAccount(const std::string& name, const std::string& password);

 private:
  AccountPtr Seal(const std::string& name, const engine::crypto::PrivKey& key, const std::string& password) const;
  platform::Result<void> Store(const Account& account);
  platform::Result<AccountPtr> CreateFromKey(const std::string& name, const engine::crypto::PrivKey& key,
                                             const std::string& password);

  baseKeybase base_;
  std::shared_ptr<keyring::Keyring> db_;
  keyring::Config cfg_;
};

// Opens the file keyring in "<rootDir>/keyring-<serviceName>".
platform::Result<std::unique_ptr<AccountManage>> NewAccountManage(const std::string& serviceName,
                                                                  const std::string& rootDir);

}  // namespace framework::crypto::keys
