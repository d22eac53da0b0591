#include "framework/x/auth/simulation/simulation.h"

#include <cstdio>

#include <fmt/format.h>

#include "framework/codec/codec.h"
#include "framework/x/auth/types/keys.h"
#include "framework/x/auth/vesting/types.h"
#include "platform/encoding/hex.h"

namespace framework::x::auth::simulation {

namespace ft = framework::types;

namespace {
// The Amino JSON text of an unsigned number: its digits in quotes.
std::string Quoted(int64_t n) { return fmt::format("\"{}\"", n); }
}  // namespace

types::GenesisAccounts RandomGenesisAccounts(sim::SimulationState& simState) {
  types::GenesisAccounts accounts;
  sim::Rand& r = *simState.Rand;
  for (size_t i = 0; i < simState.Accounts.size(); ++i) {
    ft::Coins coins{ft::NewCoin("kqz", ft::Int::NewInt(simState.InitialStake))};
    types::BaseAccount bacc = types::NewBaseAccount(simState.Accounts[i].Address, coins, nullptr, 0, 0);
    types::GenesisAccountPtr gacc = std::make_shared<types::BaseAccount>(bacc);
    if (static_cast<int64_t>(i) > simState.NumBonded && r.Intn(100) < 50) {
      const int64_t startTime = simState.GenTimestamp.seconds;
      int64_t endTime;
      if (r.Intn(100) < 50) {
        endTime = startTime + 1 + r.Intn(2'592'000 - 1);
      } else {
        endTime = startTime + 1 + r.Intn(43'200 - 1);
      }
      if (r.Intn(100) < 50) {
        gacc = std::make_shared<vesting::ContinuousVestingAccount>(vesting::NewContinuousVestingAccount(bacc, startTime, endTime));
      } else {
        gacc = std::make_shared<vesting::DelayedVestingAccount>(vesting::NewDelayedVestingAccount(bacc, endTime));
      }
    }
    accounts.push_back(std::move(gacc));
  }
  return accounts;
}

void RandomizedGenState(sim::SimulationState& simState) {
  sim::Rand& r = *simState.Rand;
  const auto& cdc = *simState.Cdc;
  uint64_t maxMemoChars = 0, txSigLimit = 0, txSizeCostPerByte = 0, ed25519Cost = 0, secp256k1Cost = 0;
  simState.AppParams.GetOrGenerate(cdc, "max_memo_characters", maxMemoChars, r,
                                   [&](sim::Rand& rr) { maxMemoChars = 100 + rr.Intn(100); });
  simState.AppParams.GetOrGenerate(cdc, "tx_sig_limit", txSigLimit, r, [&](sim::Rand& rr) { txSigLimit = 5 + rr.Intn(7); });
  simState.AppParams.GetOrGenerate(cdc, "tx_size_cost_per_byte", txSizeCostPerByte, r,
                                   [&](sim::Rand& rr) { txSizeCostPerByte = 5 + rr.Intn(10); });
  simState.AppParams.GetOrGenerate(cdc, "sig_verify_cost_ed25519", ed25519Cost, r,
                                   [&](sim::Rand& rr) { ed25519Cost = 500 + rr.Intn(500); });
  simState.AppParams.GetOrGenerate(cdc, "sig_verify_cost_secp256k1", secp256k1Cost, r,
                                   [&](sim::Rand& rr) { secp256k1Cost = 500 + rr.Intn(500); });
  types::GenesisAccounts accounts = RandomGenesisAccounts(simState);
  types::Params params = types::NewParams(maxMemoChars, txSigLimit, txSizeCostPerByte, ed25519Cost, secp256k1Cost);
  std::printf("Selected randomly generated auth parameters:\n%s\n", codec::MustMarshalJSONIndent(cdc, params).c_str());
  auto state = types::NewGenesisState(params, accounts);
  (*simState.GenState)[types::ModuleName] = cdc.MustMarshalJSON(state);
}

std::vector<sim::ParamChange> ParamChanges(sim::Rand&) {
  return {
      sim::NewSimParamChange(types::ModuleName, types::KeyMaxMemoCharacters,
                             [](sim::Rand& r) { return Quoted(100 + r.Intn(100)); }),
      sim::NewSimParamChange(types::ModuleName, types::KeyTxSigLimit, [](sim::Rand& r) { return Quoted(5 + r.Intn(7)); }),
      sim::NewSimParamChange(types::ModuleName, types::KeyTxSizeCostPerByte,
                             [](sim::Rand& r) { return Quoted(5 + r.Intn(10)); }),
  };
}

std::string DecodeStore(const platform::amino::Codec& cdc, const sim::KVPair& kvA, const sim::KVPair& kvB) {
  if (!kvA.Key.empty() && kvA.Key[0] == types::AddressStoreKeyPrefix) {
    std::shared_ptr<const types::Account> a, b;
    if (auto r = cdc.UnmarshalBinaryBare(kvA.Value, a); !r) throw platform::ErrorPanic(r.error());
    if (auto r = cdc.UnmarshalBinaryBare(kvB.Value, b); !r) throw platform::ErrorPanic(r.error());
    return a->String() + "\n" + b->String();
  }
  if (kvA.Key == platform::ToBytes(types::GlobalAccountNumberKey)) {
    uint64_t a = 0, b = 0;
    if (auto r = cdc.UnmarshalBinaryLengthPrefixed(kvA.Value, a); !r) throw platform::ErrorPanic(r.error());
    if (auto r = cdc.UnmarshalBinaryLengthPrefixed(kvB.Value, b); !r) throw platform::ErrorPanic(r.error());
    return fmt::format("GlobalAccNumberA: {}\nGlobalAccNumberB: {}", a, b);
  }
  throw platform::Panic(fmt::format("invalid account key {}", platform::encoding::HexEncodeUpper(kvA.Key)));
}

}  // namespace framework::x::auth::simulation
