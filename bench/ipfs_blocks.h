// Raw blocks of random bytes for the IPFS storage benchmarks: the same blocks for the same seed,
// so rows that compare two stores read the same bytes.
#pragma once

#include <cstring>
#include <random>
#include <vector>

#include "platform/ipld/raw.h"

namespace bench_blocks {

inline std::vector<platform::ipld::Block> RandomRawBlocks(int count, size_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<platform::ipld::Block> v;
  for (int i = 0; i < count; ++i) {
    platform::Bytes d(size);
    for (size_t j = 0; j + 8 <= d.size(); j += 8) {
      uint64_t x = rng();
      std::memcpy(d.data() + j, &x, 8);
    }
    v.push_back(platform::ipld::RawNode(std::move(d)).AsBlock());
  }
  return v;
}

}  // namespace bench_blocks
