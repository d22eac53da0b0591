// HMAC (RFC 2104) over SHA-256 and SHA-512. Keys of any length (longer than the block are hashed
// first, as the construction requires). Pure functions, safe from any thread.
#pragma once

#include "platform/bytes.h"
#include "platform/crypto/hash.h"

namespace platform::crypto {

Hash32 HmacSha256(ByteView key, ByteView data);
Hash64 HmacSha512(ByteView key, ByteView data);

}  // namespace platform::crypto
