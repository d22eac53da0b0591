#include "framework/x/auth/types/params.h"

#include <fmt/format.h>

#include "framework/x/auth/types/codec.h"

namespace framework::x::auth::types {

namespace ps = params::subspace;

namespace {

// Each check wants an unsigned 64-bit value other than 0.
ps::ValueValidatorFn NonZero(const char* message) {
  return [message](const std::any& v) -> platform::Result<void> {
    const auto* p = std::any_cast<uint64_t>(&v);
    if (!p) return platform::Err("invalid parameter type: " + ps::TypeName(v));
    if (*p == 0) return platform::Err(fmt::format(fmt::runtime(message), *p));
    return {};
  };
}

const ps::ValueValidatorFn& ValidateMaxMemo() {
  static const auto* f = new auto(NonZero("invalid max memo characters: {}"));
  return *f;
}
const ps::ValueValidatorFn& ValidateSigLimit() {
  static const auto* f = new auto(NonZero("invalid tx signature limit: {}"));
  return *f;
}
const ps::ValueValidatorFn& ValidateSizeCost() {
  static const auto* f = new auto(NonZero("invalid tx size cost per byte: {}"));
  return *f;
}
const ps::ValueValidatorFn& ValidateEd25519Cost() {
  static const auto* f = new auto(NonZero("invalid ED25519 signature verification cost: {}"));
  return *f;
}
const ps::ValueValidatorFn& ValidateSecp256k1Cost() {
  static const auto* f = new auto(NonZero("invalid SECK256k1 signature verification cost: {}"));
  return *f;
}

}  // namespace

Params NewParams(uint64_t maxMemoCharacters, uint64_t txSigLimit, uint64_t txSizeCostPerByte,
                 uint64_t sigVerifyCostED25519, uint64_t sigVerifyCostSecp256k1) {
  Params p;
  p.MaxMemoCharacters = maxMemoCharacters;
  p.TxSigLimit = txSigLimit;
  p.TxSizeCostPerByte = txSizeCostPerByte;
  p.SigVerifyCostED25519 = sigVerifyCostED25519;
  p.SigVerifyCostSecp256k1 = sigVerifyCostSecp256k1;
  return p;
}

Params DefaultParams() {
  return NewParams(DefaultMaxMemoCharacters, DefaultTxSigLimit, DefaultTxSizeCostPerByte,
                   DefaultSigVerifyCostED25519, DefaultSigVerifyCostSecp256k1);
}

ps::ParamSetPairs Params::GetParamSetPairs() {
  return {
      ps::NewParamSetPair(KeyMaxMemoCharacters, &MaxMemoCharacters, ValidateMaxMemo()),
      ps::NewParamSetPair(KeyTxSigLimit, &TxSigLimit, ValidateSigLimit()),
      ps::NewParamSetPair(KeyTxSizeCostPerByte, &TxSizeCostPerByte, ValidateSizeCost()),
      ps::NewParamSetPair(KeySigVerifyCostED25519, &SigVerifyCostED25519, ValidateEd25519Cost()),
      ps::NewParamSetPair(KeySigVerifyCostSecp256k1, &SigVerifyCostSecp256k1, ValidateSecp256k1Cost()),
  };
}

ps::KeyTable ParamKeyTable() {
  Params p;
  return ps::NewKeyTable().RegisterParamSet(p);
}

platform::Result<void> Params::Validate() const {
  const std::pair<const ps::ValueValidatorFn*, uint64_t> order[] = {
      {&ValidateSigLimit(), TxSigLimit},
      {&ValidateEd25519Cost(), SigVerifyCostED25519},
      {&ValidateSecp256k1Cost(), SigVerifyCostSecp256k1},
      {&ValidateMaxMemo(), MaxMemoCharacters},
      {&ValidateSizeCost(), TxSizeCostPerByte},
  };
  for (const auto& [check, value] : order) {
    if (auto r = (*check)(value); !r) return r;
  }
  return {};
}

bool Params::Equal(const Params& other) const {
  return ModuleCdc().MustMarshalBinaryLengthPrefixed(*this) ==
         ModuleCdc().MustMarshalBinaryLengthPrefixed(other);
}

std::string Params::String() const {
  return fmt::format(
      "Params: \nMaxMemoCharacters: {}\nTxSigLimit: {}\nTxSizeCostPerByte: {}\n"
      "SigVerifyCostED25519: {}\nSigVerifyCostSecp256k1: {}\n",
      MaxMemoCharacters, TxSigLimit, TxSizeCostPerByte, SigVerifyCostED25519,
      SigVerifyCostSecp256k1);
}

}  // namespace framework::x::auth::types
