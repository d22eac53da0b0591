// The engine's hash: SHA-256, and its first 20 bytes for addresses. Pure functions.
#pragma once

#include <cstddef>

#include "platform/bytes.h"
#include "platform/crypto/hash.h"

namespace engine::crypto::tmhash {

inline constexpr size_t Size = 32;
inline constexpr size_t TruncatedSize = 20;
inline constexpr size_t BlockSize = 64;

inline platform::Bytes Sum(platform::ByteView b) {
  auto h = platform::crypto::Sha256(b);
  return platform::Bytes(h.begin(), h.end());
}

inline platform::Bytes SumTruncated(platform::ByteView b) {
  auto h = platform::crypto::Sha256(b);
  return platform::Bytes(h.begin(), h.begin() + TruncatedSize);
}

}  // namespace engine::crypto::tmhash
