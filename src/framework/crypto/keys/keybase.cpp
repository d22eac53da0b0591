#include "framework/crypto/keys/keybase.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>

#include "engine/crypto/cryptoamino/codec.h"
#include "framework/client/input/input.h"
#include "framework/crypto/keys/keyerror/keyerror.h"
#include "framework/crypto/keys/mintkey/mintkey.h"
#include "framework/types/address.h"
#include "framework/types/coin.h"
#include "platform/concurrency/mutex.h"
#include "platform/crypto/bcrypt.h"

namespace framework::crypto::keys {

using platform::Bytes;
using platform::Err;
using platform::Result;
namespace concurrency = platform::concurrency;

namespace {

concurrency::Mutex gTestPassMu;
std::string gTestPass GUARDED_BY(gTestPassMu) = "vurk";

std::string InfoKey(const std::string& name) { return name + ".info"; }

std::string AddrKey(platform::ByteView addr) {
  return types::AccAddress(Bytes(addr.begin(), addr.end())).String() + ".address";
}

bool EndsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The hash file of a keyring passphrase: its text, or none when the file does not exist.
Result<std::optional<std::string>> ReadKeyhash(const std::string& dir) {
  const std::string path = dir + "/keyhash";
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Err(fmt::format("failed to open {}: {}", path, std::strerror(errno)));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(fmt::format("failed to read {}: {}", path, std::strerror(errno)));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return std::optional<std::string>(std::move(text));
}

Result<std::string> HashPassphrase(const std::string& passphrase) {
  return platform::crypto::bcrypt::GenerateFromPassword(platform::AsBytes(passphrase), KeyhashBcryptCost);
}

Result<void> WriteKeyhash(const std::string& dir, const std::string& hash) {
  // Read-only for everyone: the hash is replaced by nobody once written.
  return keyring::WriteFileAtomic(dir, "keyhash", platform::AsBytes(hash), 0555);
}

class keyringKeybase final : public Keybase, public KeyWriter {
 public:
  explicit keyringKeybase(std::shared_ptr<keyring::Keyring> db) : db_(std::move(db)) {}

  Result<InfoPtr> CreateAccount(const std::string& name, const std::string& mnemonic, const std::string& bip39Passphrase,
                                const std::string& encryptPassphrase, const std::string& hdPath,
                                const std::string& algo) override {
    return base_.CreateAccount(*this, name, mnemonic, bip39Passphrase, encryptPassphrase, hdPath, algo);
  }

  Result<InfoPtr> CreateLedger(const std::string& name, const std::string& algo, const std::string& hrp,
                               uint32_t account, uint32_t index) override {
    return base_.CreateLedger(*this, name, algo, hrp, account, index);
  }

  Result<std::pair<InfoPtr, std::string>> CreateMnemonic(const std::string& name, Language language,
                                                         const std::string& passphrase, const std::string& algo) override {
    return base_.CreateMnemonic(*this, name, language, passphrase, algo);
  }

  Result<InfoPtr> CreateMulti(const std::string& name, const engine::crypto::PubKeyPtr& pub) override {
    return base_.writeMultisigKey(*this, name, pub);
  }

  Result<InfoPtr> CreateOffline(const std::string& name, const engine::crypto::PubKeyPtr& pub,
                                const std::string& algo) override {
    return base_.writeOfflineKey(*this, name, pub, algo);
  }

  Result<void> Delete(const std::string& name, const std::string&, bool) override {
    concurrency::ScopedLock l(db_->WriteLock());
    auto info = Get(name);
    if (!info) return std::unexpected(info.error());
    if (auto r = db_->Remove(AddrKey((*info)->GetAddress())); !r) return r;
    return db_->Remove(InfoKey(name));
  }

  Result<std::string> Export(const std::string& name) override {
    auto item = db_->Get(InfoKey(name));
    if (!item) return std::unexpected(item.error());
    if (item->Data.empty()) return Err(fmt::format("no key to export with name: {}", name));
    return mintkey::ArmorInfoBytes(item->Data);
  }

  Result<std::string> ExportPrivKey(const std::string& name, const std::string& decryptPassphrase,
                                    const std::string& encryptPassphrase) override {
    auto key = ExportPrivateKeyObject(name, decryptPassphrase);
    if (!key) return std::unexpected(key.error());
    auto info = Get(name);
    if (!info) return std::unexpected(info.error());
    return mintkey::EncryptArmorPrivKey(**key, encryptPassphrase, (*info)->GetAlgo());
  }

  Result<engine::crypto::PrivKeyPtr> ExportPrivateKeyObject(const std::string& name,
                                                            const std::string& passphrase) override {
    auto info = Get(name);
    if (!info) return std::unexpected(info.error());
    const auto* local = dynamic_cast<const localInfo*>(info->get());
    if (!local) return Err("only works on local private keys");
    return DecryptLocal(*local, passphrase);
  }

