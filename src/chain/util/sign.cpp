#include "chain/util/sign.h"

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <algorithm>
#include <array>

#include "platform/crypto/hash.h"
#include "platform/encoding/hex.h"

namespace chain::util {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

const secp256k1_context* Ctx() {
  // Made once; recovery only reads the context, so threads may share it.
  static secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return ctx;
}

platform::crypto::Hash32 Digest(std::string_view message) {
  const std::string hex = platform::encoding::HexEncode(platform::ToBytes(Lower(message)));
  return platform::crypto::Keccak256(platform::ToBytes(hex));
}

}  // namespace

std::string PricheckDigestHex(std::string_view message) { return platform::encoding::HexEncode(Digest(message)); }

std::pair<bool, std::string> PricheckSign(std::string_view message, std::string_view sign) {
  const std::string signText = Lower(sign);
  if (signText.size() != 130) return {false, ""};
  auto sig = platform::encoding::HexDecode(signText);
  if (!sig || sig->size() != 65) return {false, ""};
  const int recid = (*sig)[64];
  if (recid > 3) return {false, ""};
  secp256k1_ecdsa_recoverable_signature rsig;
  if (!secp256k1_ecdsa_recoverable_signature_parse_compact(Ctx(), &rsig, sig->data(), recid)) return {false, ""};
  const auto digest = Digest(message);
  secp256k1_pubkey pub;
  if (!secp256k1_ecdsa_recover(Ctx(), &pub, &rsig, digest.data())) return {false, ""};
  std::array<uint8_t, 65> uncompressed{};
  size_t len = uncompressed.size();
  secp256k1_ec_pubkey_serialize(Ctx(), uncompressed.data(), &len, &pub, SECP256K1_EC_UNCOMPRESSED);
  const auto h = platform::crypto::Keccak256(platform::ByteView(uncompressed.data() + 1, 64));
  return {true, platform::encoding::HexEncode(platform::ByteView(h.data() + 12, 20))};
}

}  // namespace chain::util
