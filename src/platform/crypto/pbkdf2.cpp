#include "platform/crypto/pbkdf2.h"

#include <openssl/evp.h>

#include <string>

#include "platform/error.h"

namespace platform::crypto {
namespace {

Bytes Pbkdf2(const EVP_MD* md, ByteView password, ByteView salt, int iterations, size_t length) {
  if (iterations < 1 || length == 0) throw Panic("pbkdf2: iterations and length must be positive");
  Bytes out(length);
  // OpenSSL reads a null pointer with length 0 as the empty password.
  static const char kEmpty[1] = {0};
  const char* pw = password.empty() ? kEmpty : reinterpret_cast<const char*>(password.data());
  static const unsigned char kNoSalt[1] = {0};
  const unsigned char* s = salt.empty() ? kNoSalt : salt.data();
  if (PKCS5_PBKDF2_HMAC(pw, static_cast<int>(password.size()), s, static_cast<int>(salt.size()),
                        iterations, md, static_cast<int>(length), out.data()) != 1) {
    throw Panic("pbkdf2: OpenSSL failed");
  }
  return out;
}

}  // namespace

Bytes Pbkdf2Sha256(ByteView password, ByteView salt, int iterations, size_t length) {
  return Pbkdf2(EVP_sha256(), password, salt, iterations, length);
}

Bytes Pbkdf2Sha512(ByteView password, ByteView salt, int iterations, size_t length) {
  return Pbkdf2(EVP_sha512(), password, salt, iterations, length);
}

}  // namespace platform::crypto
