#include "framework/x/distribution/genesis.h"

#include <fmt/format.h>

#include "framework/types/coin_amino.h"
#include "framework/types/dec_amino.h"
#include "platform/amino/amino.h"

namespace framework::x::distribution {

namespace ft = framework::types;

namespace {
const platform::amino::Codec& Cdc() {
  static const platform::amino::Codec cdc;
  return cdc;
}
}  // namespace

GenesisState DefaultGenesisState() {
  GenesisState gs;
  gs.Params = dt::DefaultParams();
  return gs;
}

platform::Result<void> ValidateGenesis(const GenesisState& gs) {
  if (auto r = gs.Params.ValidateBasic(); !r) return r;
  for (const auto& c : gs.FeePool.CommunityPool) {
    if (c.Amount.IsNil()) return platform::Err("missing amount in distribution fee pool: " + c.Denom);
  }
  auto pool = dt::FromStored(gs.FeePool.CommunityPool);
  if (pool.IsAnyNegative()) {
    return platform::Err("negative CommunityPool in distribution fee pool, is " + pool.String());
  }
  return {};
}

std::string MarshalGenesis(const GenesisState& gs) { return Cdc().MustMarshalJSON(gs); }

platform::Result<GenesisState> UnmarshalGenesis(std::string_view json) {
  GenesisState gs;
  if (auto r = Cdc().UnmarshalJSON(json, gs); !r) {
    return platform::Err(fmt::format("failed to unmarshal {} genesis state: {}", dt::ModuleName, r.error().Text()));
  }
  return gs;
}

void InitGenesis(const ft::Context& ctx, const keeper::Keeper& k, const GenesisState& gs) {
  k.SetFeePool(ctx, dt::FeePool{dt::FromStored(gs.FeePool.CommunityPool)});
  k.SetParams(ctx, gs.Params);
  for (const auto& w : gs.DelegatorWithdrawInfos) k.SetDelegatorWithdrawAddr(ctx, w.DelegatorAddress, w.WithdrawAddress);
  k.SetPreviousProposerConsAddr(ctx, gs.PreviousProposer);
  ft::DecCoins holdings = ft::DecCoins::EmptyList();
  for (const auto& r : gs.OutstandingRewards) {
    auto coins = dt::FromStored(r.OutstandingRewards);
    k.SetValidatorOutstandingRewards(ctx, r.ValidatorAddress, coins);
    holdings = holdings.Add(coins);
  }
  for (const auto& r : gs.ValidatorAccumulatedCommissions) {
    k.SetValidatorAccumulatedCommission(ctx, r.ValidatorAddress, dt::FromStored(r.Accumulated));
  }
  for (const auto& r : gs.ValidatorHistoricalRewards) {
    k.SetValidatorHistoricalRewards(
        ctx, r.ValidatorAddress, r.Period,
        dt::ValidatorHistoricalRewards{dt::FromStored(r.Rewards.CumulativeRewardRatio), r.Rewards.ReferenceCount});
  }
  for (const auto& r : gs.ValidatorCurrentRewards) {
    k.SetValidatorCurrentRewards(ctx, r.ValidatorAddress,
                                 dt::ValidatorCurrentRewards{dt::FromStored(r.Rewards.Rewards), r.Rewards.Period});
  }
  for (const auto& r : gs.DelegatorStartingInfos) {
    k.SetDelegatorStartingInfo(ctx, r.ValidatorAddress, r.DelegatorAddress, r.StartingInfo);
  }
  for (const auto& r : gs.ValidatorSlashEvents) k.SetValidatorSlashEvent(ctx, r.ValidatorAddress, r.Height, r.Period, r.Event);

  holdings = holdings.Add(dt::FromStored(gs.FeePool.CommunityPool));
  auto [whole, _] = holdings.TruncateDecimal();
  auto account = k.SupplyKeeper().GetModuleAccount(ctx, dt::ModuleName);
  if (!account) throw platform::Panic(fmt::format("{} module account has not been set", dt::ModuleName));
  if (account->GetCoins().IsZero()) {
    if (auto r = account->SetCoins(whole); !r) throw platform::ErrorPanic(r.error());
    k.SupplyKeeper().SetModuleAccount(ctx, *account);
  }
}

GenesisState ExportGenesis(const ft::Context& ctx, const keeper::Keeper& k) {
  GenesisState gs;
  gs.FeePool.CommunityPool = dt::ToStored(k.GetFeePool(ctx).CommunityPool);
  gs.Params = k.GetParams(ctx);
  k.IterateDelegatorWithdrawAddrs(ctx, [&](const AccAddress& d, const AccAddress& w) {
    gs.DelegatorWithdrawInfos.push_back({d, w});
    return false;
  });
  gs.PreviousProposer = k.GetPreviousProposerConsAddr(ctx);
  k.IterateValidatorOutstandingRewards(ctx, [&](const ValAddress& v, const ft::DecCoins& c) {
    gs.OutstandingRewards.push_back({v, dt::ToStored(c)});
    return false;
  });
  k.IterateValidatorAccumulatedCommissions(ctx, [&](const ValAddress& v, const ft::DecCoins& c) {
    gs.ValidatorAccumulatedCommissions.push_back({v, dt::ToStored(c)});
    return false;
  });
  k.IterateValidatorHistoricalRewards(ctx, [&](const ValAddress& v, uint64_t p, const dt::ValidatorHistoricalRewards& h) {
    gs.ValidatorHistoricalRewards.push_back({v, p, {dt::ToStored(h.CumulativeRewardRatio), h.ReferenceCount}});
    return false;
  });
  k.IterateValidatorCurrentRewards(ctx, [&](const ValAddress& v, const dt::ValidatorCurrentRewards& c) {
    gs.ValidatorCurrentRewards.push_back({v, {dt::ToStored(c.Rewards), c.Period}});
    return false;
  });
  k.IterateDelegatorStartingInfos(ctx, [&](const ValAddress& v, const AccAddress& d, const dt::DelegatorStartingInfo& s) {
    gs.DelegatorStartingInfos.push_back({d, v, s});
    return false;
  });
  k.IterateValidatorSlashEvents(ctx, [&](const ValAddress& v, uint64_t h, const dt::ValidatorSlashEvent& e) {
    gs.ValidatorSlashEvents.push_back({v, h, e.ValidatorPeriod, e});
    return false;
  });
  return gs;
}

}  // namespace framework::x::distribution
