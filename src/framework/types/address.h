// Account, validator-operator and consensus addresses: byte strings (20 bytes on this chain)
// that differ only in the bech32 prefix under which they are written as text, taken from the
// process-wide address configuration (config.h).
//
// An address is empty when it has no bytes; twenty zero bytes are not empty. Reading bech32 text
// checks the prefix and the length (VerifyAddressFormat), but empty or blank text reads as an
// empty address without error: callers that need an address test `Empty` themselves. Binary
// forms (`Marshal`, `Unmarshal`, the Amino form) are the bytes as they are, without a length check.
//
// Addresses are immutable values; any thread may use them.
#pragma once

#include <compare>
#include <string>
#include <string_view>

#include "engine/crypto/crypto.h"
#include "platform/bytes.h"
#include "platform/error.h"

namespace framework::types {

enum class AddressKind { Account, Validator, Consensus };

// What the three address kinds share.
class Address {
 public:
  virtual ~Address() = default;
  virtual platform::ByteView Bytes() const = 0;
  virtual bool Empty() const = 0;
  // True when both are empty or both hold the same bytes, whatever their kinds.
  bool Equals(const Address& other) const;
  // The verb of a formatted print: 's' the bech32 text, 'p' the storage address of the bytes,
  // any other verb upper-case hexadecimal.
  std::string Format(char verb) const;
  platform::Bytes Marshal() const;
  // The JSON string of String(); the empty address gives "".
  platform::Result<std::string> MarshalJSON() const;
  // The bech32 text under the kind's prefix; the empty text for the empty address. An encoding
  // failure (impossible for the configured prefixes) raises platform::ErrorPanic.
  virtual std::string String() const = 0;

 protected:
  Address() = default;
  Address(const Address&) = default;
  Address& operator=(const Address&) = default;
};

template <AddressKind K>
class BasicAddress final : public Address {
 public:
  BasicAddress() = default;
  explicit BasicAddress(platform::Bytes bytes) : bytes_(std::move(bytes)) {}

  platform::ByteView Bytes() const override { return bytes_; }
  bool Empty() const override { return bytes_.empty(); }
  std::string String() const override;

  // Takes the bytes as they are.
  platform::Result<void> Unmarshal(platform::ByteView bz);
  // A JSON string read as bech32 text of this kind; on error the address is left unchanged.
  platform::Result<void> UnmarshalJSON(std::string_view json);
  std::string MarshalYAML() const { return String(); }
  // A YAML string read as bech32 text of this kind; on error the address is left unchanged.
  platform::Result<void> UnmarshalYAML(std::string_view yaml);

  // The Amino form: the bytes.
  platform::Bytes MarshalAmino() const { return bytes_; }
  platform::Result<void> UnmarshalAmino(platform::Bytes bz) {
    bytes_ = std::move(bz);
    return {};
  }

  friend bool operator==(const BasicAddress& a, const BasicAddress& b) {
    return a.bytes_ == b.bytes_;
  }
  friend std::strong_ordering operator<=>(const BasicAddress& a, const BasicAddress& b) {
    return a.bytes_ <=> b.bytes_;
  }

 private:
  platform::Bytes bytes_;
};

using AccAddress = BasicAddress<AddressKind::Account>;
using ValAddress = BasicAddress<AddressKind::Validator>;
using ConsAddress = BasicAddress<AddressKind::Consensus>;

extern template class BasicAddress<AddressKind::Account>;
extern template class BasicAddress<AddressKind::Validator>;
extern template class BasicAddress<AddressKind::Consensus>;

// Bech32 text of each kind. Empty or blank text gives the empty address and no error; otherwise
// the errors of GetFromBech32 and VerifyAddressFormat.
platform::Result<AccAddress> AccAddressFromBech32(std::string_view address);
platform::Result<ValAddress> ValAddressFromBech32(std::string_view address);
platform::Result<ConsAddress> ConsAddressFromBech32(std::string_view address);

// Hexadecimal text of either case, without a length check. Empty text is the error
// "decoding Bech32 address failed: must provide an address".
platform::Result<AccAddress> AccAddressFromHex(std::string_view address);
platform::Result<ConsAddress> ConsAddressFromHex(std::string_view address);

// The configured address verifier's answer, or else "incorrect address length" unless `bz` is
// 20 bytes long.
platform::Result<void> VerifyAddressFormat(platform::ByteView bz);

// The bytes of bech32 text whose prefix must be `prefix`: "decoding Bech32 address failed: must
// provide an address" for empty text, the bech32 decoder's error, or "invalid Bech32 prefix;
// expected <prefix>, got <found>".
platform::Result<platform::Bytes> GetFromBech32(std::string_view bech32str, std::string_view prefix);

// The role of a public key written as bech32 text: "accpub", "valpub" or "conspub". Any other
// text is accepted and has the empty prefix.
using Bech32PubKeyType = std::string_view;
inline constexpr Bech32PubKeyType Bech32PubKeyTypeAccPub = "accpub";
inline constexpr Bech32PubKeyType Bech32PubKeyTypeValPub = "valpub";
inline constexpr Bech32PubKeyType Bech32PubKeyTypeConsPub = "conspub";

// The key's binary form (its registered prefix bytes and key bytes) as bech32 text under the
// role's public-key prefix.
platform::Result<std::string> Bech32ifyPubKey(Bech32PubKeyType pkt,
                                              const engine::crypto::PubKey& pubkey);
// Reads such text back: the prefix error of GetFromBech32, or the key decoder's error. Needs the
// engine's key codecs initialised (engine::crypto::cryptoamino::InitCodecs).
platform::Result<engine::crypto::PubKeyPtr> GetPubKeyFromBech32(Bech32PubKeyType pkt,
                                                                std::string_view pubkeyStr);

}  // namespace framework::types
