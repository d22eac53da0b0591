#include "platform/crypto/hkdf.h"

#include <algorithm>

#include "platform/crypto/hmac.h"

namespace platform::crypto {

Result<Bytes> HkdfSha256(ByteView secret, ByteView salt, ByteView info, size_t length) {
  constexpr size_t kHashLen = 32;
  if (length > 255 * kHashLen) return Err("hkdf: entropy limit reached");
  Hash32 zeroSalt{};
  Hash32 prk = HmacSha256(salt.empty() ? ByteView(zeroSalt) : salt, secret);

  Bytes out;
  out.reserve(length);
  Bytes block;  // T(i-1) || info || i
  Hash32 t{};
  for (uint8_t counter = 1; out.size() < length; ++counter) {
    block.clear();
    if (counter > 1) Append(block, t);
    Append(block, info);
    block.push_back(counter);
    t = HmacSha256(prk, block);
    size_t take = std::min(kHashLen, length - out.size());
    out.insert(out.end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(take));
  }
  return out;
}

}  // namespace platform::crypto
