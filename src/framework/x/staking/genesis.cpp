#include "framework/x/staking/genesis.h"

#include <set>

#include <fmt/format.h>

namespace framework::x::staking {

namespace ft = framework::types;
using framework::types::Int;

namespace types {

GenesisState NewGenesisState(types::Params params, std::vector<Validator> validators,
                             std::vector<Delegation> delegations) {
  GenesisState g;
  g.Params = std::move(params);
  g.LastTotalPower = Int::ZeroInt();
  g.Validators = std::move(validators);
  g.Delegations = std::move(delegations);
  return g;
}

GenesisState DefaultGenesisState() { return NewGenesisState(DefaultParams(), {}, {}); }

}  // namespace types

namespace {

void FillPool(const keeper::Keeper& k, const ft::Context& ctx, const supply::keeper::Keeper& sk,
              const char* name, const ft::Coins& coins) {
  auto pool = k.SupplyKeeper().GetModuleAccount(ctx, name);
  if (!pool) throw platform::Panic(fmt::format("{} module account has not been set", name));
  if (pool->GetCoins().IsZero()) {
    auto copy = std::static_pointer_cast<supply::types::ModuleAccount>(pool->Clone());
    if (auto r = copy->SetCoins(coins); !r) throw platform::Panic(r.error().Text());
    sk.SetModuleAccount(ctx, *copy);
  }
}

}  // namespace

std::vector<engine::abci::types::ValidatorUpdate> InitGenesis(ft::Context ctx, const keeper::Keeper& k,
                                                              const supply::keeper::Keeper& supplyKeeper,
                                                              const types::GenesisState& data) {
  Int bondedTokens = Int::ZeroInt();
  Int notBondedTokens = Int::ZeroInt();
  ctx = ctx.WithBlockHeight(0);

  k.SetParams(ctx, data.Params);
  k.SetLastTotalPower(ctx, data.LastTotalPower);

  for (const auto& v : data.Validators) {
    k.SetValidator(ctx, v);
    k.SetValidatorByConsAddr(ctx, v);
    k.SetValidatorByPowerIndex(ctx, v);
    if (!data.Exported) k.AfterValidatorCreated(ctx, v.OperatorAddress);
    if (v.IsUnbonding()) k.InsertValidatorQueue(ctx, v);
    switch (v.Status) {
      case ft::BondStatus::Bonded:
        bondedTokens = bondedTokens.Add(v.Tokens);
        break;
      case ft::BondStatus::Unbonding:
      case ft::BondStatus::Unbonded:
        notBondedTokens = notBondedTokens.Add(v.Tokens);
        break;
      default:
        throw platform::Panic("invalid validator status");
    }
  }

  for (const auto& d : data.Delegations) {
    if (!data.Exported) k.BeforeDelegationCreated(ctx, d.DelegatorAddress, d.ValidatorAddress);
    k.SetDelegation(ctx, d);
    if (!data.Exported) k.AfterDelegationModified(ctx, d.DelegatorAddress, d.ValidatorAddress);
  }

  for (const auto& ubd : data.UnbondingDelegations) {
    k.SetUnbondingDelegation(ctx, ubd);
    for (const auto& e : ubd.Entries) {
      k.InsertUBDQueue(ctx, ubd, e.CompletionTime);
      notBondedTokens = notBondedTokens.Add(e.Balance);
    }
  }

  for (const auto& red : data.Redelegations) {
    k.SetRedelegation(ctx, red);
    for (const auto& e : red.Entries) k.InsertRedelegationQueue(ctx, red, e.CompletionTime);
  }

  const auto bondedCoins = ft::NewCoins({ft::NewCoin(data.Params.BondDenom, bondedTokens)});
  const auto notBondedCoins = ft::NewCoins({ft::NewCoin(data.Params.BondDenom, notBondedTokens)});
  FillPool(k, ctx, supplyKeeper, types::BondedPoolName, bondedCoins);
  FillPool(k, ctx, supplyKeeper, types::NotBondedPoolName, notBondedCoins);

  std::vector<engine::abci::types::ValidatorUpdate> res;
  if (data.Exported) {
    for (const auto& lv : data.LastValidatorPowers) {
      k.SetLastValidatorPower(ctx, lv.Address, lv.Power);
      auto v = k.GetValidator(ctx, lv.Address);
      if (!v) throw platform::Panic(fmt::format("validator {} not found", lv.Address.String()));
      auto update = v->ABCIValidatorUpdate();
      update.Power = lv.Power;
      res.push_back(std::move(update));
    }
  } else {
    res = k.ApplyAndReturnValidatorSetUpdates(ctx);
  }
  return res;
}

types::GenesisState ExportGenesis(const ft::Context& ctx, const keeper::Keeper& k) {
  types::GenesisState g;
  g.Params = k.GetParams(ctx);
  g.LastTotalPower = k.GetLastTotalPower(ctx);
  g.Validators = k.GetAllValidators(ctx);
  g.Delegations = k.GetAllDelegations(ctx);
  k.IterateUnbondingDelegations(ctx, [&](int64_t, const types::UnbondingDelegation& u) {
    g.UnbondingDelegations.push_back(u);
    return false;
  });
  k.IterateRedelegations(ctx, [&](int64_t, const types::Redelegation& r) {
    g.Redelegations.push_back(r);
    return false;
  });
  k.IterateLastValidatorPowers(ctx, [&](const ft::ValAddress& addr, int64_t power) {
    g.LastValidatorPowers.push_back(types::LastValidatorPower{addr, power});
    return false;
  });
  g.Exported = true;
  return g;
}

std::vector<engine::types::GenesisValidator> WriteValidators(const ft::Context& ctx, const keeper::Keeper& k) {
  std::vector<engine::types::GenesisValidator> vals;
  k.IterateLastValidators(ctx, [&](int64_t, const types::ValidatorIPtr& v) {
    engine::types::GenesisValidator g;
    g.PubKey = v->GetConsPubKey();
    g.Power = v->GetConsensusPower();
    g.Name = v->GetMoniker();
    vals.push_back(std::move(g));
    return false;
  });
  return vals;
}

platform::Result<void> validateGenesisStateValidators(const std::vector<types::Validator>& validators) {
  std::set<platform::Bytes> seen;
  for (const auto& v : validators) {
    const platform::Bytes key = v.ConsPubKey ? v.ConsPubKey->Bytes() : platform::Bytes{};
    const std::string addr = v.ConsAddr().Format('v');
    if (seen.count(key)) {
      return platform::Err(fmt::format("duplicate validator in genesis state: moniker {}, address {}",
                                       v.Description.Moniker, addr));
    }
    if (v.Jailed && v.IsBonded()) {
      return platform::Err(fmt::format("validator is bonded and jailed in genesis state: moniker {}, address {}",
                                       v.Description.Moniker, addr));
    }
    if (v.DelegatorShares.IsZero() && !v.IsUnbonding()) {
      return platform::Err(fmt::format(
          "bonded/unbonded genesis validator cannot have zero delegator shares, validator: {}", v.String()));
    }
    seen.insert(key);
  }
  return {};
}

platform::Result<void> ValidateGenesis(const types::GenesisState& data) {
  if (auto r = validateGenesisStateValidators(data.Validators); !r) return r;
  return data.Params.Validate();
}

}  // namespace framework::x::staking
