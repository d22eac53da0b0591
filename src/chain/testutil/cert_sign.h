// A network certificate key for tests: its secret, its signer address (40 hexadecimal digits)
// and signatures of activation messages in the form PricheckSign recovers.
#pragma once

#include <gtest/gtest.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <string>
#include <string_view>

#include "chain/util/sign.h"
#include "platform/encoding/hex.h"

namespace chain::testutil {

inline constexpr const char* kCertKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
inline constexpr const char* kCertSigner = "2c7536e3605d9c16a7a3d7b1898e529396a65c23";

// The hexadecimal 65-byte recoverable signature of `message` by the key `secretHex`.
inline std::string CertSign(std::string_view message, std::string_view secretHex = kCertKey) {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  const auto key = *platform::encoding::HexDecode(secretHex);
  const auto digest = *platform::encoding::HexDecode(util::PricheckDigestHex(message));
  secp256k1_ecdsa_recoverable_signature sig;
  EXPECT_EQ(secp256k1_ecdsa_sign_recoverable(ctx, &sig, digest.data(), key.data(), nullptr, nullptr), 1);
  platform::Bytes out(65);
  int recid = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, out.data(), &recid, &sig);
  out[64] = static_cast<uint8_t>(recid);
  secp256k1_context_destroy(ctx);
  return platform::encoding::HexEncode(out);
}

}  // namespace chain::testutil
