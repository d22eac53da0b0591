// The distribution invariants: no negative outstanding rewards, every reward and commission can
// be withdrawn, historical reference counts match their holders, and the module account holds
// what the records book.
#pragma once

#include "framework/types/module/module.h"
#include "framework/x/distribution/keeper/keeper.h"

namespace framework::x::distribution::keeper {

void RegisterInvariants(framework::types::module::InvariantRegistry& ir, const Keeper& k);
framework::types::module::Invariant NonNegativeOutstandingInvariant(Keeper k);
framework::types::module::Invariant CanWithdrawInvariant(Keeper k);
framework::types::module::Invariant ReferenceCountInvariant(Keeper k);
framework::types::module::Invariant ModuleAccountInvariant(Keeper k);

}  // namespace framework::x::distribution::keeper
