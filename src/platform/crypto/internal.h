// Pieces of the crypto folder shared with its own sources and tests only.
#pragma once

#include "platform/bytes.h"
#include "platform/crypto/hash.h"

namespace platform::crypto::internal {

// RIPEMD-160 of our own, used when the OpenSSL build offers no RIPEMD-160.
Hash20 Ripemd160Portable(ByteView data);

// Digests of the concatenation a || b without building it (HMAC's inner and outer hashes).
Hash32 Sha256Of2(ByteView a, ByteView b);
Hash64 Sha512Of2(ByteView a, ByteView b);

}  // namespace platform::crypto::internal
