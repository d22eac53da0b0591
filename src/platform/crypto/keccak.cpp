#include "platform/crypto/keccak.h"

#include <algorithm>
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

uint64_t LoadLane(const uint8_t* p) {
  uint64_t lane = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&lane, p, 8);
  } else {
    for (int k = 7; k >= 0; --k) lane = lane << 8 | p[k];
  }
  return lane;
}

// Lane complementing: lanes 1, 2, 8, 12, 17 and 20 are held inverted while the state sits in
// locals. The pattern comes back at the end of every round, and with it chi needs one NOT per row
// instead of five: the other four terms become an AND or an OR of the stored values. Input XORed
// into an inverted lane gives the inverted sum, so absorbing needs no fix-up either.
#define KECCAK_LOAD(s) \
  a00 = (s)[0]; a01 = ~(s)[1]; a02 = ~(s)[2]; a03 = (s)[3]; a04 = (s)[4]; \
  a05 = (s)[5]; a06 = (s)[6]; a07 = (s)[7]; a08 = ~(s)[8]; a09 = (s)[9]; \
  a10 = (s)[10]; a11 = (s)[11]; a12 = ~(s)[12]; a13 = (s)[13]; a14 = (s)[14]; \
  a15 = (s)[15]; a16 = (s)[16]; a17 = ~(s)[17]; a18 = (s)[18]; a19 = (s)[19]; \
  a20 = ~(s)[20]; a21 = (s)[21]; a22 = (s)[22]; a23 = (s)[23]; a24 = (s)[24]; \
  static_assert(true)

#define KECCAK_STORE(s) \
  (s)[0] = a00; (s)[1] = ~a01; (s)[2] = ~a02; (s)[3] = a03; (s)[4] = a04; \
  (s)[5] = a05; (s)[6] = a06; (s)[7] = a07; (s)[8] = ~a08; (s)[9] = a09; \
  (s)[10] = a10; (s)[11] = a11; (s)[12] = ~a12; (s)[13] = a13; (s)[14] = a14; \
  (s)[15] = a15; (s)[16] = a16; (s)[17] = ~a17; (s)[18] = a18; (s)[19] = a19; \
  (s)[20] = ~a20; (s)[21] = a21; (s)[22] = a22; (s)[23] = a23; (s)[24] = a24; \
  static_assert(true)

// Lane (x, y) of the state is held in a local named <prefix><x + 5*y>, two digits.
#define KECCAK_LANES(p)                                                                         \
  uint64_t p##00, p##01, p##02, p##03, p##04, p##05, p##06, p##07, p##08, p##09, p##10, p##11, \
      p##12, p##13, p##14, p##15, p##16, p##17, p##18, p##19, p##20, p##21, p##22, p##23, p##24

