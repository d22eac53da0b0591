// Message digests: one-shot functions over a byte string, and incremental SHA-256 / SHA-512.
// SHA-1, SHA-2, MD5 and RIPEMD-160 come from OpenSSL; Keccak-256 (the original Keccak padding,
// as Ethereum-style addresses use) and SHA3-256 from our own sponge (keccak.h).
// The one-shot functions are safe from any thread; a hasher object belongs to one thread at a
// time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "platform/bytes.h"

namespace platform::crypto {

using Hash16 = std::array<uint8_t, 16>;
using Hash20 = std::array<uint8_t, 20>;
using Hash32 = std::array<uint8_t, 32>;
using Hash64 = std::array<uint8_t, 64>;

Hash20 Sha1(ByteView data);
Hash32 Sha256(ByteView data);
Hash64 Sha512(ByteView data);
Hash16 Md5(ByteView data);
Hash20 Ripemd160(ByteView data);
// Keccak-256 with the original padding byte 0x01 (not SHA3's 0x06).
Hash32 Keccak256(ByteView data);
Hash32 Sha3_256(ByteView data);

namespace internal {
struct DigestState;  // an OpenSSL digest context
struct DigestStateDeleter {
  void operator()(DigestState* s) const;
};
}  // namespace internal

// Incremental SHA-256. `Sum` does not end the computation: more input may follow, and a later
// `Sum` covers everything written so far (as the original runtime's hashers behave). A hasher
// that has been moved from may only be assigned to or destroyed.
class Sha256Hasher {
 public:
  Sha256Hasher();
  Sha256Hasher(const Sha256Hasher& other);
  Sha256Hasher& operator=(const Sha256Hasher& other);
  Sha256Hasher(Sha256Hasher&&) noexcept = default;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept = default;
  ~Sha256Hasher() = default;

  void Write(ByteView data);
  Hash32 Sum() const;
  // Starts over with no input.
  void Reset();

 private:
  std::unique_ptr<internal::DigestState, internal::DigestStateDeleter> state_;
};

// Incremental SHA-512, with the same contract as Sha256Hasher.
class Sha512Hasher {
 public:
  Sha512Hasher();
  Sha512Hasher(const Sha512Hasher& other);
  Sha512Hasher& operator=(const Sha512Hasher& other);
  Sha512Hasher(Sha512Hasher&&) noexcept = default;
  Sha512Hasher& operator=(Sha512Hasher&&) noexcept = default;
  ~Sha512Hasher() = default;

  void Write(ByteView data);
  Hash64 Sum() const;
  void Reset();

 private:
  std::unique_ptr<internal::DigestState, internal::DigestStateDeleter> state_;
};

}  // namespace platform::crypto
