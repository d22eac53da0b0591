// Splits bytes with the content-defined splitters and checks every cut point against the
// plain byte-at-a-time rule. The first 8 bytes choose the splitter, its sizes and how the
// reader hands out its bytes; the rest is the data, stretched (repeated, and mixed with a
// generator seeded from the input) to a length the header chooses, so that runs long enough
// for the splitter's lanes and read-ahead regions come up. Any difference, or chunks that do
// not add up to the data, stops the run.
//
// Lengths stay within a few times the largest chunk (buzhash: up to 5 x 128 KiB, past its
// 512 KiB limit; Rabin: up to 22 x 2 KiB, three groups of its lanes), the
// data is stretched a word at a time, and the reader's tiny pieces come first and then grow:
// a run costs one to two milliseconds of CPU in the sanitizer build, so that the fuzzer can
// grow its inputs.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "platform/bytes.h"
#include "platform/chunker/chunker.h"

// The plain rule is the yardstick here, not what is tested: built without the sanitizers'
// checks and the coverage counters it costs a fraction of what it did (a third of a run).
// What it uses from other headers is declared above, outside the region.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("address", "undefined", "coverage"))), \
                             apply_to = function)
#endif
#include "platform/chunker/byte_at_a_time.h"
#if defined(__clang__)
#pragma clang attribute pop
#endif

namespace {

using platform::Bytes;

class PiecesReader final : public platform::chunker::Reader {
 public:
  PiecesReader(platform::ByteView b, uint32_t seed, size_t maxPiece)
      : data_(b), rng_(seed), maxPiece_(maxPiece) {}
  platform::Result<size_t> Read(std::span<uint8_t> buf) override {
    // Pieces as small as a byte for the first reads, where a splitter's buffering is tested;
    // later ones at least 4 KiB, so that a long stream is not read a byte at a time.
    const size_t least = reads_++ < 64 ? 1 : 4096;
    size_t n = std::uniform_int_distribution<size_t>(least, std::max(least, maxPiece_))(rng_);
    n = std::min({n, buf.size(), data_.size() - pos_});
    if (n == 0) return n;
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  platform::ByteView data_;
  std::mt19937 rng_;
  size_t maxPiece_, pos_ = 0, reads_ = 0;
};

size_t U16(const uint8_t* p) { return size_t{p[0]} | (size_t{p[1]} << 8); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const uint8_t* h = data;
  const uint8_t* body = data + 8;
  const size_t bodyLen = size - 8;
  const bool buzhash = (h[0] & 0x0f) == 0;
  const bool mix = (h[0] & 0x10) != 0;
  const bool pow2 = (h[0] & 0x20) != 0;
  // Up to 640 KiB for buzhash (its minimum is 128 KiB, its maximum 512 KiB), 44 KiB for Rabin
  // (three groups of its lanes).
  size_t len = bodyLen;
  if (bodyLen > 0) {
    // Buzhash: mostly up to 3 units, up to 5 (past its maximum) when the low bits of h[7] are
    // all set.
    const size_t units = buzhash ? static_cast<size_t>(h[0] >> 6) + ((h[7] & 7u) == 7 ? 2 : 0)
                                 : static_cast<size_t>(h[0] >> 6) * 5 + (h[7] & 7u);
    len = std::max(bodyLen, units << (buzhash ? 17 : 11));
  }
  // One buffer for every run, as large as a stretched input gets: a fresh one each run cost a
  // fifth of the run (zeroing it, and faulting in the pages of an allocation this large).
  static Bytes stretched((size_t{5} << 17) + 4096);
  if (stretched.size() < len) stretched.resize(len);
  const platform::ByteView in(stretched.data(), len);
  if (bodyLen > 0) {
    std::memcpy(stretched.data(), body, bodyLen);
    // Repeats by doubling the copied prefix, then mixes in a generator a word at a time.
    for (size_t have = bodyLen; have < len;) {
      const size_t n = std::min(have, len - have);
      std::memcpy(stretched.data() + have, in.data(), n);
      have += n;
    }
    if (mix) {
      uint64_t x = U16(h + 1) * 0x9E3779B97F4A7C15ull + bodyLen + 1;
      for (size_t i = bodyLen; i + 8 <= len; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        uint64_t w;
        std::memcpy(&w, in.data() + i, 8);
        w ^= x;
        std::memcpy(stretched.data() + i, &w, 8);
      }
    }
  }
  auto reader = std::make_shared<PiecesReader>(in, h[7], 1 + size_t{h[7]} * 613);
  std::unique_ptr<platform::chunker::Splitter> s;
  std::vector<size_t> want;
  if (buzhash) {
    s = platform::chunker::NewBuzhash(reader);
    want = platform::chunker::byte_at_a_time::BuzhashCuts(in);
  } else {
    const size_t min = 16 + U16(h + 1) % 4000;
    size_t avg = min + 1 + U16(h + 3) % 20000;
    if (pow2) avg = std::bit_ceil(avg);
    const size_t max = avg + 1 + U16(h + 5) % 70000;
    s = platform::chunker::NewRabinMinMax(reader, static_cast<int64_t>(min),
                                          static_cast<int64_t>(avg), static_cast<int64_t>(max));
    want = platform::chunker::byte_at_a_time::RabinCuts(in, min, avg, max);
  }
  size_t at = 0, k = 0;
  for (;;) {
    auto c = s->NextBytes();
    if (!c) __builtin_trap();
    if (!*c) break;
    const Bytes& chunk = **c;
    if (k >= want.size() || chunk.size() != want[k]) __builtin_trap();
    if (std::memcmp(chunk.data(), in.data() + at, chunk.size()) != 0) __builtin_trap();
    at += chunk.size();
    ++k;
  }
  if (k != want.size() || at != in.size()) __builtin_trap();
  return 0;
}
