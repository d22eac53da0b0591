#include "framework/x/mint/types/types.h"

#include <fmt/format.h>

#include "engine/crypto/cryptoamino/codec.h"
#include "framework/x/module_codec.h"

namespace framework::x::mint::types {

namespace ps = params::subspace;
namespace ft = framework::types;

Params DefaultParams() {
  Params p;
  p.MintDenom = "kqz";
  p.InflationRateChange = Dec::NewDecWithPrec(13, 2);
  p.InflationMax = Dec::NewDecWithPrec(20, 2);
  p.InflationMin = Dec::NewDecWithPrec(7, 2);
  p.GoalBonded = Dec::NewDecWithPrec(67, 2);
  p.BlocksPerYear = DefaultBlocksPerYear;
  return p;
}

platform::Result<void> validateMintDenom(const std::any& v) {
  auto p = ps::ValueAs<std::string>(v);
  if (!p) return std::unexpected(p.error());
  if (ft::TrimSpace(**p).empty()) return platform::Err("mint denom cannot be blank");
  return ft::ValidateDenom(**p);
}

platform::Result<void> validateInflationRateChange(const std::any& v) {
  return ps::ValidateFraction(v, "inflation rate change cannot be negative", "inflation rate change too large");
}

platform::Result<void> validateInflationMax(const std::any& v) {
  return ps::ValidateFraction(v, "max inflation cannot be negative", "max inflation too large");
}

platform::Result<void> validateInflationMin(const std::any& v) {
  return ps::ValidateFraction(v, "min inflation cannot be negative", "min inflation too large");
}

platform::Result<void> validateGoalBonded(const std::any& v) {
  if (auto r = ps::ValidateFraction(v, "goal bonded cannot be negative", "goal bonded too large"); !r) return r;
  // The inflation rule divides the bonded ratio by the goal.
  const Dec& d = *std::any_cast<Dec>(&v);
  if (d.IsZero()) return platform::Err(fmt::format("goal bonded must be positive: {}", d.String()));
  return {};
}

platform::Result<void> validateBlocksPerYear(const std::any& v) {
  auto p = ps::ValueAs<uint64_t>(v);
  if (!p) return std::unexpected(p.error());
  if (**p == 0) return platform::Err(fmt::format("blocks per year must be positive: {}", **p));
  return {};
}

ps::ParamSetPairs Params::GetParamSetPairs() {
  return {
      ps::NewParamSetPair(KeyMintDenom, &MintDenom, validateMintDenom),
      ps::NewParamSetPair(KeyInflationRateChange, &InflationRateChange, validateInflationRateChange),
      ps::NewParamSetPair(KeyInflationMax, &InflationMax, validateInflationMax),
      ps::NewParamSetPair(KeyInflationMin, &InflationMin, validateInflationMin),
      ps::NewParamSetPair(KeyGoalBonded, &GoalBonded, validateGoalBonded),
      ps::NewParamSetPair(KeyBlocksPerYear, &BlocksPerYear, validateBlocksPerYear),
  };
}

ps::KeyTable ParamKeyTable() {
  Params p;
  return ps::NewKeyTable(p.GetParamSetPairs());
}

platform::Result<void> Params::Validate() const {
  for (auto r : {validateMintDenom(MintDenom), validateInflationRateChange(InflationRateChange),
                 validateInflationMax(InflationMax), validateInflationMin(InflationMin), validateGoalBonded(GoalBonded),
                 validateBlocksPerYear(BlocksPerYear)}) {
    if (!r) return r;
  }
  if (InflationMax.LT(InflationMin)) {
    return platform::Err(fmt::format("max inflation ({}) must be greater than or equal to min inflation ({})",
                                     InflationMax.String(), InflationMin.String()));
  }
  return {};
}

std::string Params::String() const {
  return fmt::format(
      "Minting Params:\n  Mint Denom:             {}\n  Inflation Rate Change:  {}\n  Inflation Max:          {}\n"
      "  Inflation Min:          {}\n  Goal Bonded:            {}\n  Blocks Per Year:        {}\n",
      MintDenom, InflationRateChange.String(), InflationMax.String(), InflationMin.String(), GoalBonded.String(),
      BlocksPerYear);
}

Minter NewMinter(Dec inflation, Dec annualProvisions) { return Minter{std::move(inflation), std::move(annualProvisions)}; }

Minter DefaultInitialMinter() { return NewMinter(Dec::NewDecWithPrec(13, 2), Dec::ZeroDec()); }

platform::Result<void> ValidateMinter(const Minter& m) {
  if (m.Inflation.IsNegative()) {
    return platform::Err("mint parameter Inflation should be positive, is " + m.Inflation.String());
  }
  return {};
}

Dec Minter::NextInflationRate(const Params& params, const Dec& bondedRatio) const {
  const Dec ratio = bondedRatio.Quo(params.GoalBonded);
  const Dec gap = Dec::OneDec().Sub(ratio);
  const Dec yearly = gap.Mul(params.InflationRateChange);
  // A count above the signed range enters as a negative one, as the rule is written.
  const Dec change = yearly.Quo(Dec::NewDec(static_cast<int64_t>(params.BlocksPerYear)));
  Dec rate = Inflation.Add(change);
  if (rate.GT(params.InflationMax)) rate = params.InflationMax;
  if (rate.LT(params.InflationMin)) rate = params.InflationMin;
  return rate;
}

Dec Minter::NextAnnualProvisions(const Params&, const ft::Int& totalSupply) const {
  return Inflation.MulInt(totalSupply);
}

ft::Coin Minter::BlockProvision(const Params& params) const {
  const Dec perBlock = AnnualProvisions.QuoInt64(static_cast<int64_t>(params.BlocksPerYear));
  return ft::NewCoin(params.MintDenom, perBlock.TruncateInt());
}

GenesisState DefaultGenesisState() { return GenesisState{DefaultInitialMinter(), DefaultParams()}; }

platform::Result<void> ValidateGenesis(const GenesisState& data) {
  if (auto r = data.Params_.Validate(); !r) return r;
  return ValidateMinter(data.Minter_);
}

namespace {
ModuleCodec& Slot() {
  static ModuleCodec cdc("mint ModuleCdc");
  return cdc;
}
}  // namespace

void InitCodec() {
  Slot().Init([](platform::amino::Codec& cdc) { engine::crypto::cryptoamino::RegisterAmino(cdc); }, true);
}

const platform::amino::Codec& ModuleCdc() { return Slot().Get(); }

}  // namespace framework::x::mint::types
