#include "engine/crypto/crypto.h"

#include <sodium.h>

#include "platform/crypto/random.h"
#include "platform/encoding/hex.h"

namespace engine::crypto {

platform::Bytes CRandBytes(size_t n) { return platform::crypto::RandomBytes(n); }

std::string CRandHex(size_t digits) {
  return platform::encoding::HexEncode(CRandBytes(digits / 2));
}

bool ConstantTimeEqual(platform::ByteView a, platform::ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace engine::crypto
