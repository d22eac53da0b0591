#include "engine/crypto/xsalsa20symmetric/symmetric.h"

#include <fmt/format.h>
#include <sodium.h>

#include "engine/crypto/crypto.h"

namespace engine::crypto::xsalsa20symmetric {

static_assert(crypto_secretbox_KEYBYTES == secretLen);
static_assert(crypto_secretbox_NONCEBYTES == nonceLen);
static_assert(crypto_secretbox_MACBYTES == 16);

namespace {
void CheckSecret(platform::ByteView secret) {
  if (secret.size() != secretLen) {
    throw platform::Panic(fmt::format("Secret must be 32 bytes long, got len {}", secret.size()));
  }
}
}  // namespace

platform::Bytes EncryptSymmetric(platform::ByteView plaintext, platform::ByteView secret) {
  CheckSecret(secret);
  platform::Bytes out = CRandBytes(nonceLen);
  out.resize(nonceLen + crypto_secretbox_MACBYTES + plaintext.size());
  // Writes the tag, then the encrypted bytes, after the nonce.
  crypto_secretbox_easy(out.data() + nonceLen, plaintext.data(), plaintext.size(), out.data(),
                        secret.data());
  return out;
}

platform::Result<platform::Bytes> DecryptSymmetric(platform::ByteView ciphertext,
                                                   platform::ByteView secret) {
  CheckSecret(secret);
  if (ciphertext.size() <= crypto_secretbox_MACBYTES + nonceLen) {
    return platform::Err("ciphertext is too short");
  }
  const platform::ByteView box = ciphertext.subspan(nonceLen);
  platform::Bytes plain(box.size() - crypto_secretbox_MACBYTES);
  if (crypto_secretbox_open_easy(plain.data(), box.data(), box.size(), ciphertext.data(),
                                 secret.data()) != 0) {
    return platform::Err("ciphertext decryption failed");
  }
  return plain;
}

}  // namespace engine::crypto::xsalsa20symmetric
