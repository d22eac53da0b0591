#include "platform/crypto/keccak.h"

#include <bit>
#include <stdexcept>

namespace platform::crypto {
namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rotation of lane (x, y), indexed x + 5*y.
constexpr int kRho[25] = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                          25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};

}  // namespace

void KeccakF1600(std::array<uint64_t, 25>& a) {
  for (uint64_t rc : kRoundConstants) {
    // theta
    uint64_t c[5];
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) {
      uint64_t d = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) a[x + y] ^= d;
    }
    // rho and pi: lane (x, y) moves to (y, 2x + 3y)
    uint64_t b[25];
    for (int x = 0; x < 5; ++x) {
      for (int y = 0; y < 5; ++y) {
        b[y + 5 * ((2 * x + 3 * y) % 5)] = std::rotl(a[x + 5 * y], kRho[x + 5 * y]);
      }
    }
    // chi
    for (int y = 0; y < 25; y += 5) {
      for (int x = 0; x < 5; ++x) {
        a[x + y] = b[x + y] ^ (~b[(x + 1) % 5 + y] & b[(x + 2) % 5 + y]);
      }
    }
    // iota
    a[0] ^= rc;
  }
}

KeccakSponge::KeccakSponge(size_t rateBytes, uint8_t domainByte)
    : rate_(rateBytes), domain_(domainByte) {
  if (rateBytes == 0 || rateBytes >= 200 || rateBytes % 8 != 0) {
    throw std::invalid_argument("keccak sponge: rate must be a multiple of 8 below 200");
  }
}

void KeccakSponge::XorByte(size_t pos, uint8_t b) {
  state_[pos / 8] ^= uint64_t{b} << (8 * (pos % 8));
}

uint8_t KeccakSponge::ByteAt(size_t pos) const {
  return static_cast<uint8_t>(state_[pos / 8] >> (8 * (pos % 8)));
}

void KeccakSponge::Absorb(ByteView data) {
  if (squeezing_) throw std::logic_error("keccak sponge: absorb after squeeze");
  size_t i = 0;
  // Whole lanes while aligned, the common case for long inputs.
  while (i < data.size()) {
    if (pos_ % 8 == 0 && data.size() - i >= 8 && pos_ + 8 <= rate_) {
      uint64_t lane = 0;
      for (int k = 7; k >= 0; --k) lane = lane << 8 | data[i + static_cast<size_t>(k)];
      state_[pos_ / 8] ^= lane;
      pos_ += 8;
      i += 8;
    } else {
      XorByte(pos_++, data[i++]);
    }
    if (pos_ == rate_) {
      KeccakF1600(state_);
      pos_ = 0;
    }
  }
}

void KeccakSponge::Squeeze(std::span<uint8_t> out) {
  if (!squeezing_) {
    XorByte(pos_, domain_);
    XorByte(rate_ - 1, 0x80);
    KeccakF1600(state_);
    pos_ = 0;
    squeezing_ = true;
  }
  for (uint8_t& b : out) {
    if (pos_ == rate_) {
      KeccakF1600(state_);
      pos_ = 0;
    }
    b = ByteAt(pos_++);
  }
}

}  // namespace platform::crypto