  Result<std::string> ExportPubKey(const std::string& name) override {
    auto info = Get(name);
    if (!info) return std::unexpected(info.error());
    auto pub = (*info)->GetPubKey();
    if (!pub) return Err("key record without a public key");
    return mintkey::ArmorPubKeyBytes(pub->Bytes(), (*info)->GetAlgo());
  }

  Result<InfoPtr> Get(const std::string& name) override {
    auto item = db_->Get(InfoKey(name));
    if (!item) return std::unexpected(item.error());
    if (item->Data.empty()) return Err(keyerror::NewErrKeyNotFound(name));
    return UnmarshalInfo(item->Data);
  }

  Result<InfoPtr> GetByAddress(platform::ByteView address) override {
    auto item = db_->Get(AddrKey(address));
    if (!item) return std::unexpected(item.error());
    if (item->Data.empty()) {
      return Err(fmt::format("key with address {} not found",
                             types::AccAddress(Bytes(address.begin(), address.end())).String()));
    }
    auto info = db_->Get(platform::ToString(item->Data));
    if (!info) return std::unexpected(info.error());
    if (info->Data.empty()) return Err(keyerror::NewErrKeyNotFound(platform::ToString(item->Data)));
    return UnmarshalInfo(info->Data);
  }

  Result<void> Import(const std::string& name, const std::string& armor) override {
    auto bz = mintkey::UnarmorInfoBytes(armor);
    if (!bz) {
      if (auto c = CheckNoPubKey(name); !c) return c;
      return std::unexpected(bz.error());
    }
    auto info = UnmarshalInfo(*bz);
    concurrency::ScopedLock l(db_->WriteLock());
    if (auto c = CheckNoPubKey(name); !c) return c;
    if (!info) return std::unexpected(info.error());
    // The record keeps the name it carries inside; the address item is written once more.
    if (auto w = WriteInfoLocked(name, *info); !w) return std::unexpected(w.error());
    return db_->Set(keyring::Item{AddrKey((*info)->GetAddress()), platform::ToBytes(InfoKey(name))});
  }

  Result<void> ImportPrivKey(const std::string& name, const std::string& armor, const std::string& passphrase) override {
    if (auto c = CheckAbsent(name); !c) return c;
    auto un = mintkey::UnarmorDecryptPrivKey(armor, passphrase);
    if (!un.key) return Err(platform::Error::Wrap(un.key.error(), "failed to decrypt private key"));
    auto record = LocalRecord(name, **un.key, passphrase, un.algo);
    concurrency::ScopedLock l(db_->WriteLock());
    if (auto c = CheckAbsent(name); !c) return c;
    if (auto w = WriteInfoLocked(name, record); !w) return std::unexpected(w.error());
    return {};
  }

  Result<void> ImportPubKey(const std::string& name, const std::string& armor) override {
    auto un = mintkey::UnarmorPubKeyBytes(armor);
    concurrency::ScopedLock l(db_->WriteLock());
    if (auto c = CheckNoPubKey(name); !c) return c;
    if (!un) return std::unexpected(un.error());
    auto pub = engine::crypto::cryptoamino::PubKeyFromBytes(un->first);
    if (!pub) return std::unexpected(pub.error());
    auto info = std::make_shared<offlineInfo>();
    info->Name = name;
    info->PubKey = *pub;
    info->Algo = un->second;
    if (auto w = WriteInfoLocked(name, info); !w) return std::unexpected(w.error());
    return {};
  }

  Result<std::vector<InfoPtr>> List() override {
    auto names = db_->Keys();
    if (!names) return std::unexpected(names.error());
    std::sort(names->begin(), names->end());
    std::vector<InfoPtr> out;
    for (const auto& n : *names) {
      if (!EndsWith(n, "info")) continue;
      auto item = db_->Get(n);
      if (!item) return std::unexpected(item.error());
      if (item->Data.empty()) return Err(keyerror::NewErrKeyNotFound(n));
      auto info = UnmarshalInfo(item->Data);
      if (!info) return std::unexpected(info.error());
      out.push_back(std::move(*info));
    }
    return out;
  }

  Result<SignResult> Sign(const std::string& name, const std::string& passphrase, platform::ByteView msg) override {
    auto info = Get(name);
    if (!info) return std::unexpected(info.error());
    if (const auto* local = dynamic_cast<const localInfo*>(info->get())) {
      if (local->PrivKeyArmor.empty()) return Err("private key not available");
      auto key = DecryptLocal(*local, passphrase);
      if (!key) return std::unexpected(key.error());
      auto sig = (*key)->Sign(msg);
      if (!sig) return std::unexpected(sig.error());
      return SignResult{std::move(*sig), (*key)->PubKey()};
    }
    if ((*info)->GetType() == KeyType::Ledger) return SignWithLedger(**info, msg);
    return DecodeSignature(**info, msg);
  }

