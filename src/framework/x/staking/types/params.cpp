#include "framework/x/staking/types/params.h"

#include <fmt/format.h>

#include "framework/types/coin.h"
#include "framework/x/staking/types/codec.h"
#include "platform/gotext/duration.h"

namespace framework::x::staking::types {

namespace ps = params::subspace;

Params NewParams(int64_t unbondingTime, uint16_t maxValidators, uint16_t maxEntries, uint16_t historicalEntries,
                 std::string bondDenom) {
  Params p;
  p.UnbondingTime = unbondingTime;
  p.MaxValidators = maxValidators;
  p.MaxEntries = maxEntries;
  p.HistoricalEntries = historicalEntries;
  p.BondDenom = std::move(bondDenom);
  return p;
}

Params DefaultParams() {
  return NewParams(DefaultUnbondingTime, DefaultMaxValidators, DefaultMaxEntries, DefaultHistoricalEntries,
                   DefaultBondDenom);
}

platform::Result<void> ValidateUnbondingTime(const std::any& v) {
  const auto* p = std::any_cast<int64_t>(&v);
  if (!p) return platform::Err("invalid parameter type: " + ps::TypeName(v));
  if (*p <= 0) return platform::Err(fmt::format("unbonding time must be positive: {}", *p));
  return {};
}

platform::Result<void> ValidateMaxValidators(const std::any& v) {
  const auto* p = std::any_cast<uint16_t>(&v);
  if (!p) return platform::Err("invalid parameter type: " + ps::TypeName(v));
  if (*p == 0) return platform::Err(fmt::format("max validators must be positive: {}", *p));
  return {};
}

platform::Result<void> ValidateMaxEntries(const std::any& v) {
  const auto* p = std::any_cast<uint16_t>(&v);
  if (!p) return platform::Err("invalid parameter type: " + ps::TypeName(v));
  if (*p == 0) return platform::Err(fmt::format("max entries must be positive: {}", *p));
  return {};
}

platform::Result<void> ValidateHistoricalEntries(const std::any& v) {
  if (!std::any_cast<uint16_t>(&v)) return platform::Err("invalid parameter type: " + ps::TypeName(v));
  return {};
}

platform::Result<void> ValidateBondDenom(const std::any& v) {
  const auto* p = std::any_cast<std::string>(&v);
  if (!p) return platform::Err("invalid parameter type: " + ps::TypeName(v));
  if (framework::types::TrimSpace(*p).empty()) return platform::Err("bond denom cannot be blank");
  return framework::types::ValidateDenom(*p);
}

ps::ParamSetPairs Params::GetParamSetPairs() {
  return {
      ps::NewParamSetPair(KeyUnbondingTime, &UnbondingTime, ValidateUnbondingTime),
      ps::NewParamSetPair(KeyMaxValidators, &MaxValidators, ValidateMaxValidators),
      ps::NewParamSetPair(KeyMaxEntries, &MaxEntries, ValidateMaxEntries),
      ps::NewParamSetPair(KeyHistoricalEntries, &HistoricalEntries, ValidateHistoricalEntries),
      ps::NewParamSetPair(KeyBondDenom, &BondDenom, ValidateBondDenom),
  };
}

ps::KeyTable ParamKeyTable() {
  Params p;
  return ps::NewKeyTable(p.GetParamSetPairs());
}

platform::Result<void> Params::Validate() const {
  if (auto r = ValidateUnbondingTime(UnbondingTime); !r) return r;
  if (auto r = ValidateMaxValidators(MaxValidators); !r) return r;
  if (auto r = ValidateMaxEntries(MaxEntries); !r) return r;
  return ValidateBondDenom(BondDenom);
}

bool Params::Equal(const Params& o) const {
  return ModuleCdc().MustMarshalBinaryLengthPrefixed(*this) == ModuleCdc().MustMarshalBinaryLengthPrefixed(o);
}

std::string Params::String() const {
  return fmt::format(
      "Params:\n  Unbonding Time:     {}\n  Max Validators:     {}\n  Max Entries:        {}\n"
      "  Historical Entries: {}\n  Bonded Coin Denom:  {}",
      platform::gotext::FormatDuration(UnbondingTime), MaxValidators, MaxEntries, HistoricalEntries, BondDenom);
}

}  // namespace framework::x::staking::types
