// MurmurHash3 x64 128-bit (Austin Appleby's public-domain algorithm), the hash that names the
// buckets of sharded directories. Pure function.
#pragma once

#include <cstdint>
#include <utility>

#include "platform/bytes.h"

namespace ipfs::unixfs::hamt {

// The two 64-bit halves (h1, h2) of the hash of `data` with `seed`.
std::pair<uint64_t, uint64_t> Murmur3X64_128(platform::ByteView data, uint32_t seed);

}  // namespace ipfs::unixfs::hamt
