// One-time elliptic-curve Diffie-Hellman key pairs and the stretching of their shared secret
// into per-direction channel keys, for a key-agreement handshake that has already negotiated
// the curve ("P-256", "P-384", "P-521"), the cipher ("AES-128", "AES-256") and the hash ("SHA1",
// "SHA256", "SHA512"). Everything here is immutable or stateless; any thread.
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include "platform/bytes.h"
#include "platform/error.h"

namespace p2p::core::crypto {

// Turns the peer's public point into the shared secret: the X coordinate of the product,
// big-endian without leading zero bytes. The function alone holds the private scalar.
using GenSharedKey = std::function<platform::Result<platform::Bytes>(platform::ByteView peer)>;

// A fresh pair on the named curve: the uncompressed public point (0x04, X, Y; 65, 97 or 133
// bytes) and the function that completes the exchange. Another name: "unknown curve name".
// The peer point must be uncompressed, of this curve's length and on the curve; otherwise the
// function fails with "malformed public key: <length> [<bytes in decimal>]".
platform::Result<std::pair<platform::Bytes, GenSharedKey>> GenerateEKeyPair(std::string_view curve);

struct StretchedKeys {
  platform::Bytes IV;         // 16 bytes
  platform::Bytes MacKey;     // 20 bytes
  platform::Bytes CipherKey;  // 16 (AES-128) or 32 (AES-256) bytes
};

// Expands `secret` with the TLS 1.2 P_hash function (HMAC keyed with the secret, seed "key
// expansion") into two sets of keys. A cipher or hash name outside the lists is a programming
// error and raises platform::Panic ("Unrecognized cipher, programmer error?",
// "Unrecognized hash function, programmer error?").
std::pair<StretchedKeys, StretchedKeys> KeyStretcher(std::string_view cipher, std::string_view hash,
                                                     platform::ByteView secret);

}  // namespace p2p::core::crypto