  std::vector<SigningAlgo> SupportedAlgos() const override { return base_.SupportedAlgos(); }
  std::vector<SigningAlgo> SupportedAlgosLedger() const override { return base_.SupportedAlgosLedger(); }

  Result<void> Update(const std::string& name, const std::string& oldPassphrase,
                      const std::function<Result<std::string>()>& getNewPass) override {
    concurrency::ScopedLock l(db_->WriteLock());
    auto info = Get(name);
    if (!info) return std::unexpected(info.error());
    const auto* local = dynamic_cast<const localInfo*>(info->get());
    if (!local) return Err(fmt::format("locally stored key required; received: {}", (*info)->TypeName()));
    auto key = DecryptLocal(*local, oldPassphrase);
    if (!key) return std::unexpected(key.error());
    auto newPass = getNewPass();
    if (!newPass) return std::unexpected(newPass.error());
    auto w = WriteInfoLocked(name, LocalRecord(name, **key, *newPass, local->Algo));
    if (!w) return std::unexpected(w.error());
    return {};
  }

  Result<void> UpdateByPassword(const std::string& name, const std::string& oldPassphrase,
                                const std::string& newPassphrase) override {
    concurrency::ScopedLock l(db_->WriteLock());
    auto info = Get(name);
    if (!info) return std::unexpected(info.error());
    const auto* local = dynamic_cast<const localInfo*>(info->get());
    if (!local) return Err(fmt::format("locally stored key required; received: {}", (*info)->TypeName()));
    auto key = DecryptLocal(*local, oldPassphrase);
    if (!key) {
      std::cout << "获取key失败" << key.error().Text() << std::endl;
      return std::unexpected(key.error());
    }
    auto w = WriteInfoLocked(name, LocalRecord(name, **key, newPassphrase, local->Algo));
    if (!w) return std::unexpected(w.error());
    return {};
  }

  // KeyWriter: a creation writes its record; the encryption is done before the lock.
  Result<InfoPtr> writeLocalKey(const std::string& name, const engine::crypto::PrivKey& key,
                                const std::string& passphrase, const std::string& algo) override {
    auto record = LocalRecord(name, key, passphrase, algo);
    concurrency::ScopedLock l(db_->WriteLock());
    return WriteInfoLocked(name, record);
  }

  Result<InfoPtr> writeInfo(const std::string& name, const InfoPtr& info) override {
    concurrency::ScopedLock l(db_->WriteLock());
    return WriteInfoLocked(name, info);
  }

 private:
  static InfoPtr LocalRecord(const std::string& name, const engine::crypto::PrivKey& key, const std::string& passphrase,
                             const std::string& algo) {
    auto info = std::make_shared<localInfo>();
    info->Name = name;
    info->PubKey = key.PubKey();
    info->PrivKeyArmor = mintkey::EncryptArmorPrivKey(key, passphrase, algo);
    info->Algo = algo;
    return info;
  }

  static Result<engine::crypto::PrivKeyPtr> DecryptLocal(const localInfo& local, const std::string& passphrase) {
    auto un = mintkey::UnarmorDecryptPrivKey(local.PrivKeyArmor, passphrase);
    return std::move(un.key);
  }

  // The record item, then the address item. The caller holds the folder lock.
  Result<InfoPtr> WriteInfoLocked(const std::string& name, const InfoPtr& info) {
    const std::string key = InfoKey(name);
    if (auto r = db_->Set(keyring::Item{key, MarshalInfo(info)}); !r) return std::unexpected(r.error());
    if (auto r = db_->Set(keyring::Item{AddrKey(info->GetAddress()), platform::ToBytes(key)}); !r) {
      return std::unexpected(r.error());
    }
    return info;
  }

  // Refuses a name whose record has a public key.
  Result<void> CheckNoPubKey(const std::string& name) {
    auto existing = Get(name);
    if (existing && (*existing)->GetPubKey() && !(*existing)->GetPubKey()->Bytes().empty()) {
      return Err(fmt::format("cannot overwrite data for name: {}", name));
    }
    return {};
  }

  Result<void> CheckAbsent(const std::string& name) {
    if (Get(name)) return Err(fmt::format("cannot overwrite key: {}", name));
    return {};
  }

