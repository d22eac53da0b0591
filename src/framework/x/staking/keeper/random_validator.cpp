#include "framework/x/staking/keeper/random_validator.h"

namespace framework::x::staking::keeper {

std::optional<types::Validator> RandomValidator(framework::x::simulation::Rand& r, const Keeper& k, const Context& ctx) {
  auto vals = k.GetAllValidators(ctx);
  if (vals.empty()) return std::nullopt;
  return vals[static_cast<size_t>(r.Intn(static_cast<int>(vals.size())))];
}

}  // namespace framework::x::staking::keeper
