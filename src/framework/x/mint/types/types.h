// The minting module's records: the minter state (annual inflation and provisions), its six
// parameters with their checks, the genesis state, and the rules that move the inflation towards
// the bonded goal and turn annual provisions into one block's coin.
//
// The chain does not mount this module: nothing mints and no querier answers "mint". The codec is
// made at start and the records serve the module's basic form; the arithmetic is kept so that the
// rules stay checkable.
#pragma once

#include <any>
#include <cstdint>
#include <string>

#include "framework/types/coin.h"
#include "framework/types/dec.h"
#include "framework/types/dec_amino.h"
#include "framework/types/int.h"
#include "framework/x/params/subspace/param_set.h"
#include "platform/amino/amino.h"
#include "platform/error.h"

namespace framework::x::mint::types {

using framework::types::Dec;

inline constexpr const char* ModuleName = "mint";
inline constexpr const char* StoreKey = ModuleName;
inline constexpr const char* QuerierRoute = ModuleName;
inline constexpr const char* DefaultParamspace = ModuleName;
inline constexpr const char* QueryParameters = "parameters";
inline constexpr const char* QueryInflation = "inflation";
inline constexpr const char* QueryAnnualProvisions = "annual_provisions";
// The store key of the minter record (nothing reads or writes it here).
inline const platform::Bytes MinterKey{0x00};

inline constexpr const char* KeyMintDenom = "MintDenom";
inline constexpr const char* KeyInflationRateChange = "InflationRateChange";
inline constexpr const char* KeyInflationMax = "InflationMax";
inline constexpr const char* KeyInflationMin = "InflationMin";
inline constexpr const char* KeyGoalBonded = "GoalBonded";
inline constexpr const char* KeyBlocksPerYear = "BlocksPerYear";

// 365.25 days of one block every 5 seconds.
inline constexpr uint64_t DefaultBlocksPerYear = 6'311'520;

struct Params : params::subspace::ParamSet {
  std::string MintDenom;
  Dec InflationRateChange;
  Dec InflationMax;
  Dec InflationMin;
  Dec GoalBonded;
  uint64_t BlocksPerYear = 0;

  params::subspace::ParamSetPairs GetParamSetPairs() override;
  // The six checks in field order, then the bounds' order; the first failure.
  platform::Result<void> Validate() const;
  // "Minting Params:" and one aligned line per field.
  std::string String() const;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.Params", a::Field(1, "mint_denom", &Params::MintDenom),
                     a::Field(2, "inflation_rate_change", &Params::InflationRateChange),
                     a::Field(3, "inflation_max", &Params::InflationMax),
                     a::Field(4, "inflation_min", &Params::InflationMin),
                     a::Field(5, "goal_bonded", &Params::GoalBonded),
                     a::Field(6, "blocks_per_year", &Params::BlocksPerYear));
  }
};
// "kqz", 0.13, 0.20, 0.07, 0.67 and 6,311,520.
Params DefaultParams();
params::subspace::KeyTable ParamKeyTable();

// The per-key checks; a value of another type fails with "invalid parameter type: <type>".
platform::Result<void> validateMintDenom(const std::any& v);
platform::Result<void> validateInflationRateChange(const std::any& v);
platform::Result<void> validateInflationMax(const std::any& v);
platform::Result<void> validateInflationMin(const std::any& v);
// A goal of 0 is refused too: the inflation rule divides by it.
platform::Result<void> validateGoalBonded(const std::any& v);
platform::Result<void> validateBlocksPerYear(const std::any& v);

struct Minter {
  Dec Inflation;
  Dec AnnualProvisions;

  // The inflation one block later: moved towards the bonded goal by at most a year's change
  // spread over the year's blocks, then held within the maximum and (last) the minimum. The
  // minter itself is not changed.
  Dec NextInflationRate(const Params& params, const Dec& bondedRatio) const;
  // Inflation × total supply, exact.
  Dec NextAnnualProvisions(const Params& params, const framework::types::Int& totalSupply) const;
  // The coin of one block: the annual provisions over the year's blocks, truncated to base units.
  // Raises the coin constructor's refusal of a bad denomination.
  framework::types::Coin BlockProvision(const Params& params) const;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.Minter", a::Field(1, "inflation", &Minter::Inflation),
                     a::Field(2, "annual_provisions", &Minter::AnnualProvisions));
  }
};
Minter NewMinter(Dec inflation, Dec annualProvisions);
// Inflation 0.13, no provisions.
Minter DefaultInitialMinter();
// "mint parameter Inflation should be positive, is <rate>" for a negative rate.
platform::Result<void> ValidateMinter(const Minter& m);

struct GenesisState {
  Minter Minter_;
  Params Params_;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.GenesisState", a::Field(1, "minter", &GenesisState::Minter_),
                     a::Field(2, "params", &GenesisState::Params_));
  }
};
GenesisState DefaultGenesisState();
// The parameters first; the minter only when they pass.
platform::Result<void> ValidateGenesis(const GenesisState& data);

// Builds and seals ModuleCdc (the key kinds only); later calls do nothing.
void InitCodec();
const platform::amino::Codec& ModuleCdc();

}  // namespace framework::x::mint::types
