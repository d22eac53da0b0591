// A key pair from fixed bytes, for fuzz targets whose seeds name peers or carry signed records:
// the same key every run, so that the seeds stay valid.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "p2p/core/crypto/key.h"

namespace fuzz {

inline p2p::core::crypto::PrivKeyPtr FixedKey(uint8_t tag) {
  namespace crypto = p2p::core::crypto;
  crypto::RandomReader r = [tag](std::span<uint8_t> out) -> platform::Result<void> {
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(tag * 31 + i * 7);
    return {};
  };
  auto kp = crypto::GenerateKeyPairWithReader(int(crypto::KeyType_Ed25519), 0, r);
  if (!kp) {
    std::fprintf(stderr, "fixed key %u\n", tag);
    std::abort();
  }
  return kp->first;
}

}  // namespace fuzz
