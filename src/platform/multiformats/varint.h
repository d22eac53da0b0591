// Unsigned varints as the content-addressing formats use them: seven bits per byte, least
// significant group first, at most nine bytes (values below 2^63), and always in the shortest
// form, so that one value has exactly one encoding and identifiers built from varints compare
// byte for byte. Writing uses the project's one varint writer (encoding/varint.h). Pure
// functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/bytes.h"
#include "platform/error.h"

namespace platform::multiformats {

// The longest varint these formats accept.
inline constexpr size_t kMaxVarintLen = 9;

// Reads one varint at in[pos] and advances pos past it. Errors (pos unchanged):
// "varint: unexpected end of input", "varints larger than uint63 not supported",
// "varint not minimally encoded".
Result<uint64_t> ReadUvarint(ByteView in, size_t& pos);

// Appends the varint of v (v must be below 2^63).
void AppendUvarint(Bytes& out, uint64_t v);

}  // namespace platform::multiformats
