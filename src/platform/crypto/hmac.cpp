#include "platform/crypto/hmac.h"

#include <algorithm>

#include "platform/crypto/internal.h"

namespace platform::crypto {
namespace {

// HMAC(K, m) = H((K' ^ opad) || H((K' ^ ipad) || m)), K' the key padded to the block size (or its
// digest when longer than a block). `Of2` hashes the concatenation of two byte strings.
template <size_t BlockSize, class Out, class OneShot, class Of2>
Out Hmac(ByteView key, ByteView data, OneShot oneShot, Of2 of2) {
  std::array<uint8_t, BlockSize> k{};
  if (key.size() > BlockSize) {
    Out hashed = oneShot(key);
    std::copy(hashed.begin(), hashed.end(), k.begin());
  } else {
    std::copy(key.begin(), key.end(), k.begin());
  }
  std::array<uint8_t, BlockSize> pad{};
  for (size_t i = 0; i < BlockSize; ++i) pad[i] = k[i] ^ 0x36;
  Out inner = of2(pad, data);
  for (size_t i = 0; i < BlockSize; ++i) pad[i] = k[i] ^ 0x5c;
  return of2(pad, inner);
}

}  // namespace

Hash32 HmacSha256(ByteView key, ByteView data) {
  return Hmac<64, Hash32>(key, data, [](ByteView b) { return Sha256(b); }, internal::Sha256Of2);
}

Hash64 HmacSha512(ByteView key, ByteView data) {
  return Hmac<128, Hash64>(key, data, [](ByteView b) { return Sha512(b); }, internal::Sha512Of2);
}

}  // namespace platform::crypto
