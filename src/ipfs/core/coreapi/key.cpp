#include <algorithm>

#include "ipfs/core/coreapi/coreapi.h"
#include "ipfs/keystore/keystore.h"
#include "p2p/core/crypto/key.h"

namespace ipfs::core::coreapi {

using platform::Err;
namespace crypto = p2p::core::crypto;

KeyAPI CoreAPI::Key() const { return KeyAPI(*this); }

namespace {

Result<p2p::core::peer::ID> idOf(const crypto::PrivKeyPtr& k) {
  return p2p::core::peer::IDFromPublicKey(*k->GetPublic());
}

Result<std::shared_ptr<keystore::Keystore>> keystoreOf(const CoreAPI& api) {
  if (!api.repo) return Err("no repository");
  auto ks = api.repo->Keystore();
  if (!ks) return Err("no keystore");
  return ks;
}

}  // namespace

Result<Key> KeyAPI::Generate(const Context&, const std::string& name, KeyGenerateSettings s) const {
  if (name == "self") return Err("cannot create key with name 'self'");
  auto ks = keystoreOf(api_);
  if (!ks) return std::unexpected(ks.error());
  if (auto existing = (*ks)->Get(name); existing) {
    return Err("key with name '" + name + "' already exists");
  }
  Result<std::pair<crypto::PrivKeyPtr, crypto::PubKeyPtr>> kp;
  if (s.Type == "rsa") {
    kp = crypto::GenerateKeyPair(static_cast<int>(crypto::KeyType_RSA), s.Size == -1 ? 2048 : s.Size);
  } else if (s.Type == "ed25519") {
    kp = crypto::GenerateKeyPair(static_cast<int>(crypto::KeyType_Ed25519), 0);
  } else {
    return Err("unrecognized key type: " + s.Type);
  }
  if (!kp) return std::unexpected(kp.error());
  if (auto r = (*ks)->Put(name, kp->first); !r) return std::unexpected(r.error());
  auto id = p2p::core::peer::IDFromPublicKey(*kp->second);
  if (!id) return std::unexpected(id.error());
  return coreapi::Key{name, *id};
}

Result<std::vector<Key>> KeyAPI::List(const Context&) const {
  auto ks = keystoreOf(api_);
  if (!ks) return std::unexpected(ks.error());
  auto names = (*ks)->List();
  if (!names) return std::unexpected(names.error());
  std::sort(names->begin(), names->end());
  std::vector<coreapi::Key> out{{"self", api_.identity}};
  for (const auto& n : *names) {
    auto k = (*ks)->Get(n);
    if (!k) return std::unexpected(k.error());
    auto id = idOf(*k);
    if (!id) return std::unexpected(id.error());
    out.push_back({n, *id});
  }
  return out;
}

Result<KeyRenameResult> KeyAPI::Rename(const Context&, const std::string& oldName,
                                       const std::string& newName, bool force) const {
  if (oldName == "self") return Err("cannot rename key with name 'self'");
  if (newName == "self") return Err("cannot overwrite key with name 'self'");
  auto ks = keystoreOf(api_);
  if (!ks) return std::unexpected(ks.error());
  auto k = (*ks)->Get(oldName);
  if (!k) return Err("no key named " + oldName + " was found");
  auto id = idOf(*k);
  if (!id) return std::unexpected(id.error());
  if (newName == oldName) return KeyRenameResult{{oldName, *id}, false, std::nullopt};
  bool overwritten = false;
  if (force) {
    auto has = (*ks)->Has(newName);
    if (!has) return std::unexpected(has.error());
    if (*has) {
      if (auto d = (*ks)->Delete(newName); !d) return std::unexpected(d.error());
      overwritten = true;
    }
  }
  if (auto p = (*ks)->Put(newName, *k); !p) return std::unexpected(p.error());
  KeyRenameResult out{{newName, *id}, overwritten, std::nullopt};
  if (auto d = (*ks)->Delete(oldName); !d) out.err = d.error();
  return out;
}

Result<Key> KeyAPI::Remove(const Context&, const std::string& name) const {
  if (name == "self") return Err("cannot remove key with name 'self'");
  auto ks = keystoreOf(api_);
  if (!ks) return std::unexpected(ks.error());
  auto k = (*ks)->Get(name);
  if (!k) return Err("no key named " + name + " was found");
  auto id = idOf(*k);
  if (!id) return std::unexpected(id.error());
  if (auto d = (*ks)->Delete(name); !d) return std::unexpected(d.error());
  return coreapi::Key{"", *id};
}

Result<Key> KeyAPI::Self(const Context&) const {
  if (api_.identity.empty()) return Err("identity not loaded");
  return coreapi::Key{"self", api_.identity};
}

}  // namespace ipfs::core::coreapi
