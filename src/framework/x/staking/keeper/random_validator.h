// Picking a validator for the simulation operations.
#pragma once

#include <optional>

#include "framework/x/simulation/simulation.h"
#include "framework/x/staking/keeper/keeper.h"

namespace framework::x::staking::keeper {

// One of all validators, chosen with r.Intn; none when there are no validators.
std::optional<types::Validator> RandomValidator(framework::x::simulation::Rand& r, const Keeper& k, const Context& ctx);

}  // namespace framework::x::staking::keeper
