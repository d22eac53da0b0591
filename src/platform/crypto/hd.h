// BIP-32 private derivation on secp256k1: the master key and chain code of a seed, and one
// child step (hardened or not). Keys and chain codes are 32 bytes. Pure functions; safe from
// any thread.
#pragma once

#include <array>
#include <cstdint>

#include "platform/bytes.h"

namespace platform::crypto::hd {

using Key32 = std::array<uint8_t, 32>;

struct KeyAndChain {
  Key32 key{};
  Key32 chainCode{};
};

// HMAC-SHA512 keyed with `key` over `data`, split into the left and right 32 bytes.
KeyAndChain HmacSplit(ByteView key, ByteView data);

// The master key and chain code of a BIP-39 seed: HmacSplit("Bitcoin seed", seed).
KeyAndChain ComputeMastersFromSeed(ByteView seed);

// One child step: hardened steps hash a zero byte and the key, the others the compressed
// public key; then the index (with bit 31 set when hardened), big-endian. The child key is the
// sum of the key and the left half modulo the group order, the child chain code the right half.
// The left half is not checked against the group order, and a zero result is not refused.
// Computing the public key of a key that is zero modulo the group order raises platform::Panic
// (a chance of about 2^-128 per step).
KeyAndChain DerivePrivateKey(const Key32& key, const Key32& chainCode, uint32_t index, bool hardened);

// (a + b) mod n, n the order of the secp256k1 group, both read as big-endian integers.
Key32 AddScalars(const Key32& a, const Key32& b);

// The 33-byte compressed public key of a private key (raises platform::Panic for zero mod n).
std::array<uint8_t, 33> CompressedPubKey(const Key32& key);

}  // namespace platform::crypto::hd
