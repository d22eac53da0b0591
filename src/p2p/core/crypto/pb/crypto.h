// The key envelope records "crypto.pb.PublicKey" and "crypto.pb.PrivateKey" (file
// "crypto.proto"): a key type (field 1, required varint) and the kind's raw key bytes (field 2,
// required bytes). This is the form in which keys travel between peers and are stored; a peer
// identity is the multihash of a public-key envelope. Fields of other numbers are skipped and
// not kept. Pure values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/bytes.h"
#include "platform/error.h"

namespace p2p::core::crypto::pb {

enum class KeyType : int32_t { RSA = 0, Ed25519 = 1, Secp256k1 = 2, ECDSA = 3 };

// "RSA", "Ed25519", "Secp256k1", "ECDSA", or the decimal number of a value without a name.
std::string KeyTypeName(KeyType t);
// The value of a name of the enumeration, or none.
std::optional<KeyType> KeyTypeFromName(std::string_view name);
// A key type read from JSON: its number or its name as a JSON string, as the protobuf runtime
// reads enumerations. Refusals: "unrecognized enum crypto.pb.KeyType value %q" for an unknown
// name, the JSON decoder's type error for anything else.
platform::Result<KeyType> KeyTypeFromJSON(std::string_view json);

// Enters the enumeration "crypto.pb.KeyType" and the records "crypto.pb.PublicKey" and
// "crypto.pb.PrivateKey" of file "crypto.proto" in the protobuf runtime's registries. Called
// once at start; a second call raises the runtime's duplicate-enumeration fault.
void RegisterTypes();

// Both envelope records have this shape; kName tells them apart in decoding errors.
template <const char* Name>
struct KeyEnvelope {
  static constexpr const char* kName = Name;
  KeyType Type = KeyType::RSA;
  std::optional<platform::Bytes> Data;  // absent and empty are different on the wire

  // Field 1 always, then field 2 when present (also when empty).
  platform::Bytes Marshal() const;
  size_t Size() const;
  // Clears the record, then reads every field; see the .cpp for the refusals, which are the
  // protobuf runtime's texts ("proto: required field \"Type\" not set", ...).
  platform::Result<void> Unmarshal(platform::ByteView in);
  // The compact text form: `Type:Ed25519 Data:"..."`.
  std::string String() const;
  // JSON: {"Type":<number>,"Data":"<base64>"}, Data null when absent.
  std::string MarshalJSON() const;
  // Reads the two members (names matched exactly, else without regard to case; others ignored);
  // "Type" may be the number or the name. On error the record is unchanged.
  platform::Result<void> UnmarshalJSON(std::string_view json);
};

inline constexpr char kPublicKeyName[] = "PublicKey";
inline constexpr char kPrivateKeyName[] = "PrivateKey";
using PublicKey = KeyEnvelope<kPublicKeyName>;
using PrivateKey = KeyEnvelope<kPrivateKeyName>;

extern template struct KeyEnvelope<kPublicKeyName>;
extern template struct KeyEnvelope<kPrivateKeyName>;

}  // namespace p2p::core::crypto::pb
