#include "platform/crypto/blake2.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace platform::crypto {

namespace {

// One engine for both widths: W is the word type, the rotation amounts and round count follow.
template <class W, int Rounds, int R1, int R2, int R3, int R4>
struct Blake2 {
  static constexpr size_t kBlock = 16 * sizeof(W);
  std::array<W, 8> h;
  W t0 = 0, t1 = 0;

  static W Rotr(W x, int n) { return static_cast<W>((x >> n) | (x << (8 * sizeof(W) - n))); }

  static W Load(const uint8_t* p) {
    W v = 0;
    for (size_t i = 0; i < sizeof(W); ++i) v |= static_cast<W>(p[i]) << (8 * i);
    return v;
  }

  void Compress(const uint8_t* block, bool last, const std::array<W, 8>& iv) {
    static constexpr uint8_t kSigma[12][16] = {
        {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
        {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
        {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
        {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
        {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
        {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
        {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
        {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
        {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
        {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
        {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
        {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    };
    W m[16];
    for (int i = 0; i < 16; ++i) m[i] = Load(block + i * sizeof(W));
    W v[16];
    for (int i = 0; i < 8; ++i) {
      v[i] = h[i];
      v[i + 8] = iv[i];
    }
    v[12] ^= t0;
    v[13] ^= t1;
    if (last) v[14] = static_cast<W>(~v[14]);
    auto g = [&](int a, int b, int c, int d, W x, W y) {
      v[a] = static_cast<W>(v[a] + v[b] + x);
      v[d] = Rotr(v[d] ^ v[a], R1);
      v[c] = static_cast<W>(v[c] + v[d]);
      v[b] = Rotr(v[b] ^ v[c], R2);
      v[a] = static_cast<W>(v[a] + v[b] + y);
      v[d] = Rotr(v[d] ^ v[a], R3);
      v[c] = static_cast<W>(v[c] + v[d]);
      v[b] = Rotr(v[b] ^ v[c], R4);
    };
    for (int r = 0; r < Rounds; ++r) {
      const uint8_t* s = kSigma[r];
      g(0, 4, 8, 12, m[s[0]], m[s[1]]);
      g(1, 5, 9, 13, m[s[2]], m[s[3]]);
      g(2, 6, 10, 14, m[s[4]], m[s[5]]);
      g(3, 7, 11, 15, m[s[6]], m[s[7]]);
      g(0, 5, 10, 15, m[s[8]], m[s[9]]);
      g(1, 6, 11, 12, m[s[10]], m[s[11]]);
      g(2, 7, 8, 13, m[s[12]], m[s[13]]);
      g(3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
  }

  void Count(size_t n) {
    const W before = t0;
    t0 = static_cast<W>(t0 + static_cast<W>(n));
    if (t0 < before) ++t1;
  }

  Bytes Sum(ByteView data, size_t outLen, const std::array<W, 8>& iv) {
    h = iv;
    // Parameter block: digest length, no key, fanout 1, depth 1.
    h[0] ^= static_cast<W>(0x01010000u | static_cast<uint32_t>(outLen));
    size_t pos = 0;
    // Every full block but the last is compressed as it comes; the last one (full or not,
    // possibly empty) carries the final flag.
    while (data.size() - pos > kBlock) {
      Count(kBlock);
      Compress(data.data() + pos, false, iv);
      pos += kBlock;
    }
    uint8_t last[kBlock] = {};
    const size_t rest = data.size() - pos;
    if (rest > 0) std::memcpy(last, data.data() + pos, rest);
    Count(rest);
    Compress(last, true, iv);
    Bytes out(outLen);
    for (size_t i = 0; i < outLen; ++i) {
      out[i] = static_cast<uint8_t>(h[i / sizeof(W)] >> (8 * (i % sizeof(W))));
    }
    return out;
  }
};

constexpr std::array<uint64_t, 8> kIvB = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};
constexpr std::array<uint32_t, 8> kIvS = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                          0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};

}  // namespace

Result<Bytes> Blake2b(ByteView data, size_t outLen) {
  if (outLen < 1 || outLen > kBlake2bMaxBytes) {
    return Err("invalid BLAKE2b digest length " + std::to_string(outLen));
  }
  Blake2<uint64_t, 12, 32, 24, 16, 63> e;
  return e.Sum(data, outLen, kIvB);
}

Result<Bytes> Blake2s(ByteView data, size_t outLen) {
  if (outLen < 1 || outLen > kBlake2sMaxBytes) {
    return Err("invalid BLAKE2s digest length " + std::to_string(outLen));
  }
  Blake2<uint32_t, 10, 16, 12, 8, 7> e;
  return e.Sum(data, outLen, kIvS);
}

}  // namespace platform::crypto
