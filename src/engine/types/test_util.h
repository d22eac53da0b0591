// Helpers shared by the engine record tests: deterministic ed25519 keys, block ids and signed
// votes.
#pragma once

#include <cstdint>
#include <string>

#include "engine/crypto/cryptoamino/codec.h"
#include "engine/crypto/ed25519/ed25519.h"
#include "engine/types/codec.h"
#include "engine/types/vote.h"

namespace engine::types::testing {

inline crypto::ed25519::PrivKeyEd25519 Key(uint8_t seed) {
  InitCodec();
  return crypto::ed25519::GenPrivKeyFromSeed(platform::Bytes(32, seed));
}

// A complete block id whose hashes are filled with `fill`.
inline BlockID MakeBlockID(uint8_t fill, int64_t total = 1) {
  InitCodec();
  return BlockID{platform::Bytes(32, fill), PartSetHeader{total, platform::Bytes(32, fill ^ 0xFF)}};
}

inline Vote MakeVote(const crypto::ed25519::PrivKeyEd25519& key, int64_t index, SignedMsgType type,
                     int64_t height, int64_t round, const BlockID& id,
                     std::string_view chainID = "test-chain") {
  Vote v;
  v.Type = type;
  v.Height = height;
  v.Round = round;
  v.BlockID = id;
  v.Timestamp = platform::gotext::Time::Unix(1600000000 + index, 123456789);
  v.ValidatorAddress = key.PubKey()->Address();
  v.ValidatorIndex = index;
  v.Signature = *key.Sign(v.SignBytes(chainID));
  return v;
}

}  // namespace engine::types::testing
