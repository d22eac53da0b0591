#include "framework/x/slashing/simulation/simulation.h"

#include <cstdio>

#include <fmt/format.h>

#include "framework/types/address.h"
#include "framework/x/slashing/types/types.h"
#include "framework/x/staking/keeper/random_validator.h"

namespace framework::x::slashing::simulation {

namespace ft = framework::types;
using ft::Dec;
using platform::Err;
using platform::Result;

Result<std::string> DecodeStore(const platform::amino::Codec& cdc, const sim::KVPair& kvA, const sim::KVPair& kvB) {
  const uint8_t prefix = kvA.Key.empty() ? 0 : kvA.Key[0];
  switch (prefix) {
    case types::ValidatorSigningInfoKey: {
      types::ValidatorSigningInfo a, b;
      if (auto d = cdc.UnmarshalBinaryLengthPrefixed(kvA.Value, a); !d) return std::unexpected(d.error());
      if (auto d = cdc.UnmarshalBinaryLengthPrefixed(kvB.Value, b); !d) return std::unexpected(d.error());
      return fmt::format("{}\n{}", a.String(), b.String());
    }
    case types::ValidatorMissedBlockBitArrayKey: {
      bool a = false, b = false;
      if (auto d = cdc.UnmarshalBinaryLengthPrefixed(kvA.Value, a); !d) return std::unexpected(d.error());
      if (auto d = cdc.UnmarshalBinaryLengthPrefixed(kvB.Value, b); !d) return std::unexpected(d.error());
      return fmt::format("missedA: {}\nmissedB: {}", a, b);
    }
    case types::AddrPubkeyRelationKey: {
      engine::crypto::PubKeyPtr a, b;
      if (auto d = cdc.UnmarshalBinaryLengthPrefixed(kvA.Value, a); !d) return std::unexpected(d.error());
      if (auto d = cdc.UnmarshalBinaryLengthPrefixed(kvB.Value, b); !d) return std::unexpected(d.error());
      if (!a || !b) return Err("missing public key");
      auto textA = ft::Bech32ifyPubKey(ft::Bech32PubKeyTypeAccPub, *a);
      if (!textA) return std::unexpected(textA.error());
      auto textB = ft::Bech32ifyPubKey(ft::Bech32PubKeyTypeAccPub, *b);
      if (!textB) return std::unexpected(textB.error());
      return fmt::format("PubKeyA: {}\nPubKeyB: {}", *textA, *textB);
    }
    default:
      return Err(fmt::format("invalid slashing key prefix {:02X}", prefix));
  }
}

Dec GenMinSignedPerWindow(sim::Rand& r) { return Dec::NewDecWithPrec(r.Intn(10), 1); }

Dec GenSlashFractionDoubleSign(sim::Rand& r) { return Dec::NewDec(1).Quo(Dec::NewDec(r.Intn(50) + 1)); }

Dec GenSlashFractionDowntime(sim::Rand& r) { return Dec::NewDec(1).Quo(Dec::NewDec(r.Intn(200) + 1)); }

Result<void> RandomizedGenState(sim::SimulationState& simState) {
  sim::Rand& r = *simState.Rand;
  const auto& cdc = *simState.Cdc;
  int64_t signedBlocksWindow = 0, downtimeJailDuration = 0;
  Dec minSignedPerWindow, slashFractionDoubleSign, slashFractionDowntime;
  simState.AppParams.GetOrGenerate(cdc, "signed_blocks_window", signedBlocksWindow, r,
                                   [&](sim::Rand& rr) { signedBlocksWindow = 10 + rr.Intn(990); });
  simState.AppParams.GetOrGenerate(cdc, "min_signed_per_window", minSignedPerWindow, r,
                                   [&](sim::Rand& rr) { minSignedPerWindow = GenMinSignedPerWindow(rr); });
  simState.AppParams.GetOrGenerate(cdc, "downtime_jail_duration", downtimeJailDuration, r, [&](sim::Rand& rr) {
    downtimeJailDuration = (60 + int64_t{rr.Intn(86'340)}) * 1'000'000'000;
  });
  simState.AppParams.GetOrGenerate(cdc, "slash_fraction_double_sign", slashFractionDoubleSign, r,
                                   [&](sim::Rand& rr) { slashFractionDoubleSign = GenSlashFractionDoubleSign(rr); });
  simState.AppParams.GetOrGenerate(cdc, "slash_fraction_downtime", slashFractionDowntime, r,
                                   [&](sim::Rand& rr) { slashFractionDowntime = GenSlashFractionDowntime(rr); });
  types::GenesisState gs;
  gs.Params = types::NewParams(signedBlocksWindow, minSignedPerWindow, downtimeJailDuration, slashFractionDoubleSign,
                               slashFractionDowntime);
  auto shown = cdc.MarshalJSONIndent(gs.Params, "", " ");
  if (!shown) return std::unexpected(shown.error());
  std::printf("Selected randomly generated slashing parameters:\n%s\n", shown->c_str());
  auto bz = cdc.MarshalJSON(gs);
  if (!bz) return std::unexpected(bz.error());
  (*simState.GenState)[types::ModuleName] = *bz;
  return {};
}

std::vector<sim::WeightedOperation> WeightedOperations(const sim::AppParams& appParams, const platform::amino::Codec& cdc,
                                                       const auth::keeper::AccountKeeper& ak,
                                                       std::shared_ptr<const keeper::Keeper> k,
                                                       std::shared_ptr<const staking::keeper::Keeper> sk) {
  int weight = 0;
  sim::Rand unused(0);
  appParams.GetOrGenerate(cdc, OpWeightMsgUnjail, weight, unused, [&](sim::Rand&) { weight = 100; });
  return {sim::WeightedOperation{weight, SimulateMsgUnjail(ak, std::move(k), std::move(sk))}};
}

sim::Operation SimulateMsgUnjail(const auth::keeper::AccountKeeper& ak, std::shared_ptr<const keeper::Keeper> k,
                                 std::shared_ptr<const staking::keeper::Keeper> sk) {
  return [ak, k, sk](sim::Rand& r, baseapp::BaseApp& app, const ft::Context& ctx, const std::vector<sim::Account>& accs,
                     const std::string& chainID) -> Result<std::pair<sim::OperationMsg, std::vector<sim::FutureOperation>>> {
    using Out = std::pair<sim::OperationMsg, std::vector<sim::FutureOperation>>;
    const Out skip{sim::NoOpMsg(types::ModuleName), {}};
    auto validator = staking::keeper::RandomValidator(r, *sk, ctx);
    if (!validator) return skip;
    // Bytes() views the address it is called on, so the operator must outlive the copy.
    const auto op = validator->GetOperator();
    const auto opBytes = op.Bytes();
    const ft::AccAddress operatorAcc(platform::Bytes(opBytes.begin(), opBytes.end()));
    auto [simAccount, found] = sim::FindAccount(accs, operatorAcc);
    if (!found) return skip;
    if (!validator->IsJailed()) return skip;
    const ft::ConsAddress consAddr = validator->GetConsAddr();
    auto info = k->GetValidatorSigningInfo(ctx, consAddr);
    if (!info) return skip;
    auto selfDel = sk->Delegation(ctx, simAccount.Address, validator->GetOperator());
    if (!selfDel) return skip;
    auto account = ak.GetAccount(ctx, simAccount.Address);
    if (!account) return skip;
    auto fees = sim::RandomFees(r, ctx, account->SpendableCoins(ctx.BlockTime()));
    if (!fees) return std::unexpected(fees.error());
    auto msg = std::make_shared<types::MsgUnjail>(types::NewMsgUnjail(validator->GetOperator()));
    auto tx = sim::GenTx({msg}, *fees, sim::DefaultGenTxGas, chainID, {account->GetAccountNumber()},
                         {account->GetSequence()}, {simAccount.PrivKey});
    auto res = app.Deliver(std::make_shared<auth::types::StdTx>(std::move(tx)));
    const bool delivered = !res.err.has_value();

    // The cases in which the chain must refuse the unjail.
    const bool tombstoned = info->Tombstoned;
    const auto now = ctx.BlockHeader().Time;
    const bool stillJailed = types::Time::Unix(now.seconds, now.nanos) < info->JailedUntil;
    const bool tooLow = validator->TokensFromShares(selfDel->GetShares()).TruncateInt().LT(validator->GetMinSelfDelegation());
    if (tombstoned || stillJailed || tooLow) {
      if (delivered) {
        const char* why = tombstoned     ? "validator should not have been unjailed if validator tombstoned"
                          : stillJailed ? "validator unjailed while validator still in jail period"
                                        : "validator unjailed even though self-delegation too low";
        return Err(why);
      }
      return Out{sim::NewOperationMsg(*msg, false, ""), {}};
    }
    if (!delivered) return Err(res.err->Text());
    return Out{sim::NewOperationMsg(*msg, true, ""), {}};
  };
}

std::vector<sim::ParamChange> ParamChanges(sim::Rand&) {
  return {
      sim::NewSimParamChange(types::ModuleName, types::KeySignedBlocksWindow,
                             [](sim::Rand& r) { return fmt::format("\"{}\"", 10 + r.Intn(990)); }),
      sim::NewSimParamChange(types::ModuleName, types::KeyMinSignedPerWindow,
                             [](sim::Rand& r) { return fmt::format("\"{}\"", GenMinSignedPerWindow(r).String()); }),
      sim::NewSimParamChange(types::ModuleName, types::KeySlashFractionDowntime,
                             [](sim::Rand& r) { return fmt::format("\"{}\"", GenSlashFractionDowntime(r).String()); }),
  };
}

}  // namespace framework::x::slashing::simulation
