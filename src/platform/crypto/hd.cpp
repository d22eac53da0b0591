#include "platform/crypto/hd.h"

#include <secp256k1.h>

#include <algorithm>

#include "platform/crypto/hmac.h"
#include "platform/error.h"

namespace platform::crypto::hd {
namespace {

constexpr Key32 kOrder = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                          0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48,
                          0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};

const secp256k1_context* Ctx() {
  static secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_SIGN);
  return ctx;
}

// 33-byte big-endian value (carry byte first) compared with the order.
bool AtLeastOrder(const std::array<uint8_t, 33>& v) {
  if (v[0] != 0) return true;
  return !std::lexicographical_compare(v.begin() + 1, v.end(), kOrder.begin(), kOrder.end());
}

}  // namespace

KeyAndChain HmacSplit(ByteView key, ByteView data) {
  auto mac = HmacSha512(key, data);
  KeyAndChain out;
  std::copy(mac.begin(), mac.begin() + 32, out.key.begin());
  std::copy(mac.begin() + 32, mac.end(), out.chainCode.begin());
  mac.fill(0);
  return out;
}

KeyAndChain ComputeMastersFromSeed(ByteView seed) { return HmacSplit(AsBytes("Bitcoin seed"), seed); }

Key32 AddScalars(const Key32& a, const Key32& b) {
  std::array<uint8_t, 33> sum{};
  unsigned carry = 0;
  for (int i = 31; i >= 0; --i) {
    unsigned s = unsigned(a[i]) + b[i] + carry;
    sum[i + 1] = uint8_t(s);
    carry = s >> 8;
  }
  sum[0] = uint8_t(carry);
  while (AtLeastOrder(sum)) {
    int borrow = 0;
    for (int i = 32; i >= 0; --i) {
      int d = int(sum[i]) - (i > 0 ? kOrder[i - 1] : 0) - borrow;
      borrow = d < 0;
      sum[i] = uint8_t(d + (borrow ? 256 : 0));
    }
  }
  Key32 out;
  std::copy(sum.begin() + 1, sum.end(), out.begin());
  return out;
}

std::array<uint8_t, 33> CompressedPubKey(const Key32& key) {
  secp256k1_pubkey pk;
  if (!secp256k1_ec_pubkey_create(Ctx(), &pk, key.data())) {
    throw Panic("invalid secp256k1 private key");
  }
  std::array<uint8_t, 33> out{};
  size_t len = out.size();
  secp256k1_ec_pubkey_serialize(Ctx(), out.data(), &len, &pk, SECP256K1_EC_COMPRESSED);
  return out;
}

KeyAndChain DerivePrivateKey(const Key32& key, const Key32& chainCode, uint32_t index,
                             bool hardened) {
  uint8_t data[37];
  if (hardened) {
    index |= 0x80000000u;
    data[0] = 0;
    std::copy(key.begin(), key.end(), data + 1);
  } else {
    auto pub = CompressedPubKey(key);
    std::copy(pub.begin(), pub.end(), data);
  }
  data[33] = uint8_t(index >> 24);
  data[34] = uint8_t(index >> 16);
  data[35] = uint8_t(index >> 8);
  data[36] = uint8_t(index);
  KeyAndChain lr = HmacSplit(chainCode, ByteView(data, sizeof data));
  std::fill(std::begin(data), std::end(data), 0);
  KeyAndChain out;
  out.key = AddScalars(key, lr.key);
  out.chainCode = lr.chainCode;
  lr.key.fill(0);
  return out;
}

}  // namespace platform::crypto::hd
