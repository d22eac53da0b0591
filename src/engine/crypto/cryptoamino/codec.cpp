#include "engine/crypto/cryptoamino/codec.h"

#include <sodium.h>

#include <memory>
#include <mutex>

#include "engine/crypto/ed25519/ed25519.h"
#include "engine/crypto/multisig/threshold_pubkey.h"
#include "engine/crypto/secp256k1/secp256k1.h"
#include "engine/crypto/sr25519/sr25519.h"
#include "platform/amino/amino.h"

namespace engine::crypto::cryptoamino {
namespace {

namespace amino = platform::amino;

struct Codecs {
  amino::Codec key, ed25519, secp256k1, sr25519, multisig;
};

// Written once under the once-flag before other threads start; read-only afterwards.
std::once_flag g_once;
Codecs* g_codecs = nullptr;

const Codecs& Get() {
  if (g_codecs == nullptr) {
    throw platform::Panic("key codecs used before engine::crypto::cryptoamino::InitCodecs");
  }
  return *g_codecs;
}

}  // namespace

void RegisterAmino(amino::Codec& cdc) {
  cdc.RegisterInterface<PubKey>(PubKeyAminoName);
  cdc.RegisterConcrete<ed25519::PubKeyEd25519>(PubKeyEd25519AminoName);
  cdc.RegisterConcrete<sr25519::PubKeySr25519>(PubKeySr25519AminoName);
  cdc.RegisterConcrete<secp256k1::PubKeySecp256k1>(PubKeySecp256k1AminoName);
  cdc.RegisterConcrete<multisig::PubKeyMultisigThreshold>(PubKeyMultisigThresholdAminoName);
  cdc.RegisterInterface<PrivKey>(PrivKeyAminoName);
  cdc.RegisterConcrete<ed25519::PrivKeyEd25519>(PrivKeyEd25519AminoName);
  cdc.RegisterConcrete<sr25519::PrivKeySr25519>(PrivKeySr25519AminoName);
  cdc.RegisterConcrete<secp256k1::PrivKeySecp256k1>(PrivKeySecp256k1AminoName);
}

void InitCodecs() {
  std::call_once(g_once, [] {
    if (sodium_init() < 0) throw platform::Panic("libsodium could not be initialised");
    auto c = std::make_unique<Codecs>();
    RegisterAmino(c->key);
    c->key.Seal();

    c->ed25519.RegisterInterface<PubKey>(PubKeyAminoName);
    c->ed25519.RegisterConcrete<ed25519::PubKeyEd25519>(PubKeyEd25519AminoName);
    c->ed25519.RegisterInterface<PrivKey>(PrivKeyAminoName);
    c->ed25519.RegisterConcrete<ed25519::PrivKeyEd25519>(PrivKeyEd25519AminoName);
    c->ed25519.Seal();

    c->secp256k1.RegisterInterface<PubKey>(PubKeyAminoName);
    c->secp256k1.RegisterConcrete<secp256k1::PubKeySecp256k1>(PubKeySecp256k1AminoName);
    c->secp256k1.RegisterInterface<PrivKey>(PrivKeyAminoName);
    c->secp256k1.RegisterConcrete<secp256k1::PrivKeySecp256k1>(PrivKeySecp256k1AminoName);
    c->secp256k1.Seal();

    c->sr25519.RegisterInterface<PubKey>(PubKeyAminoName);
    c->sr25519.RegisterConcrete<sr25519::PubKeySr25519>(PubKeySr25519AminoName);
    c->sr25519.RegisterInterface<PrivKey>(PrivKeyAminoName);
    c->sr25519.RegisterConcrete<sr25519::PrivKeySr25519>(PrivKeySr25519AminoName);
    c->sr25519.Seal();

    c->multisig.RegisterInterface<PubKey>(PubKeyAminoName);
    c->multisig.RegisterConcrete<multisig::PubKeyMultisigThreshold>(PubKeyMultisigThresholdAminoName);
    c->multisig.RegisterConcrete<ed25519::PubKeyEd25519>(PubKeyEd25519AminoName);
    c->multisig.RegisterConcrete<sr25519::PubKeySr25519>(PubKeySr25519AminoName);
    c->multisig.RegisterConcrete<secp256k1::PubKeySecp256k1>(PubKeySecp256k1AminoName);
    c->multisig.Seal();
    g_codecs = c.release();  // lives for the whole process
  });
}

const amino::Codec& KeyCodec() { return Get().key; }
const amino::Codec& Ed25519Codec() { return Get().ed25519; }
const amino::Codec& Secp256k1Codec() { return Get().secp256k1; }
const amino::Codec& Sr25519Codec() { return Get().sr25519; }
const amino::Codec& MultisigCodec() { return Get().multisig; }

platform::Result<PubKeyPtr> PubKeyFromBytes(platform::ByteView bz) {
  PubKeyPtr pk;
  if (auto r = KeyCodec().UnmarshalBinaryBare(bz, pk); !r) return std::unexpected(r.error());
  if (!pk) return platform::Err("no public key in empty bytes");
  return pk;
}

platform::Result<PrivKeyPtr> PrivKeyFromBytes(platform::ByteView bz) {
  PrivKeyPtr pk;
  if (auto r = KeyCodec().UnmarshalBinaryBare(bz, pk); !r) return std::unexpected(r.error());
  if (!pk) return platform::Err("no private key in empty bytes");
  return pk;
}

const std::map<std::string, std::string, std::less<>>& ABCIPubKeyTypesToAminoNames() {
  static const auto* table = new std::map<std::string, std::string, std::less<>>{
      {"ed25519", PubKeyEd25519AminoName},
      {"sr25519", PubKeySr25519AminoName},
      {"secp256k1", PubKeySecp256k1AminoName},
  };
  return *table;
}

const char* ABCIPubKeyTypeToAminoName(std::string_view abciType) {
  const auto& table = ABCIPubKeyTypesToAminoNames();
  auto it = table.find(abciType);
  return it == table.end() ? nullptr : it->second.c_str();
}

}  // namespace engine::crypto::cryptoamino