  std::shared_ptr<keyring::Keyring> db_;
  baseKeybase base_;
};

}  // namespace

void SetTestBackendPassphrase(std::string passphrase) {
  concurrency::ScopedLock l(gTestPassMu);
  gTestPass = std::move(passphrase);
}

std::string TestBackendPassphrase() {
  concurrency::ScopedLock l(gTestPassMu);
  return gTestPass;
}

bool HasKey(Keybase& kb, const std::string& name) { return kb.Get(name).has_value(); }

KeybasePtr NewKeyringKeybase(std::shared_ptr<keyring::Keyring> db) {
  return std::make_shared<keyringKeybase>(std::move(db));
}

keyring::PromptFunc NewRealPrompt(const std::string& dir, std::istream& input) {
  return [dir, &input](const std::string&) -> Result<std::string> {
    auto hash = ReadKeyhash(dir);
    if (!hash) return std::unexpected(hash.error());
    for (int attempt = 0;; ++attempt) {
      if (attempt >= maxPassphraseEntryAttempts) return Err("too many failed passphrase attempts");
      auto pass = client::input::GetPassword("Enter keyring passphrase:", input);
      if (pass.error) continue;
      if (*hash) {
        if (platform::crypto::bcrypt::CompareHashAndPassword(**hash, platform::AsBytes(pass.password))) {
          return pass.password;
        }
        std::cerr << "incorrect passphrase\n";
        continue;
      }
      auto again = client::input::GetPassword("Re-enter keyring passphrase:", input);
      if (again.error) {
        std::cerr << again.error->Text() << "\n";
        continue;
      }
      if (again.password != pass.password) {
        std::cerr << "passphrase do not match\n";
        continue;
      }
      auto hashed = HashPassphrase(pass.password);
      if (!hashed) {
        std::cerr << hashed.error().Text() << "\n";
        continue;
      }
      // A hash that cannot be stored ends the prompt: another attempt would fail the same way
      // and the passphrase would not be remembered.
      if (auto w = WriteKeyhash(dir, *hashed); !w) return std::unexpected(w.error());
      return pass.password;
    }
  };
}

keyring::PromptFunc NewAPIPassphrase(const std::string& dir, std::istream& input) {
  return [dir, &input](const std::string&) -> Result<std::string> {
    auto hash = ReadKeyhash(dir);
    if (!hash) return std::unexpected(hash.error());
    std::string buf(1024, '\0');
    input.read(buf.data(), std::streamsize(buf.size()));
    buf.resize(size_t(input.gcount()));
    if (buf.empty()) return Err("EOF");
    std::string pass(types::TrimSpace(buf));
    std::fill(buf.begin(), buf.end(), '\0');
    if (!*hash) {
      auto hashed = HashPassphrase(pass);
      if (!hashed) return std::unexpected(hashed.error());
      if (auto w = WriteKeyhash(dir, *hashed); !w) return std::unexpected(w.error());
      return pass;
    }
    if (!platform::crypto::bcrypt::CompareHashAndPassword(**hash, platform::AsBytes(pass))) {
      return Err("incorrect passphrase");
    }
    return pass;
  };
}

Result<KeybasePtr> NewKeyring(const std::string& appName, const std::string& backend, const std::string& rootDir,
                              std::istream& input) {
  keyring::Config cfg;
  cfg.ServiceName = appName;
  const std::string folder = rootDir + "/keyring-" + appName;
  if (backend == BackendOS) {
    cfg.FileDir = rootDir;
    cfg.FilePasswordFunc = NewRealPrompt(rootDir, input);
  } else if (backend == BackendAPI) {
    cfg.AllowedBackends = std::vector<keyring::BackendType>{keyring::FileBackend};
    cfg.FileDir = folder;
    cfg.FilePasswordFunc = NewAPIPassphrase(rootDir, input);
  } else if (backend == BackendFile) {
    cfg.AllowedBackends = std::vector<keyring::BackendType>{keyring::FileBackend};
    cfg.FileDir = folder;
    cfg.FilePasswordFunc = NewRealPrompt(folder, input);
  } else if (backend == BackendPass) {
    cfg.AllowedBackends = std::vector<keyring::BackendType>{keyring::PassBackend};
    cfg.PassPrefix = folder;
  } else if (backend == BackendTest) {
    cfg.AllowedBackends = std::vector<keyring::BackendType>{keyring::FileBackend};
    cfg.FileDir = rootDir + "/keyring-test-" + appName;
    cfg.FilePasswordFunc = [](const std::string&) -> Result<std::string> { return TestBackendPassphrase(); };
  } else if (backend == BackendKWallet) {
    cfg.AllowedBackends = std::vector<keyring::BackendType>{keyring::KWalletBackend};
    cfg.ServiceName = "kdewallet";
    cfg.KWalletAppID = appName;
  } else {
    return Err(fmt::format("unknown keyring backend {}", backend));
  }
  auto db = keyring::Open(cfg);
  if (!db) return std::unexpected(db.error());
  return NewKeyringKeybase(*db);
}

}  // namespace framework::crypto::keys
