// JSON Web Encryption (RFC 7516) in the compact form, with password-based key management
// PBES2-HS256+A128KW and content encryption A256GCM (RFC 7518): PBKDF2-HMAC-SHA256 over the
// password, with the salt "PBES2-HS256+A128KW", a zero byte and the "p2s" bytes, gives a 128-bit
// key that wraps (AES key wrap) a random 256-bit content key; the content is sealed with
// AES-256-GCM under a random 96-bit IV, the Base64url text of the protected header being the
// additional data. Pure functions apart from the random source; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/error.h"

namespace platform::crypto::jwe {

inline constexpr int kDefaultIterations = 8192;
inline constexpr size_t kSaltInputLen = 12;
// The most PBKDF2 iterations a header may ask for when opening: a header is outside input, and
// an unbounded count would let one file stall its reader for hours.
inline constexpr int kMaxIterations = 1 << 20;

// The five-part compact text. The protected header holds, in this order, "alg", "created" (the
// given text, informational), "enc", "p2c" (`iterations`) and "p2s" (12 fresh random bytes).
std::string Encrypt(ByteView plaintext, ByteView password, std::string_view created,
                    int iterations = kDefaultIterations);

// Opens a compact text made by Encrypt (or any producer of the same algorithms). Malformed
// text, other algorithms, an iteration count outside [1, kMaxIterations], a wrong password or
// altered bytes fail with an error beginning "jwe: ".
Result<Bytes> Decrypt(std::string_view compact, ByteView password);

}  // namespace platform::crypto::jwe
