#include "framework/x/staking/module.h"

#include <fmt/format.h>

#include "framework/x/staking/handler.h"
#include "framework/x/staking/keeper/querier.h"
#include "framework/x/staking/types/codec.h"
#include "platform/amino/amino.h"
#include "framework/x/staking/client/cli/cli.h"
#include "framework/x/staking/client/rest/rest.h"

namespace framework::x::staking {

namespace ft = framework::types;
using ft::Dec;
using ft::Int;

namespace {

std::string FormatInvariant(std::string_view name, std::string_view detail) {
  return fmt::format("{}: {} invariant\n{}\n", types::ModuleName, name, detail);
}

std::string ByteList(platform::ByteView b) {
  std::string out = "[";
  for (size_t i = 0; i < b.size(); ++i) out += (i ? " " : "") + std::to_string(b[i]);
  return out + "]";
}

}  // namespace

module::RawJSON AppModuleBasic::DefaultGenesis() const {
  return types::ModuleCdc().MustMarshalJSON(types::DefaultGenesisState());
}

platform::Result<void> AppModuleBasic::ValidateGenesis(const module::RawJSON& bz) const {
  auto data = DecodeGenesis<types::GenesisState>(types::ModuleCdc(), bz, types::ModuleName);
  if (!data) return std::unexpected(data.error());
  return staking::ValidateGenesis(*data);
}

module::Command AppModuleBasic::GetQueryCmd(module::Codec& cdc) const {
  return client::cli::GetQueryCmd(types::QuerierRoute, cdc);
}

module::Command AppModuleBasic::GetTxCmd(module::Codec& cdc) const {
  return client::cli::GetTxCmd(types::StoreKey, cdc);
}

ft::Handler AppModule::NewHandler() { return staking::NewHandler(keeper_); }

ft::Querier AppModule::NewQuerierHandler() { return keeper::NewQuerier(keeper_); }

void AppModule::RegisterInvariants(module::InvariantRegistry& ir) { staking::RegisterInvariants(ir, keeper_); }

module::ValidatorUpdates AppModule::InitGenesis(ft::Context ctx, const module::RawJSON& data) {
  types::GenesisState state;
  if (auto r = types::ModuleCdc().UnmarshalJSON(data, state); !r) throw platform::ErrorPanic(r.error());
  return staking::InitGenesis(ctx, keeper_, *supplyKeeper_, state);
}

module::RawJSON AppModule::ExportGenesis(ft::Context ctx) {
  return types::ModuleCdc().MustMarshalJSON(staking::ExportGenesis(ctx, keeper_));
}

void RegisterInvariants(module::InvariantRegistry& ir, const keeper::Keeper& k) {
  ir.RegisterRoute(types::ModuleName, "module-accounts", ModuleAccountInvariants(k));
  ir.RegisterRoute(types::ModuleName, "nonnegative-power", NonNegativePowerInvariant(k));
  ir.RegisterRoute(types::ModuleName, "positive-delegation", PositiveDelegationInvariant(k));
  ir.RegisterRoute(types::ModuleName, "delegator-shares", DelegatorSharesInvariant(k));
}

module::Invariant ModuleAccountInvariants(keeper::Keeper k) {
  return [k](ft::Context ctx) -> std::pair<std::string, bool> {
    Int bonded = Int::ZeroInt();
    Int notBonded = Int::ZeroInt();
    auto bondedPool = k.GetBondedPool(ctx);
    auto notBondedPool = k.GetNotBondedPool(ctx);
    const std::string denom = k.BondDenom(ctx);
    k.IterateValidators(ctx, [&](int64_t, const types::ValidatorIPtr& v) {
      switch (v->GetStatus()) {
        case ft::BondStatus::Bonded:
          bonded = bonded.Add(v->GetTokens());
          break;
        case ft::BondStatus::Unbonding:
        case ft::BondStatus::Unbonded:
          notBonded = notBonded.Add(v->GetTokens());
          break;
        default:
          throw platform::Panic("invalid validator status");
      }
      return false;
    });
    k.IterateUnbondingDelegations(ctx, [&](int64_t, const types::UnbondingDelegation& u) {
      for (const auto& e : u.Entries) notBonded = notBonded.Add(e.Balance);
      return false;
    });
    const Int poolBonded = bondedPool ? bondedPool->GetCoins().AmountOf(denom) : Int::ZeroInt();
    const Int poolNotBonded = notBondedPool ? notBondedPool->GetCoins().AmountOf(denom) : Int::ZeroInt();
    const bool broken = !poolBonded.Equal(bonded) || !poolNotBonded.Equal(notBonded);
    const std::string detail = fmt::format(
        "\tPool's bonded tokens: {}\n\tsum of bonded tokens: {}\nnot bonded token invariance:\n"
        "\tPool's not bonded tokens: {}\n\tsum of not bonded tokens: {}\nmodule accounts total (bonded + not "
        "bonded):\n\tModule Accounts' tokens: {}\n\tsum tokens:              {}\n",
        poolBonded.String(), bonded.String(), poolNotBonded.String(), notBonded.String(),
        poolBonded.Add(poolNotBonded).String(), bonded.Add(notBonded).String());
    return {FormatInvariant("bonded and not bonded module account coins", detail), broken};
  };
}

module::Invariant NonNegativePowerInvariant(keeper::Keeper k) {
  return [k](ft::Context ctx) -> std::pair<std::string, bool> {
    std::string msg;
    bool broken = false;
    auto it = k.ValidatorsPowerStoreIterator(ctx);
    for (; it->Valid(); it->Next()) {
      ft::ValAddress addr(platform::Bytes(it->Value().begin(), it->Value().end()));
      auto v = k.GetValidator(ctx, addr);
      if (!v) throw platform::Panic(fmt::format("validator record not found for address: {}\n", addr.Format('X')));
      const auto expected = types::GetValidatorsByPowerIndexKey(*v);
      const platform::Bytes stored(it->Key().begin(), it->Key().end());
      if (expected != stored) {
        broken = true;
        msg += fmt::format("power store invariance:\n\tvalidator.Power: {}\n\tkey should be: {}\n\tkey in store: {}\n",
                           v->ConsensusPower(), ByteList(expected), ByteList(stored));
      }
      if (v->Tokens.IsNegative()) {
        broken = true;
        msg += fmt::format("\tnegative tokens for validator: {}\n", v->String());
      }
    }
    return {FormatInvariant("nonnegative power", "found invalid validator powers\n" + msg), broken};
  };
}

module::Invariant PositiveDelegationInvariant(keeper::Keeper k) {
  return [k](ft::Context ctx) -> std::pair<std::string, bool> {
    std::string msg;
    int count = 0;
    for (const auto& d : k.GetAllDelegations(ctx)) {
      if (d.Shares.IsNegative()) {
        msg += fmt::format("\tdelegation with negative shares: {}\n", d.String());
        ++count;
      } else if (d.Shares.IsZero()) {
        msg += fmt::format("\tdelegation with zero shares: {}\n", d.String());
        ++count;
      }
    }
    return {FormatInvariant("positive delegations", fmt::format("{} invalid delegations found\n{}", count, msg)),
            count != 0};
  };
}

module::Invariant DelegatorSharesInvariant(keeper::Keeper k) {
  return [k](ft::Context ctx) -> std::pair<std::string, bool> {
    std::string msg;
    bool broken = false;
    for (const auto& v : k.GetAllValidators(ctx)) {
      Dec total = Dec::ZeroDec();
      for (const auto& d : k.GetValidatorDelegations(ctx, v.OperatorAddress)) total = total.Add(d.Shares);
      if (!v.DelegatorShares.Equal(total)) {
        broken = true;
        msg += fmt::format(
            "broken delegator shares invariance:\n\tvalidator.DelegatorShares: {}\n\tsum of Delegator.Shares: {}\n",
            v.DelegatorShares.String(), total.String());
      }
    }
    return {FormatInvariant("delegator shares", msg), broken};
  };
}

void AppModuleBasic::RegisterRESTRoutes(const module::CLIContext& ctx, platform::http::Router& rtr) const {
  client::rest::RegisterRoutes(ctx, rtr);
}

}  // namespace framework::x::staking
