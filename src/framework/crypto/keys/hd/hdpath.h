// BIP-44 paths: the record form of a path (BIP44Params) and the derivation of a secp256k1
// private key along a path text such as "44'/118'/0'/0/0". Values and pure functions; any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/amino/fields.h"
#include "platform/crypto/hd.h"
#include "platform/error.h"

namespace framework::crypto::keys::hd {

using Key32 = platform::crypto::hd::Key32;

struct BIP44Params {
  uint32_t Purpose = 0;
  uint32_t CoinType = 0;
  uint32_t Account = 0;
  bool Change = false;
  uint32_t AddressIndex = 0;

  // purpose, coin type, account, change (1 or 0), address index; no hardened bits.
  std::array<uint32_t, 5> DerivationPath() const;
  // "44'/118'/0'/0/0": the first three levels marked hardened.
  std::string String() const;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("hd.BIP44Params", a::Field(1, "purpose", &BIP44Params::Purpose),
                     a::Field(2, "coinType", &BIP44Params::CoinType),
                     a::Field(3, "account", &BIP44Params::Account),
                     a::Field(4, "change", &BIP44Params::Change),
                     a::Field(5, "addressIndex", &BIP44Params::AddressIndex));
  }
};

BIP44Params NewParams(uint32_t purpose, uint32_t coinType, uint32_t account, bool change, uint32_t addressIdx);
// Purpose 44, no change.
BIP44Params NewFundraiserParams(uint32_t account, uint32_t coinType, uint32_t addressIdx);

// The master secret and chain code of a BIP-39 seed.
platform::crypto::hd::KeyAndChain ComputeMastersFromSeed(platform::ByteView seed);

// Walks `path` (components separated by "/", a trailing "'" marks a hardened level) from the
// given key and chain code. A component that is not a decimal number fails with
// "invalid BIP 32 path: strconv.Atoi: parsing ...", a negative one or one of 2^32 or more with
// "invalid BIP 32 path: index negative ot too large"; an empty component is not a number.
platform::Result<Key32> DerivePrivateKeyForPath(const Key32& privKey, const Key32& chainCode,
                                                std::string_view path);

}  // namespace framework::crypto::keys::hd
