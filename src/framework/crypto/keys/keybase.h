// The key base: named keys (public key, address, algorithm and, for keys made or imported
// here, the passphrase-encrypted private key) kept in a keyring store, two items per key:
// "<name>.info" holds the record and "<bech32 address>.address" the record's item name.
//
// Every operation reads and writes the store afresh, so several key bases over one folder see
// each other's changes. Check-then-write operations (imports, creations, updates, deletions)
// hold the store's folder lock around the check and the writes; the bcrypt work of encrypting
// a key is done before the lock is taken. Any thread.
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "engine/crypto/crypto.h"
#include "framework/crypto/keys/keybase_base.h"
#include "framework/crypto/keys/types.h"
#include "framework/keyring/keyring.h"
#include "platform/error.h"

namespace framework::crypto::keys {

inline constexpr const char* BackendOS = "os";
inline constexpr const char* BackendFile = "file";
inline constexpr const char* BackendAPI = "api";
inline constexpr const char* BackendTest = "test";
inline constexpr const char* BackendPass = "pass";
inline constexpr const char* BackendKWallet = "kwallet";

inline constexpr int maxPassphraseEntryAttempts = 3;
// The bcrypt cost of the keyring passphrase's hash file "keyhash".
inline constexpr int KeyhashBcryptCost = 10;
// The passphrase of the "test" backend: a setting, "vurk" unless changed.
void SetTestBackendPassphrase(std::string passphrase);
std::string TestBackendPassphrase();

class Keybase {
 public:
  virtual ~Keybase() = default;
  virtual void CloseDB() {}
  virtual platform::Result<InfoPtr> CreateAccount(const std::string& name, const std::string& mnemonic,
                                                  const std::string& bip39Passphrase, const std::string& encryptPassphrase,
                                                  const std::string& hdPath, const std::string& algo) = 0;
  virtual platform::Result<InfoPtr> CreateLedger(const std::string& name, const std::string& algo, const std::string& hrp,
                                                 uint32_t account, uint32_t index) = 0;
  virtual platform::Result<std::pair<InfoPtr, std::string>> CreateMnemonic(const std::string& name, Language language,
                                                                           const std::string& passphrase,
                                                                           const std::string& algo) = 0;
  virtual platform::Result<InfoPtr> CreateMulti(const std::string& name, const engine::crypto::PubKeyPtr& pub) = 0;
  virtual platform::Result<InfoPtr> CreateOffline(const std::string& name, const engine::crypto::PubKeyPtr& pub,
                                                  const std::string& algo) = 0;
  virtual platform::Result<void> Delete(const std::string& name, const std::string& passphrase, bool skipPass) = 0;
  virtual platform::Result<std::string> Export(const std::string& name) = 0;
  virtual platform::Result<std::string> ExportPrivKey(const std::string& name, const std::string& decryptPassphrase,
                                                      const std::string& encryptPassphrase) = 0;
  virtual platform::Result<engine::crypto::PrivKeyPtr> ExportPrivateKeyObject(const std::string& name,
                                                                              const std::string& passphrase) = 0;
  virtual platform::Result<std::string> ExportPubKey(const std::string& name) = 0;
  virtual platform::Result<InfoPtr> Get(const std::string& name) = 0;
  virtual platform::Result<InfoPtr> GetByAddress(platform::ByteView address) = 0;
  virtual platform::Result<void> Import(const std::string& name, const std::string& armor) = 0;
  virtual platform::Result<void> ImportPrivKey(const std::string& name, const std::string& armor,
                                               const std::string& passphrase) = 0;
  virtual platform::Result<void> ImportPubKey(const std::string& name, const std::string& armor) = 0;
  virtual platform::Result<std::vector<InfoPtr>> List() = 0;
  virtual platform::Result<SignResult> Sign(const std::string& name, const std::string& passphrase,
                                            platform::ByteView msg) = 0;
  virtual std::vector<SigningAlgo> SupportedAlgos() const = 0;
  virtual std::vector<SigningAlgo> SupportedAlgosLedger() const = 0;
  virtual platform::Result<void> Update(const std::string& name, const std::string& oldPassphrase,
                                        const std::function<platform::Result<std::string>()>& getNewPass) = 0;
  virtual platform::Result<void> UpdateByPassword(const std::string& name, const std::string& oldPassphrase,
                                                  const std::string& newPassphrase) = 0;
};
using KeybasePtr = std::shared_ptr<Keybase>;

// True when Get(name) yields a record.
bool HasKey(Keybase& kb, const std::string& name);

// Opens a key base by backend name ("os", "file", "api", "test", "pass", "kwallet"); another
// name fails with "unknown keyring backend <name>". `input` is the reader of the backend's
// passphrase function (the request's passphrase for "api"); it must outlive the key base.
platform::Result<KeybasePtr> NewKeyring(const std::string& appName, const std::string& backend,
                                        const std::string& rootDir, std::istream& input);

// The key base over an opened store.
KeybasePtr NewKeyringKeybase(std::shared_ptr<keyring::Keyring> db);

// The passphrase functions of the backends (handed to the file store, which never calls them):
// the interactive prompt over a folder's "keyhash" file, and the request passphrase of "api".
keyring::PromptFunc NewRealPrompt(const std::string& dir, std::istream& input);
keyring::PromptFunc NewAPIPassphrase(const std::string& dir, std::istream& input);

}  // namespace framework::crypto::keys
