#include "framework/x/supply/simulation/simulation.h"

#include <cstdio>

#include <fmt/format.h>

#include "framework/codec/codec.h"
#include "framework/x/supply/internal/types/types.h"
#include "platform/encoding/hex.h"

namespace framework::x::supply::simulation {

namespace ft = framework::types;

std::string DecodeStore(const platform::amino::Codec& cdc, const sim::KVPair& kvA, const sim::KVPair& kvB) {
  if (!kvA.Key.empty() && kvA.Key[0] == types::SupplyKey) {
    std::shared_ptr<const types::SupplyI> a, b;
    if (auto r = cdc.UnmarshalBinaryLengthPrefixed(kvA.Value, a); !r) throw platform::ErrorPanic(r.error());
    if (auto r = cdc.UnmarshalBinaryLengthPrefixed(kvB.Value, b); !r) throw platform::ErrorPanic(r.error());
    return types::NewSupply(a->GetTotal()).String() + "\n" + types::NewSupply(b->GetTotal()).String();
  }
  throw platform::Panic(fmt::format("invalid supply key {}", platform::encoding::HexEncodeUpper(kvA.Key)));
}

void RandomizedGenState(sim::SimulationState& simState) {
  const int64_t numAccs = static_cast<int64_t>(simState.Accounts.size()) + simState.NumBonded;
  ft::Int total = ft::Int::NewInt(simState.InitialStake).Mul(ft::Int::NewInt(numAccs));
  types::GenesisState state = types::NewGenesisState(ft::Coins{ft::NewCoin("kqz", total)});
  std::printf("Generated supply parameters:\n%s\n", codec::MustMarshalJSONIndent(*simState.Cdc, state).c_str());
  (*simState.GenState)[types::ModuleName] = simState.Cdc->MustMarshalJSON(state);
}

}  // namespace framework::x::supply::simulation
