// Merlin transcripts over STROBE-128 (Keccak-f[1600], 128-bit security): the Fiat-Shamir layer
// of sr25519 signatures. A transcript absorbs labelled messages and yields challenge bytes that
// depend on everything absorbed; its RNG mixes secret witness bytes and fresh randomness into a
// copy of the transcript. A transcript belongs to one thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/bytes.h"

namespace engine::crypto::sr25519 {

class Strobe128 {
 public:
  explicit Strobe128(platform::ByteView protocolLabel);
  void MetaAD(platform::ByteView data, bool more);
  void AD(platform::ByteView data, bool more);
  void PRF(std::span<uint8_t> out, bool more);
  void Key(platform::ByteView data, bool more);

 private:
  void RunF();
  void Absorb(platform::ByteView data);
  void Overwrite(platform::ByteView data);
  void Squeeze(std::span<uint8_t> out);
  void BeginOp(uint8_t flags, bool more);

  std::array<uint8_t, 200> st_{};
  uint8_t pos_ = 0;
  uint8_t pos_begin_ = 0;
  uint8_t cur_flags_ = 0;
};

class Transcript {
 public:
  explicit Transcript(std::string_view label);
  void AppendMessage(std::string_view label, platform::ByteView message);
  void AppendU64(std::string_view label, uint64_t x);
  void ChallengeBytes(std::string_view label, std::span<uint8_t> out);
  // 64 bytes of witness output: the transcript rekeyed with `witness` under `label`, then with 32
  // fresh random bytes (so a faulty random source alone cannot leak the witness).
  void WitnessBytes(std::string_view label, platform::ByteView witness, std::span<uint8_t> out) const;

 private:
  Strobe128 strobe_;
};

}  // namespace engine::crypto::sr25519
