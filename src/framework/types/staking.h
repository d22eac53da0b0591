// Consensus power and validator bond status, shared by the staking module and its clients.
#pragma once

#include <cstdint>
#include <string>

#include "framework/types/int.h"

namespace framework::types {

// Token base units per unit of consensus power: 1,000,000.
const Int& PowerReduction();

// tokens / PowerReduction, truncated toward zero; throws "Int64() out of bound".
int64_t TokensToConsensusPower(const Int& tokens);
Int TokensFromConsensusPower(int64_t power);

enum class BondStatus : uint8_t { Unbonded = 0, Unbonding = 1, Bonded = 2 };

inline bool Equal(BondStatus a, BondStatus b) { return a == b; }
// "Unbonded", "Unbonding", "Bonded"; any other value throws "invalid bond status".
std::string String(BondStatus s);

}  // namespace framework::types
