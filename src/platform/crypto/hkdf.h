// HKDF (RFC 5869) with HMAC-SHA256: extract with `salt` (an empty salt means 32 zero bytes), then
// expand with `info` to `length` bytes. At most 255 * 32 bytes can be derived; more fails with
// "hkdf: entropy limit reached". Pure function, safe from any thread.
#pragma once

#include <cstddef>

#include "platform/bytes.h"
#include "platform/error.h"

namespace platform::crypto {

Result<Bytes> HkdfSha256(ByteView secret, ByteView salt, ByteView info, size_t length);

}  // namespace platform::crypto
