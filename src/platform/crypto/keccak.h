// The Keccak-f[1600] permutation and a sponge over it. The permutation is exposed for protocol
// layers that drive the state themselves (transcripts); the sponge serves the fixed-output
// hashes (Keccak-256, SHA3-256). Pure computation; an object belongs to one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "platform/bytes.h"

namespace platform::crypto {

// Applies the 24 rounds of Keccak-f[1600] to `state` in place. Lane (x, y) is state[x + 5*y];
// lanes are read from and written to bytes in little-endian order by callers.
void KeccakF1600(std::array<uint64_t, 25>& state);

// A sponge with a rate of `rateBytes` (a multiple of 8, below 200) and a padding that starts with
// `domainByte` and ends with 0x80 (0x01 for Keccak, 0x06 for SHA-3, 0x1f for SHAKE). Absorb any
// amount of input, then Squeeze any amount of output; absorbing after the first squeeze is a
// programming error (it throws std::logic_error).
class KeccakSponge {
 public:
  KeccakSponge(size_t rateBytes, uint8_t domainByte);

  void Absorb(ByteView data);
  void Squeeze(std::span<uint8_t> out);

 private:
  void XorByte(size_t pos, uint8_t b);
  // XORs `n` input bytes into the rate from pos_ on; pos_ + n must not pass the rate.
  void XorPartial(const uint8_t* p, size_t n);
  uint8_t ByteAt(size_t pos) const;

  std::array<uint64_t, 25> state_{};
  size_t rate_;
  uint8_t domain_;
  size_t pos_ = 0;  // next byte of the rate to absorb into or squeeze from
  bool squeezing_ = false;
};

}  // namespace platform::crypto
