// The engine's key interfaces and small random helpers.
//
// `PubKey` and `PrivKey` are the interfaces every signed record uses; the kinds are ed25519,
// secp256k1, sr25519 (and the threshold multisignature public key). Keys are immutable values
// held through shared pointers to const, so any thread may use any key at any time. A key's
// `Bytes` is its Amino encoding under its registered name; `VerifyBytes` never fails, it answers
// false for every defect.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>

#include "engine/libs/bytes/hex_bytes.h"
#include "platform/amino/fields.h"
#include "platform/bytes.h"
#include "platform/error.h"

namespace engine::crypto {

inline constexpr size_t AddressSize = 20;
using Address = libs::bytes::HexBytes;

class PubKey : public platform::amino::Registered {
 public:
  virtual crypto::Address Address() const = 0;
  virtual platform::Bytes Bytes() const = 0;
  virtual bool VerifyBytes(platform::ByteView msg, platform::ByteView sig) const = 0;
  virtual bool Equals(const PubKey& other) const = 0;
  virtual std::string String() const = 0;
};

class PrivKey : public platform::amino::Registered {
 public:
  virtual platform::Bytes Bytes() const = 0;
  virtual platform::Result<platform::Bytes> Sign(platform::ByteView msg) const = 0;
  virtual std::shared_ptr<const crypto::PubKey> PubKey() const = 0;
  // Compares in constant time.
  virtual bool Equals(const PrivKey& other) const = 0;
};

// A key of `Base` (PubKey or PrivKey) held as `N` bytes, which are also its Amino form.
template <class Base, size_t N>
class FixedKey : public Base {
 public:
  FixedKey() = default;
  explicit FixedKey(const std::array<uint8_t, N>& k) : key(k) {}
  std::array<uint8_t, N> key{};

  std::array<uint8_t, N> MarshalAmino() const { return key; }
  platform::Result<void> UnmarshalAmino(std::array<uint8_t, N> k) {
    key = k;
    return {};
  }
};

using PubKeyPtr = std::shared_ptr<const PubKey>;
using PrivKeyPtr = std::shared_ptr<const PrivKey>;

// n bytes from the operating system's random source; a failing source raises a Panic.
platform::Bytes CRandBytes(size_t n);
// CRandBytes(digits / 2) in lower-case hexadecimal (an odd count gives one digit fewer).
std::string CRandHex(size_t digits);

// Constant-time equality of two byte strings of the same length (false when lengths differ).
bool ConstantTimeEqual(platform::ByteView a, platform::ByteView b);

}  // namespace engine::crypto
