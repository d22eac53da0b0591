// The content-defined splitters' cut rule written out plainly, one byte and one table look-up
// at a time with no lanes, no read-ahead and no shortcuts, for tests and fuzz targets to
// compare the splitters against. Not for production use: it is several times slower.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/bytes.h"

namespace platform::chunker::byte_at_a_time {

// Where a splitter over `data` cuts: the chunk sizes in order, the last one ending at the end
// of the data. With `decidedOnly` the last chunk is left out when it ends only because the data
// does (no cut and short of max): what a splitter can return before a read error.
template <class Hash>
std::vector<size_t> Cuts(const Hash& h, ByteView data, size_t min, size_t max,
                         bool decidedOnly = false) {
  constexpr size_t W = Hash::kWindow;
  if (max == 0) max = 1;
  size_t hashStart = min > W ? min - W : 0;
  if (hashStart > max - 1) hashStart = max - 1;
  const uint8_t* d = data.data();
  const size_t size = data.size();
  std::vector<size_t> out;
  size_t start = 0;
  while (start < size) {
    typename Hash::State st{};
    size_t hashed = 0, n = 0;
    bool decided = false;
    while (start + n < size) {
      const size_t off = n++;
      if (off >= hashStart) {
        const uint8_t in = d[start + off];
        st = hashed < W ? h.Warm(st, in) : h.Roll(st, in, d[start + off - W]);
        ++hashed;
        if (n >= min && (Hash::kCutsWhileWarming || hashed >= W) && h.Cut(st)) {
          decided = true;
          break;
        }
      }
      if (n == max) {
        decided = true;
        break;
      }
    }
    if (!decided && decidedOnly) break;
    out.push_back(size_t{n});  // a copy: `n` stays a register in the loop above
    start += n;
  }
  return out;
}

class Rabin {
 public:
  static constexpr size_t kWindow = 64;
  static constexpr bool kCutsWhileWarming = true;
  using State = uint64_t;
  explicit Rabin(uint64_t avg) : avg_(avg) {
    constexpr uint64_t kPoly = 0x3DA3358B4DC173ull;
    for (uint64_t t = 0; t < 256; ++t) {
      uint64_t x = t << 53;
      for (int d = 63; d >= 53; --d) {
        if (x & (uint64_t{1} << d)) x ^= kPoly << (d - 53);
      }
      mod_[t] = x ^ (t << 53);
    }
    for (uint64_t b = 0; b < 256; ++b) {
      uint64_t fp = Warm(0, static_cast<uint8_t>(b));
      for (size_t i = 0; i + 1 < kWindow; ++i) fp = Warm(fp, 0);
      out_[b] = fp;
    }
  }
  State Warm(State fp, uint8_t in) const { return ((fp << 8) | in) ^ mod_[fp >> 45]; }
  State Roll(State fp, uint8_t in, uint8_t out) const { return Warm(fp ^ out_[out], in); }
  bool Cut(State fp) const { return fp % avg_ == avg_ - 1; }

 private:
  uint64_t avg_;
  uint64_t mod_[256] = {}, out_[256] = {};
};

class Buzhash {
 public:
  static constexpr size_t kWindow = 32;
  static constexpr bool kCutsWhileWarming = false;
  using State = uint32_t;
  Buzhash() {
    uint64_t s = 0x9e3779b97f4a7c15ull;
    for (auto& t : table_) {
      s += 0x9e3779b97f4a7c15ull;
      uint64_t z = s;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      t = static_cast<uint32_t>(z ^ (z >> 31));
    }
  }
  State Warm(State h, uint8_t in) const { return ((h << 1) | (h >> 31)) ^ table_[in]; }
  State Roll(State h, uint8_t in, uint8_t out) const { return Warm(h, in) ^ table_[out]; }
  bool Cut(State h) const { return (h & ((1u << 17) - 1)) == 0; }

 private:
  uint32_t table_[256] = {};
};

inline std::vector<size_t> RabinCuts(ByteView data, size_t min, size_t avg, size_t max,
                                     bool decidedOnly = false) {
  return Cuts(Rabin(avg), data, min, max, decidedOnly);
}
inline std::vector<size_t> BuzhashCuts(ByteView data, bool decidedOnly = false) {
  return Cuts(Buzhash(), data, 128 << 10, 512 << 10, decidedOnly);
}

}  // namespace platform::chunker::byte_at_a_time
