#include "platform/crypto/keccak.h"

#include <bit>
#include <cstring>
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

// Lane complementing: these lanes are held inverted during the rounds. The pattern comes back at
// the end of every round, and with it chi needs one NOT per row instead of five: the other
// four terms become an AND or an OR of the stored values.
constexpr size_t kComplementedLanes[] = {1, 2, 8, 12, 17, 20};

uint64_t LoadLane(const uint8_t* p) {
  uint64_t lane = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&lane, p, 8);
  } else {
    for (int k = 7; k >= 0; --k) lane = lane << 8 | p[k];
  }
  return lane;
}

}  // namespace

void KeccakF1600(std::array<uint64_t, 25>& state) {
  // Rounds alternate between the state (a) and a second set of lanes (e), two per iteration, so
  // that no lane is copied back. Each output row is computed from its five source lanes right
  // away (theta's D, rho and pi, then chi), which keeps about fifteen values live at a time, and
  // the column parities of the next round's theta (c) are summed as the rows come out.
  std::array<uint64_t, 25>& a = state;
  std::array<uint64_t, 25> e;
  for (size_t i : kComplementedLanes) a[i] = ~a[i];
  uint64_t c0 = a[0] ^ a[5] ^ a[10] ^ a[15] ^ a[20];
  uint64_t c1 = a[1] ^ a[6] ^ a[11] ^ a[16] ^ a[21];
  uint64_t c2 = a[2] ^ a[7] ^ a[12] ^ a[17] ^ a[22];
  uint64_t c3 = a[3] ^ a[8] ^ a[13] ^ a[18] ^ a[23];
  uint64_t c4 = a[4] ^ a[9] ^ a[14] ^ a[19] ^ a[24];
  uint64_t d0, d1, d2, d3, d4, b0, b1, b2, b3, b4, n;
  for (size_t r = 0; r < 24; r += 2) {
    d0 = c4 ^ std::rotl(c1, 1);
    d1 = c0 ^ std::rotl(c2, 1);
    d2 = c1 ^ std::rotl(c3, 1);
    d3 = c2 ^ std::rotl(c4, 1);
    d4 = c3 ^ std::rotl(c0, 1);
    b0 = a[0] ^ d0;
    b1 = std::rotl(a[6] ^ d1, 44);
    b2 = std::rotl(a[12] ^ d2, 43);
    b3 = std::rotl(a[18] ^ d3, 21);
    b4 = std::rotl(a[24] ^ d4, 14);
    n = ~b2;
    e[0] = b0 ^ (b1 | b2);
    e[1] = b1 ^ (n | b3);
    e[2] = b2 ^ (b3 & b4);
    e[3] = b3 ^ (b4 | b0);
    e[4] = b4 ^ (b0 & b1);
    e[0] ^= kRoundConstants[r];
    c0 = e[0];
    c1 = e[1];
    c2 = e[2];
    c3 = e[3];
    c4 = e[4];
    b0 = std::rotl(a[3] ^ d3, 28);
    b1 = std::rotl(a[9] ^ d4, 20);
    b2 = std::rotl(a[10] ^ d0, 3);
    b3 = std::rotl(a[16] ^ d1, 45);
    b4 = std::rotl(a[22] ^ d2, 61);
    n = ~b4;
    e[5] = b0 ^ (b1 | b2);
    e[6] = b1 ^ (b2 & b3);
    e[7] = b2 ^ (b3 | n);
    e[8] = b3 ^ (b4 | b0);
    e[9] = b4 ^ (b0 & b1);
    c0 ^= e[5];
    c1 ^= e[6];
    c2 ^= e[7];
    c3 ^= e[8];
    c4 ^= e[9];
    b0 = std::rotl(a[1] ^ d1, 1);
    b1 = std::rotl(a[7] ^ d2, 6);
    b2 = std::rotl(a[13] ^ d3, 25);
    b3 = std::rotl(a[19] ^ d4, 8);
    b4 = std::rotl(a[20] ^ d0, 18);
    n = ~b3;
    e[10] = b0 ^ (b1 | b2);
    e[11] = b1 ^ (b2 & b3);
    e[12] = b2 ^ (n & b4);
    e[13] = n ^ (b4 | b0);
    e[14] = b4 ^ (b0 & b1);
    c0 ^= e[10];
    c1 ^= e[11];
    c2 ^= e[12];
    c3 ^= e[13];
    c4 ^= e[14];
    b0 = std::rotl(a[4] ^ d4, 27);
    b1 = std::rotl(a[5] ^ d0, 36);
    b2 = std::rotl(a[11] ^ d1, 10);
    b3 = std::rotl(a[17] ^ d2, 15);
    b4 = std::rotl(a[23] ^ d3, 56);
    n = ~b3;
    e[15] = b0 ^ (b1 & b2);
    e[16] = b1 ^ (b2 | b3);
    e[17] = b2 ^ (n | b4);
    e[18] = n ^ (b4 & b0);
    e[19] = b4 ^ (b0 | b1);
    c0 ^= e[15];
    c1 ^= e[16];
    c2 ^= e[17];
    c3 ^= e[18];
    c4 ^= e[19];
    b0 = std::rotl(a[2] ^ d2, 62);
    b1 = std::rotl(a[8] ^ d3, 55);
    b2 = std::rotl(a[14] ^ d4, 39);
    b3 = std::rotl(a[15] ^ d0, 41);
    b4 = std::rotl(a[21] ^ d1, 2);
    n = ~b1;
    e[20] = b0 ^ (n & b2);
    e[21] = n ^ (b2 | b3);
    e[22] = b2 ^ (b3 & b4);
    e[23] = b3 ^ (b4 | b0);
    e[24] = b4 ^ (b0 & b1);
    c0 ^= e[20];
    c1 ^= e[21];
    c2 ^= e[22];
    c3 ^= e[23];
    c4 ^= e[24];
    d0 = c4 ^ std::rotl(c1, 1);
    d1 = c0 ^ std::rotl(c2, 1);
    d2 = c1 ^ std::rotl(c3, 1);
    d3 = c2 ^ std::rotl(c4, 1);
    d4 = c3 ^ std::rotl(c0, 1);
    b0 = e[0] ^ d0;
    b1 = std::rotl(e[6] ^ d1, 44);
    b2 = std::rotl(e[12] ^ d2, 43);
    b3 = std::rotl(e[18] ^ d3, 21);
    b4 = std::rotl(e[24] ^ d4, 14);
    n = ~b2;
    a[0] = b0 ^ (b1 | b2);
    a[1] = b1 ^ (n | b3);
    a[2] = b2 ^ (b3 & b4);
    a[3] = b3 ^ (b4 | b0);
    a[4] = b4 ^ (b0 & b1);
    a[0] ^= kRoundConstants[r + 1];
    c0 = a[0];
    c1 = a[1];
    c2 = a[2];
    c3 = a[3];
    c4 = a[4];
    b0 = std::rotl(e[3] ^ d3, 28);
    b1 = std::rotl(e[9] ^ d4, 20);
    b2 = std::rotl(e[10] ^ d0, 3);
    b3 = std::rotl(e[16] ^ d1, 45);
    b4 = std::rotl(e[22] ^ d2, 61);
    n = ~b4;
    a[5] = b0 ^ (b1 | b2);
    a[6] = b1 ^ (b2 & b3);
    a[7] = b2 ^ (b3 | n);
    a[8] = b3 ^ (b4 | b0);
    a[9] = b4 ^ (b0 & b1);
    c0 ^= a[5];
    c1 ^= a[6];
    c2 ^= a[7];
    c3 ^= a[8];
    c4 ^= a[9];
    b0 = std::rotl(e[1] ^ d1, 1);
    b1 = std::rotl(e[7] ^ d2, 6);
    b2 = std::rotl(e[13] ^ d3, 25);
    b3 = std::rotl(e[19] ^ d4, 8);
    b4 = std::rotl(e[20] ^ d0, 18);
    n = ~b3;
    a[10] = b0 ^ (b1 | b2);
    a[11] = b1 ^ (b2 & b3);
    a[12] = b2 ^ (n & b4);
    a[13] = n ^ (b4 | b0);
    a[14] = b4 ^ (b0 & b1);
    c0 ^= a[10];
    c1 ^= a[11];
    c2 ^= a[12];
    c3 ^= a[13];
    c4 ^= a[14];
    b0 = std::rotl(e[4] ^ d4, 27);
    b1 = std::rotl(e[5] ^ d0, 36);
    b2 = std::rotl(e[11] ^ d1, 10);
    b3 = std::rotl(e[17] ^ d2, 15);
    b4 = std::rotl(e[23] ^ d3, 56);
    n = ~b3;
    a[15] = b0 ^ (b1 & b2);
    a[16] = b1 ^ (b2 | b3);
    a[17] = b2 ^ (n | b4);
    a[18] = n ^ (b4 & b0);
    a[19] = b4 ^ (b0 | b1);
    c0 ^= a[15];
    c1 ^= a[16];
    c2 ^= a[17];
    c3 ^= a[18];
    c4 ^= a[19];
    b0 = std::rotl(e[2] ^ d2, 62);
    b1 = std::rotl(e[8] ^ d3, 55);
    b2 = std::rotl(e[14] ^ d4, 39);
    b3 = std::rotl(e[15] ^ d0, 41);
    b4 = std::rotl(e[21] ^ d1, 2);
    n = ~b1;
    a[20] = b0 ^ (n & b2);
    a[21] = n ^ (b2 | b3);
    a[22] = b2 ^ (b3 & b4);
    a[23] = b3 ^ (b4 | b0);
    a[24] = b4 ^ (b0 & b1);
    c0 ^= a[20];
    c1 ^= a[21];
    c2 ^= a[22];
    c3 ^= a[23];
    c4 ^= a[24];
  }
  for (size_t i : kComplementedLanes) a[i] = ~a[i];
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
  // Whole blocks straight from the input while the rate is empty, the common case for long inputs.
  if (pos_ == 0) {
    for (; data.size() - i >= rate_; i += rate_) {
      for (size_t k = 0; k < rate_ / 8; ++k) state_[k] ^= LoadLane(data.data() + i + 8 * k);
      KeccakF1600(state_);
    }
  }
  // Then whole lanes while aligned, and single bytes.
  while (i < data.size()) {
    if (pos_ % 8 == 0 && data.size() - i >= 8 && pos_ + 8 <= rate_) {
      state_[pos_ / 8] ^= LoadLane(data.data() + i);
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
