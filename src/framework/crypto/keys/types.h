// Key records: the `Info` interface of a stored key and its four kinds (a local key with its
// passphrase-encrypted armour, a hardware-wallet key, an offline public key, a multisignature
// key), the codec `CryptoCdc` that stores them, and the key errors of the key base.
//
// Records are values; `CryptoCdc` is built once at start by InitCodec (after the engine's key
// codecs) and only read afterwards, from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/crypto/crypto.h"
#include "framework/crypto/keys/hd/hdpath.h"
#include "platform/amino/codec.h"
#include "platform/amino/fields.h"
#include "platform/error.h"

namespace framework::crypto::keys {

enum class KeyType : uint8_t { Local = 0, Ledger = 1, Offline = 2, Multi = 3 };
// "local", "ledger", "offline", "multi".
std::string KeyTypeString(KeyType t);

using SigningAlgo = std::string;
inline constexpr const char* Secp256k1 = "secp256k1";
inline constexpr const char* MultiAlgo = "multi";

// BIP-39 word-list languages; English (1) is the only one accepted.
enum class Language : int { English = 1, Japanese, Korean, Spanish, ChineseSimplified, ChineseTraditional, French, Italian };

// "unsupported signing algo" and "unsupported language: only english is supported".
platform::Error ErrUnsupportedSigningAlgo();
platform::Error ErrUnsupportedLanguage();

class Info : public platform::amino::Registered {
 public:
  // The public key's address.
  engine::crypto::Address GetAddress() const;
  virtual std::string GetAlgo() const = 0;
  virtual std::string GetName() const = 0;
  // "BIP44 Paths are not available for this type" except for a hardware-wallet key.
  virtual platform::Result<hd::BIP44Params> GetPath() const;
  virtual engine::crypto::PubKeyPtr GetPubKey() const = 0;
  virtual KeyType GetType() const = 0;
  // The record kind's name in messages ("keys.localInfo", ...).
  virtual std::string TypeName() const = 0;
};
using InfoPtr = std::shared_ptr<const Info>;

class localInfo final : public Info {
 public:
  std::string Name;
  engine::crypto::PubKeyPtr PubKey;
  std::string PrivKeyArmor;
  std::string Algo;

  std::string GetAlgo() const override { return Algo; }
  std::string GetName() const override { return Name; }
  engine::crypto::PubKeyPtr GetPubKey() const override { return PubKey; }
  KeyType GetType() const override { return KeyType::Local; }
  std::string TypeName() const override { return "keys.localInfo"; }

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("keys.localInfo", a::Field(1, "name", &localInfo::Name), a::Field(2, "pubkey", &localInfo::PubKey),
                     a::Field(3, "privkey.armor", &localInfo::PrivKeyArmor), a::Field(4, "algo", &localInfo::Algo));
  }
};

class ledgerInfo final : public Info {
 public:
  std::string Name;
  engine::crypto::PubKeyPtr PubKey;
  hd::BIP44Params Path;
  std::string Algo;

  std::string GetAlgo() const override { return Algo; }
  std::string GetName() const override { return Name; }
  platform::Result<hd::BIP44Params> GetPath() const override { return Path; }
  engine::crypto::PubKeyPtr GetPubKey() const override { return PubKey; }
  KeyType GetType() const override { return KeyType::Ledger; }
  std::string TypeName() const override { return "keys.ledgerInfo"; }

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("keys.ledgerInfo", a::Field(1, "name", &ledgerInfo::Name), a::Field(2, "pubkey", &ledgerInfo::PubKey),
                     a::Field(3, "path", &ledgerInfo::Path), a::Field(4, "algo", &ledgerInfo::Algo));
  }
};

class offlineInfo final : public Info {
 public:
  std::string Name;
  engine::crypto::PubKeyPtr PubKey;
  std::string Algo;

  std::string GetAlgo() const override { return Algo; }
  std::string GetName() const override { return Name; }
  engine::crypto::PubKeyPtr GetPubKey() const override { return PubKey; }
  KeyType GetType() const override { return KeyType::Offline; }
  std::string TypeName() const override { return "keys.offlineInfo"; }

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("keys.offlineInfo", a::Field(1, "name", &offlineInfo::Name),
                     a::Field(2, "pubkey", &offlineInfo::PubKey), a::Field(3, "algo", &offlineInfo::Algo));
  }
};

struct multisigPubKeyInfo {
  engine::crypto::PubKeyPtr PubKey;
  uint64_t Weight = 0;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("keys.multisigPubKeyInfo", a::Field(1, "pubkey", &multisigPubKeyInfo::PubKey),
                     a::Field(2, "weight", &multisigPubKeyInfo::Weight));
  }
};

class multiInfo final : public Info {
 public:
  std::string Name;
  engine::crypto::PubKeyPtr PubKey;
  uint64_t Threshold = 0;
  std::vector<multisigPubKeyInfo> PubKeys;

  std::string GetAlgo() const override { return MultiAlgo; }
  std::string GetName() const override { return Name; }
  engine::crypto::PubKeyPtr GetPubKey() const override { return PubKey; }
  KeyType GetType() const override { return KeyType::Multi; }
  std::string TypeName() const override { return "keys.multiInfo"; }

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("keys.multiInfo", a::Field(1, "name", &multiInfo::Name), a::Field(2, "pubkey", &multiInfo::PubKey),
                     a::Field(3, "threshold", &multiInfo::Threshold), a::Field(4, "pubkeys", &multiInfo::PubKeys));
  }
};

// Builds CryptoCdc (the engine's key kinds, the Info interface, the four record kinds and
// BIP44Params, then sealed) and the hardware-wallet key's codec. Later calls do nothing.
void InitCodec();
const platform::amino::Codec& CryptoCdc();

// A record in its stored form (length-prefixed Amino) and back.
platform::Bytes MarshalInfo(const InfoPtr& info);
platform::Result<InfoPtr> UnmarshalInfo(platform::ByteView bz);

}  // namespace framework::crypto::keys
