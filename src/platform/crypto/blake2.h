// BLAKE2b and BLAKE2s (RFC 7693), unkeyed, with any digest length: 1 to 64 bytes for BLAKE2b, 1
// to 32 for BLAKE2s. The length is part of the parameter block, so a short digest is not a cut
// of a longer one. Pure functions, safe from any thread.
#pragma once

#include <cstddef>

#include "platform/bytes.h"
#include "platform/error.h"

namespace platform::crypto {

inline constexpr size_t kBlake2bMaxBytes = 64;
inline constexpr size_t kBlake2sMaxBytes = 32;

// "invalid BLAKE2b digest length %d" / "invalid BLAKE2s digest length %d" outside the range.
Result<Bytes> Blake2b(ByteView data, size_t outLen);
Result<Bytes> Blake2s(ByteView data, size_t outLen);

}  // namespace platform::crypto
