#include "framework/types/staking.h"

#include "platform/error.h"

namespace framework::types {

const Int& PowerReduction() {
  static const auto* v = new Int(Int::NewInt(1000000));
  return *v;
}

int64_t TokensToConsensusPower(const Int& tokens) {
  return tokens.Quo(PowerReduction()).Int64();
}

Int TokensFromConsensusPower(int64_t power) { return Int::NewInt(power).Mul(PowerReduction()); }

std::string String(BondStatus s) {
  switch (s) {
    case BondStatus::Unbonded: return "Unbonded";
    case BondStatus::Unbonding: return "Unbonding";
    case BondStatus::Bonded: return "Bonded";
  }
  throw platform::Panic("invalid bond status");
}

}  // namespace framework::types
