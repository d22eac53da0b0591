#include "p2p/core/crypto/ephemeral.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>

#include <memory>

#include <fmt/format.h>

namespace p2p::core::crypto {

using platform::Bytes;
using platform::ByteView;
using platform::Err;
using platform::Result;

namespace {

using Group = std::shared_ptr<EC_GROUP>;
using Point = std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)>;
using BigNum = std::shared_ptr<BIGNUM>;

std::string MalformedKey(ByteView peer) {
  std::string list = "[";
  for (size_t i = 0; i < peer.size(); ++i) {
    if (i) list += ' ';
    list += std::to_string(peer[i]);
  }
  list += ']';
  return fmt::format("malformed public key: {} {}", peer.size(), list);
}

}  // namespace

Result<std::pair<Bytes, GenSharedKey>> GenerateEKeyPair(std::string_view curve) {
  int nid;
  size_t field;
  if (curve == "P-256") {
    nid = NID_X9_62_prime256v1;
    field = 32;
  } else if (curve == "P-384") {
    nid = NID_secp384r1;
    field = 48;
  } else if (curve == "P-521") {
    nid = NID_secp521r1;
    field = 66;
  } else {
    return Err("unknown curve name");
  }
  Group group(EC_GROUP_new_by_curve_name(nid), EC_GROUP_free);
  BigNum scalar(BN_secure_new(), BN_clear_free);
  if (!group || !scalar) return Err("ecdh: out of memory");
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  // A scalar in [1, n-1].
  do {
    if (BN_priv_rand_range(scalar.get(), order) != 1) return Err("ecdh: random source failed");
  } while (BN_is_zero(scalar.get()));
  Point pub(EC_POINT_new(group.get()), EC_POINT_free);
  if (!pub || EC_POINT_mul(group.get(), pub.get(), scalar.get(), nullptr, nullptr, nullptr) != 1)
    return Err("ecdh: key generation failed");
  Bytes encoded(1 + 2 * field);
  if (EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, encoded.data(), encoded.size(),
                         nullptr) != encoded.size())
    return Err("ecdh: key encoding failed");

  GenSharedKey shared = [group, scalar, field](ByteView peer) -> Result<Bytes> {
    if (peer.size() != 1 + 2 * field || peer[0] != 4) return Err(MalformedKey(peer));
    Point p(EC_POINT_new(group.get()), EC_POINT_free);
    // oct2point refuses coordinates not below the field prime and points off the curve.
    if (!p || EC_POINT_oct2point(group.get(), p.get(), peer.data(), peer.size(), nullptr) != 1)
      return Err(MalformedKey(peer));
    Point product(EC_POINT_new(group.get()), EC_POINT_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> x(BN_new(), BN_free);
    if (!product || !x || EC_POINT_mul(group.get(), product.get(), nullptr, p.get(), scalar.get(), nullptr) != 1 ||
        EC_POINT_get_affine_coordinates(group.get(), product.get(), x.get(), nullptr, nullptr) != 1)
      return Err(MalformedKey(peer));
    Bytes secret(size_t(BN_num_bytes(x.get())));
    BN_bn2bin(x.get(), secret.data());
    return secret;
  };
  return std::pair{std::move(encoded), std::move(shared)};
}

std::pair<StretchedKeys, StretchedKeys> KeyStretcher(std::string_view cipher, std::string_view hash,
                                                     ByteView secret) {
  size_t cipher_len;
  if (cipher == "AES-128") {
    cipher_len = 16;
  } else if (cipher == "AES-256") {
    cipher_len = 32;
  } else {
    throw platform::Panic("Unrecognized cipher, programmer error?");
  }
  const EVP_MD* md;
  if (hash == "SHA1") {
    md = EVP_sha1();
  } else if (hash == "SHA256") {
    md = EVP_sha256();
  } else if (hash == "SHA512") {
    md = EVP_sha512();
  } else {
    throw platform::Panic("Unrecognized hash function, programmer error?");
  }
  constexpr size_t kIV = 16, kMac = 20;
  const size_t half = kIV + cipher_len + kMac;
  Bytes out;
  out.reserve(2 * half);

  auto hmac = [&](ByteView data) {
    Bytes mac(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    HMAC(md, secret.data(), int(secret.size()), data.data(), data.size(), mac.data(), &n);
    mac.resize(n);
    return mac;
  };
  const Bytes seed = platform::ToBytes("key expansion");
  Bytes a = hmac(seed);
  while (out.size() < 2 * half) {
    Bytes input = a;
    platform::Append(input, seed);
    Bytes block = hmac(input);
    size_t take = std::min(block.size(), 2 * half - out.size());
    out.insert(out.end(), block.begin(), block.begin() + long(take));
    a = hmac(a);
  }

  auto split = [&](size_t base) {
    StretchedKeys k;
    k.IV.assign(out.begin() + long(base), out.begin() + long(base + kIV));
    k.CipherKey.assign(out.begin() + long(base + kIV), out.begin() + long(base + kIV + cipher_len));
    k.MacKey.assign(out.begin() + long(base + kIV + cipher_len), out.begin() + long(base + half));
    return k;
  };
  return {split(0), split(half)};
}

}  // namespace p2p::core::crypto
