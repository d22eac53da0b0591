// The staking parameters, kept in the parameter subspace "staking" one value per key. The key of
// MaxEntries is "KeyMaxEntries", unlike its siblings.
#pragma once

#include <cstdint>
#include <string>

#include "framework/x/params/subspace/param_set.h"
#include "platform/amino/fields.h"
#include "platform/error.h"

namespace framework::x::staking::types {

inline constexpr int64_t DefaultUnbondingTime = int64_t{1'814'400} * 1'000'000'000;  // 21 days, in ns
inline constexpr uint16_t DefaultMaxValidators = 100;
inline constexpr uint16_t DefaultMaxEntries = 7;
inline constexpr uint16_t DefaultHistoricalEntries = 0;
inline constexpr const char* DefaultBondDenom = "kqz";
// Undelegations complete this long after the block, whatever UnbondingTime says.
inline constexpr int64_t UndelegationPeriodSeconds = 1'814'400;

inline constexpr const char* KeyUnbondingTime = "UnbondingTime";
inline constexpr const char* KeyMaxValidators = "MaxValidators";
inline constexpr const char* KeyMaxEntries = "KeyMaxEntries";
inline constexpr const char* KeyHistoricalEntries = "HistoricalEntries";
inline constexpr const char* KeyBondDenom = "BondDenom";

struct Params : params::subspace::ParamSet {
  int64_t UnbondingTime = 0;  // nanoseconds
  uint16_t MaxValidators = 0;
  uint16_t MaxEntries = 0;
  uint16_t HistoricalEntries = 0;
  std::string BondDenom;

  params::subspace::ParamSetPairs GetParamSetPairs() override;
  // Unbonding time, max validators, max entries, bond denomination; the first failure.
  platform::Result<void> Validate() const;
  // Equal encodings under the module codec.
  bool Equal(const Params& o) const;
  std::string String() const;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.Params", a::Field(1, "unbonding_time", &Params::UnbondingTime),
                     a::Field(2, "max_validators", &Params::MaxValidators),
                     a::Field(3, "max_entries", &Params::MaxEntries),
                     a::Field(4, "historical_entries", &Params::HistoricalEntries),
                     a::Field(5, "bond_denom", &Params::BondDenom));
  }
};

Params NewParams(int64_t unbondingTime, uint16_t maxValidators, uint16_t maxEntries, uint16_t historicalEntries,
                 std::string bondDenom);
Params DefaultParams();
params::subspace::KeyTable ParamKeyTable();

// The value checks, usable alone (plain errors without a code).
platform::Result<void> ValidateUnbondingTime(const std::any& v);
platform::Result<void> ValidateMaxValidators(const std::any& v);
platform::Result<void> ValidateMaxEntries(const std::any& v);
platform::Result<void> ValidateHistoricalEntries(const std::any& v);
platform::Result<void> ValidateBondDenom(const std::any& v);

}  // namespace framework::x::staking::types
