// Variable-length integers as the original runtime's encoding/binary writes them: seven bits per
// byte, least significant group first, the high bit set on every byte but the last; signed values
// zig-zag mapped first. All calls are pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/bytes.h"
#include "platform/error.h"

namespace platform::encoding {

// The longest encoding of a 64-bit value.
inline constexpr size_t kMaxVarintLen64 = 10;

// Appends the encoding of `v` to `out`.
void PutUvarint(Bytes& out, uint64_t v);
void PutVarint(Bytes& out, int64_t v);

// Bytes that PutUvarint writes for `v` (1..10).
size_t UvarintSize(uint64_t v);
// Bytes that PutVarint writes for `v`.
size_t VarintSize(int64_t v);

// Reads one value from the front of `in`. On success `*consumed` (when not null) is set to the
// number of bytes read. Errors: "EOF" when `in` is empty, "unexpected EOF" when it ends inside a
// value, "binary: varint overflows a 64-bit integer" when the value does not fit in 64 bits (a
// tenth byte above 1, or more than ten bytes).
Result<uint64_t> Uvarint(ByteView in, size_t* consumed);
Result<int64_t> Varint(ByteView in, size_t* consumed);

}  // namespace platform::encoding
