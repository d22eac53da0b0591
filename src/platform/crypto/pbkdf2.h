// PBKDF2 (RFC 8018) with HMAC-SHA256 or HMAC-SHA512, from OpenSSL. Pure functions, safe from
// any thread. `iterations` must be at least 1 and `length` at least 1 (a programming error
// otherwise, raised as platform::Panic).
#pragma once

#include <cstddef>

#include "platform/bytes.h"

namespace platform::crypto {

Bytes Pbkdf2Sha256(ByteView password, ByteView salt, int iterations, size_t length);
Bytes Pbkdf2Sha512(ByteView password, ByteView salt, int iterations, size_t length);

}  // namespace platform::crypto
