// Symmetric encryption with a 32-byte secret: the NaCl secret box (XSalsa20 with Poly1305)
// under a fresh random 24-byte nonce, which leads the ciphertext. Pure apart from the random
// source; any thread.
#pragma once

#include <cstddef>

#include "platform/bytes.h"
#include "platform/error.h"

namespace engine::crypto::xsalsa20symmetric {

inline constexpr size_t secretLen = 32;
inline constexpr size_t nonceLen = 24;

// nonce || secret box of the plaintext (16-byte tag, then the encrypted bytes): always 40 bytes
// longer than the plaintext. A secret of another length raises a Panic
// ("Secret must be 32 bytes long, got len N").
platform::Bytes EncryptSymmetric(platform::ByteView plaintext, platform::ByteView secret);

// Opens what EncryptSymmetric made. Fails "ciphertext is too short" for 40 bytes or fewer and
// "ciphertext decryption failed" when the box does not open (wrong secret, altered bytes). A
// secret of another length raises a Panic as above.
platform::Result<platform::Bytes> DecryptSymmetric(platform::ByteView ciphertext,
                                                   platform::ByteView secret);

}  // namespace engine::crypto::xsalsa20symmetric