// One round from the lanes named A into the lanes named E. On entry c0..c4 hold the column
// parities of A; on exit they hold those of E, summed as the rows come out so that the next
// round's theta reads no lane twice. Each output row is computed from its five source lanes right
// away (theta's D, rho and pi, then chi with the complemented lanes), which keeps about fifteen
// values live at a time.
#define KECCAK_ROUND(A, E, rc)                 \
  d0 = c4 ^ std::rotl(c1, 1);                  \
  d1 = c0 ^ std::rotl(c2, 1);                  \
  d2 = c1 ^ std::rotl(c3, 1);                  \
  d3 = c2 ^ std::rotl(c4, 1);                  \
  d4 = c3 ^ std::rotl(c0, 1);                  \
  b0 = A##00 ^ d0;                             \
  b1 = std::rotl(A##06 ^ d1, 44);              \
  b2 = std::rotl(A##12 ^ d2, 43);              \
  b3 = std::rotl(A##18 ^ d3, 21);              \
  b4 = std::rotl(A##24 ^ d4, 14);              \
  E##00 = b0 ^ (b1 | b2) ^ (rc);               \
  E##01 = b1 ^ (~b2 | b3);                     \
  E##02 = b2 ^ (b3 & b4);                      \
  E##03 = b3 ^ (b4 | b0);                      \
  E##04 = b4 ^ (b0 & b1);                      \
  c0 = E##00;                                  \
  c1 = E##01;                                  \
  c2 = E##02;                                  \
  c3 = E##03;                                  \
  c4 = E##04;                                  \
  b0 = std::rotl(A##03 ^ d3, 28);              \
  b1 = std::rotl(A##09 ^ d4, 20);              \
  b2 = std::rotl(A##10 ^ d0, 3);               \
  b3 = std::rotl(A##16 ^ d1, 45);              \
  b4 = std::rotl(A##22 ^ d2, 61);              \
  E##05 = b0 ^ (b1 | b2);                      \
  E##06 = b1 ^ (b2 & b3);                      \
  E##07 = b2 ^ (b3 | ~b4);                     \
  E##08 = b3 ^ (b4 | b0);                      \
  E##09 = b4 ^ (b0 & b1);                      \
  c0 ^= E##05;                                 \
  c1 ^= E##06;                                 \
  c2 ^= E##07;                                 \
  c3 ^= E##08;                                 \
  c4 ^= E##09;                                 \
  b0 = std::rotl(A##01 ^ d1, 1);               \
  b1 = std::rotl(A##07 ^ d2, 6);               \
  b2 = std::rotl(A##13 ^ d3, 25);              \
  b3 = std::rotl(A##19 ^ d4, 8);               \
  b4 = std::rotl(A##20 ^ d0, 18);              \
  n = ~b3;                                     \
  E##10 = b0 ^ (b1 | b2);                      \
  E##11 = b1 ^ (b2 & b3);                      \
  E##12 = b2 ^ (n & b4);                       \
  E##13 = n ^ (b4 | b0);                       \
  E##14 = b4 ^ (b0 & b1);                      \
  c0 ^= E##10;                                 \
  c1 ^= E##11;                                 \
  c2 ^= E##12;                                 \
  c3 ^= E##13;                                 \
  c4 ^= E##14;                                 \
  b0 = std::rotl(A##04 ^ d4, 27);              \
  b1 = std::rotl(A##05 ^ d0, 36);              \
  b2 = std::rotl(A##11 ^ d1, 10);              \
  b3 = std::rotl(A##17 ^ d2, 15);              \
  b4 = std::rotl(A##23 ^ d3, 56);              \
  n = ~b3;                                     \
  E##15 = b0 ^ (b1 & b2);                      \
  E##16 = b1 ^ (b2 | b3);                      \
  E##17 = b2 ^ (n | b4);                       \
  E##18 = n ^ (b4 & b0);                       \
  E##19 = b4 ^ (b0 | b1);                      \
  c0 ^= E##15;                                 \
  c1 ^= E##16;                                 \
  c2 ^= E##17;                                 \
  c3 ^= E##18;                                 \
  c4 ^= E##19;                                 \
  b0 = std::rotl(A##02 ^ d2, 62);              \
  b1 = std::rotl(A##08 ^ d3, 55);              \
  b2 = std::rotl(A##14 ^ d4, 39);              \
  b3 = std::rotl(A##15 ^ d0, 41);              \
  b4 = std::rotl(A##21 ^ d1, 2);               \
  n = ~b1;                                     \
  E##20 = b0 ^ (n & b2);                       \
  E##21 = n ^ (b2 | b3);                       \
  E##22 = b2 ^ (b3 & b4);                      \
  E##23 = b3 ^ (b4 | b0);                      \
  E##24 = b4 ^ (b0 & b1);                      \
  c0 ^= E##20;                                 \
  c1 ^= E##21;                                 \
  c2 ^= E##22;                                 \
  c3 ^= E##23;                                 \
  c4 ^= E##24;

// The 24 rounds, two per iteration: the first writes e from a and the second a from e, so no
// lane is ever copied back. Two rounds rather than all 24 written out, because the fully
// unrolled body (over 20 KB of code) no longer fits the decoded-instruction cache and measured
// about 15 % slower than this loop on x86-64.
#define KECCAK_PERMUTE() \
  c0 = a00 ^ a05 ^ a10 ^ a15 ^ a20; \
  c1 = a01 ^ a06 ^ a11 ^ a16 ^ a21; \
  c2 = a02 ^ a07 ^ a12 ^ a17 ^ a22; \
  c3 = a03 ^ a08 ^ a13 ^ a18 ^ a23; \
  c4 = a04 ^ a09 ^ a14 ^ a19 ^ a24; \
  for (size_t r = 0; r < 24; r += 2) { \
    KECCAK_ROUND(a, e, kRoundConstants[r]) \
    KECCAK_ROUND(e, a, kRoundConstants[r + 1]) \
  } \
  static_assert(true)

// XORs the first `lanes` lanes of the block at `p` into the state held in locals.
#define KECCAK_XOR_BLOCK(p, lanes) \
  if (0 < lanes) a00 ^= LoadLane(p + 0); \
  if (1 < lanes) a01 ^= LoadLane(p + 8); \
  if (2 < lanes) a02 ^= LoadLane(p + 16); \
  if (3 < lanes) a03 ^= LoadLane(p + 24); \
  if (4 < lanes) a04 ^= LoadLane(p + 32); \
  if (5 < lanes) a05 ^= LoadLane(p + 40); \
  if (6 < lanes) a06 ^= LoadLane(p + 48); \
  if (7 < lanes) a07 ^= LoadLane(p + 56); \
  if (8 < lanes) a08 ^= LoadLane(p + 64); \
  if (9 < lanes) a09 ^= LoadLane(p + 72); \
  if (10 < lanes) a10 ^= LoadLane(p + 80); \
  if (11 < lanes) a11 ^= LoadLane(p + 88); \
  if (12 < lanes) a12 ^= LoadLane(p + 96); \
  if (13 < lanes) a13 ^= LoadLane(p + 104); \
  if (14 < lanes) a14 ^= LoadLane(p + 112); \
  if (15 < lanes) a15 ^= LoadLane(p + 120); \
  if (16 < lanes) a16 ^= LoadLane(p + 128); \
  if (17 < lanes) a17 ^= LoadLane(p + 136); \
  if (18 < lanes) a18 ^= LoadLane(p + 144); \
  if (19 < lanes) a19 ^= LoadLane(p + 152); \
  if (20 < lanes) a20 ^= LoadLane(p + 160); \
  if (21 < lanes) a21 ^= LoadLane(p + 168); \
  if (22 < lanes) a22 ^= LoadLane(p + 176); \
  if (23 < lanes) a23 ^= LoadLane(p + 184); \
  static_assert(true)

void StoreLane(uint64_t lane, uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &lane, 8);
  } else {
    for (int k = 0; k < 8; ++k) p[k] = static_cast<uint8_t>(lane >> (8 * k));
  }
}

}  // namespace

void KeccakF1600(std::array<uint64_t, 25>& state) {
  KECCAK_LANES(a);
  KECCAK_LANES(e);
  uint64_t c0, c1, c2, c3, c4, d0, d1, d2, d3, d4, b0, b1, b2, b3, b4, n;
  KECCAK_LOAD(state);
  KECCAK_PERMUTE();
  KECCAK_STORE(state);
}

namespace {

// Absorbs the whole blocks at the front of `data` into `state` (which must have an empty rate)
// and returns how many bytes that took, a multiple of the rate. The state stays in locals from
// the first block to the last, and each block is read straight from the input.
template <size_t kLanes>
size_t AbsorbBlocksOf(std::array<uint64_t, 25>& state, size_t rateBytes, const uint8_t* data,
                      size_t size) {
  const size_t lanes = kLanes != 0 ? kLanes : rateBytes / 8;
  if (size < rateBytes) return 0;
  KECCAK_LANES(a);
  KECCAK_LANES(e);
  uint64_t c0, c1, c2, c3, c4, d0, d1, d2, d3, d4, b0, b1, b2, b3, b4, n;
  KECCAK_LOAD(state);
  size_t done = 0;
  for (; size - done >= rateBytes; done += rateBytes) {
    const uint8_t* p = data + done;
    KECCAK_XOR_BLOCK(p, lanes);
    KECCAK_PERMUTE();
  }
  KECCAK_STORE(state);
  return done;
}

size_t AbsorbBlocks(std::array<uint64_t, 25>& state, size_t rateBytes, const uint8_t* data,
                    size_t size) {
  if (rateBytes == 136) return AbsorbBlocksOf<17>(state, rateBytes, data, size);
  return AbsorbBlocksOf<0>(state, rateBytes, data, size);
}

}  // namespace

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

void KeccakSponge::XorPartial(const uint8_t* p, size_t n) {
  // Whole lanes while the position is on a lane boundary, single bytes around them.
  while (n > 0) {
    if (pos_ % 8 == 0 && n >= 8) {
      state_[pos_ / 8] ^= LoadLane(p);
      pos_ += 8;
      p += 8;
      n -= 8;
    } else {
      XorByte(pos_++, *p++);
      --n;
    }
  }
}

void KeccakSponge::Absorb(ByteView data) {
  if (squeezing_) throw std::logic_error("keccak sponge: absorb after squeeze");
  const uint8_t* p = data.data();
  size_t left = data.size();
  // A partly filled block is topped up first, so that input arriving in uneven pieces still
  // takes the whole-block path for the rest of each piece.
  if (pos_ != 0) {
    const size_t n = std::min(left, rate_ - pos_);
    XorPartial(p, n);
    p += n;
    left -= n;
    if (pos_ < rate_) return;
    KeccakF1600(state_);
    pos_ = 0;
  }
  const size_t done = AbsorbBlocks(state_, rate_, p, left);
  // What is left is shorter than the rate, so it never fills the block.
  XorPartial(p + done, left - done);
}

void KeccakSponge::Squeeze(std::span<uint8_t> out) {
  if (!squeezing_) {
    XorByte(pos_, domain_);
    XorByte(rate_ - 1, 0x80);
    KeccakF1600(state_);
    pos_ = 0;
    squeezing_ = true;
  }
  size_t i = 0;
  while (i < out.size()) {
    if (pos_ == rate_) {
      KeccakF1600(state_);
      pos_ = 0;
    }
    if (pos_ % 8 == 0 && out.size() - i >= 8) {
      StoreLane(state_[pos_ / 8], out.data() + i);
      pos_ += 8;
      i += 8;
    } else {
      out[i++] = ByteAt(pos_++);
    }
  }
}

}  // namespace platform::crypto
