// The key codecs. `InitCodecs` builds, in a fixed order, the codec of each key kind, the
// multisig codec and the key codec that decodes any registered key; it is called once at start
// before other threads run (further calls do nothing). The accessors raise a Panic when called
// before it. After initialisation the codecs are only read, from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "engine/crypto/crypto.h"
#include "platform/amino/codec.h"

namespace engine::crypto::cryptoamino {

inline constexpr const char* PubKeyAminoName = "zidudodaro/PubKey";
inline constexpr const char* PrivKeyAminoName = "zidudodaro/PrivKey";
inline constexpr const char* PubKeyEd25519AminoName = "zidudodaro/PubKeyEd25519";
inline constexpr const char* PubKeySr25519AminoName = "zidudodaro/PubKeySr25519";
inline constexpr const char* PubKeySecp256k1AminoName = "zidudodaro/PubKeySecp256k1";
inline constexpr const char* PubKeyMultisigThresholdAminoName = "zidudodaro/PubKeyMultisigThreshold";
inline constexpr const char* PrivKeyEd25519AminoName = "zidudodaro/PrivKeyEd25519";
inline constexpr const char* PrivKeySr25519AminoName = "zidudodaro/PrivKeySr25519";
inline constexpr const char* PrivKeySecp256k1AminoName = "zidudodaro/PrivKeySecp256k1";

void InitCodecs();

// Registers on `cdc`, in this order: the PubKey interface, the ed25519, sr25519, secp256k1 and
// threshold public keys, the PrivKey interface, the ed25519, sr25519 and secp256k1 private keys.
void RegisterAmino(platform::amino::Codec& cdc);

const platform::amino::Codec& KeyCodec();
const platform::amino::Codec& Ed25519Codec();
const platform::amino::Codec& Secp256k1Codec();
const platform::amino::Codec& Sr25519Codec();
const platform::amino::Codec& MultisigCodec();

// Decode an Amino binary encoding (no outer length prefix) of a key of any registered kind.
platform::Result<PubKeyPtr> PubKeyFromBytes(platform::ByteView bz);
platform::Result<PrivKeyPtr> PrivKeyFromBytes(platform::ByteView bz);

// The table from application-interface key type names ("ed25519", "sr25519", "secp256k1") to
// the registered name of the same kind. Fixed at compile time; any thread.
const std::map<std::string, std::string, std::less<>>& ABCIPubKeyTypesToAminoNames();
// One entry of that table, or null for a type name it does not hold.
const char* ABCIPubKeyTypeToAminoName(std::string_view abciType);

}  // namespace engine::crypto::cryptoamino
