// The auth parameters: memo and signature limits and the gas prices of size and signatures.
// Kept in the parameter subspace "auth", one entry per field (auth/MaxMemoCharacters, ...).
#pragma once

#include <cstdint>
#include <string>

#include "framework/x/params/subspace/param_set.h"
#include "platform/amino/fields.h"
#include "platform/error.h"

namespace framework::x::auth::types {

inline constexpr const char* DefaultParamspace = "auth";

inline constexpr uint64_t DefaultMaxMemoCharacters = 256;
inline constexpr uint64_t DefaultTxSigLimit = 7;
inline constexpr uint64_t DefaultTxSizeCostPerByte = 10;
inline constexpr uint64_t DefaultSigVerifyCostED25519 = 590;
inline constexpr uint64_t DefaultSigVerifyCostSecp256k1 = 1000;

inline constexpr const char* KeyMaxMemoCharacters = "MaxMemoCharacters";
inline constexpr const char* KeyTxSigLimit = "TxSigLimit";
inline constexpr const char* KeyTxSizeCostPerByte = "TxSizeCostPerByte";
inline constexpr const char* KeySigVerifyCostED25519 = "SigVerifyCostED25519";
inline constexpr const char* KeySigVerifyCostSecp256k1 = "SigVerifyCostSecp256k1";

struct Params : params::subspace::ParamSet {
  uint64_t MaxMemoCharacters = 0;
  uint64_t TxSigLimit = 0;
  uint64_t TxSizeCostPerByte = 0;
  uint64_t SigVerifyCostED25519 = 0;
  uint64_t SigVerifyCostSecp256k1 = 0;

  // The five pairs in field order, each with its check.
  params::subspace::ParamSetPairs GetParamSetPairs() override;
  // The checks in the order TxSigLimit, SigVerifyCostED25519, SigVerifyCostSecp256k1,
  // MaxMemoCharacters, TxSizeCostPerByte; the first failure.
  platform::Result<void> Validate() const;
  // True when both have the same binary encoding (all five values equal).
  bool Equal(const Params& other) const;
  // "Params: \n" then one "<Field>: <value>\n" line per field.
  std::string String() const;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.Params",
                     a::Field(1, "max_memo_characters", &Params::MaxMemoCharacters),
                     a::Field(2, "tx_sig_limit", &Params::TxSigLimit),
                     a::Field(3, "tx_size_cost_per_byte", &Params::TxSizeCostPerByte),
                     a::Field(4, "sig_verify_cost_ed25519", &Params::SigVerifyCostED25519),
                     a::Field(5, "sig_verify_cost_secp256k1", &Params::SigVerifyCostSecp256k1));
  }
};

Params NewParams(uint64_t maxMemoCharacters, uint64_t txSigLimit, uint64_t txSizeCostPerByte,
                 uint64_t sigVerifyCostED25519, uint64_t sigVerifyCostSecp256k1);
Params DefaultParams();
// A new key table holding the five pairs.
params::subspace::KeyTable ParamKeyTable();

}  // namespace framework::x::auth::types
