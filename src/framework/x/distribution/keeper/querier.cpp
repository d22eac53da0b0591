#include "framework/x/distribution/keeper/querier.h"

#include <optional>

#include <fmt/format.h>

#include "framework/codec/json.h"
#include "framework/types/errors/errors.h"
#include "framework/types/stand_coin.h"
#include "platform/amino/amino.h"

namespace framework::x::distribution::keeper {

namespace ft = framework::types;
namespace errs = framework::types::errors;
using Answer = platform::Result<platform::Bytes>;

namespace {

const platform::amino::Codec& Cdc() {
  static const platform::amino::Codec cdc;
  return cdc;
}

template <class T>
Answer Encode(const T& v) {
  auto json = Cdc().MarshalJSONIndent(v, "", "  ");
  if (!json) return platform::Err(errs::Wrap(errs::ErrJSONMarshal, json.error().Text()));
  return platform::ToBytes(*json);
}

Answer EncodeStands(const ft::StandardCoins& c, bool indent) {
  if (!indent) return platform::ToBytes(c.MarshalJSON());
  auto json = codec::IndentJSON(c.MarshalJSON());
  if (!json) return platform::Err(errs::Wrap(errs::ErrJSONMarshal, json.error().Text()));
  return platform::ToBytes(*json);
}

template <class T>
platform::Result<T> Decode(const engine::abci::types::RequestQuery& req) {
  T params;
  std::string_view body(reinterpret_cast<const char*>(req.Data.data()), req.Data.size());
  if (auto r = Cdc().UnmarshalJSON(body, params); !r) {
    return platform::Err(errs::Wrap(errs::ErrJSONUnmarshal, r.error().Text()));
  }
  return params;
}

// What a withdrawal would pay: the whole reward of a bound validator, a tenth otherwise.
DecCoins PaidShare(const Context& ctx, const Keeper& k, const st::ValidatorI& val, const DecCoins& reward) {
  if (k.GetBindValidatorPubkey(ctx, val.GetConsAddr().String())) return reward;
  return Keeper::filterUnAuthValidatorReward(reward).first;
}

Answer DelegationRewards(const Context& ctx, const Keeper& k, const engine::abci::types::RequestQuery& req) {
  auto p = Decode<QueryDelegationRewardsParams>(req);
  if (!p) return std::unexpected(p.error());
  auto [cache, _] = ctx.CacheContext();
  auto val = k.StakingKeeper().Validator(cache, p->ValidatorAddress);
  if (!val) return platform::Err(errs::Wrap(dt::ErrNoValidatorExists, p->ValidatorAddress.String()));
  auto del = k.StakingKeeper().Delegation(cache, p->DelegatorAddress, p->ValidatorAddress);
  if (!del) return platform::Err(dt::ErrNoDelegationExists);
  auto ending = k.incrementValidatorPeriod(cache, *val);
  auto rewards = k.calculateDelegationRewards(cache, *val, *del, ending);
  rewards = rewards.IsNil() ? DecCoins::EmptyList() : PaidShare(cache, k, *val, rewards);
  auto [whole, change] = rewards.TruncateDecimal();
  return EncodeStands(ft::FormatCoins2Stands(whole), true);
}

Answer DelegatorTotalRewards(const Context& ctx, const Keeper& k, const engine::abci::types::RequestQuery& req) {
  auto p = Decode<QueryDelegatorParams>(req);
  if (!p) return std::unexpected(p.error());
  auto [cache, _] = ctx.CacheContext();
  DecCoins total = DecCoins::EmptyList();
  std::optional<std::string> rewards;  // absent: written as null
  k.StakingKeeper().IterateDelegations(cache, p->DelegatorAddress, [&](int64_t, const st::DelegationIPtr& del) {
    auto val = k.StakingKeeper().Validator(cache, del->GetValidatorAddr());
    auto ending = k.incrementValidatorPeriod(cache, *val);
    auto reward = PaidShare(cache, k, *val, k.calculateDelegationRewards(cache, *val, *del, ending));
    rewards = (rewards ? *rewards + "," : std::string()) +
              fmt::format("{{\"validator_address\":\"{}\",\"reward\":{}}}", del->GetValidatorAddr().String(),
                          ft::FormatDecCoins2Stands(reward).MarshalJSON());
    total = total.Add(reward);
    return false;
  });
  auto json = fmt::format("{{\"rewards\":{},\"total\":{}}}", rewards ? "[" + *rewards + "]" : "null",
                          ft::FormatDecCoins2Stands(total).MarshalJSON());
  return platform::ToBytes(json);
}

}  // namespace

ft::Querier NewQuerier(Keeper k) {
  return [k = std::move(k)](Context ctx, const std::vector<std::string>& path,
                            const engine::abci::types::RequestQuery& req) -> Answer {
    const std::string route = path.empty() ? std::string() : path[0];
    if (route == "params") return Encode(k.GetParams(ctx));
    if (route == "validator_outstanding_rewards") {
      auto p = Decode<QueryValidatorAddressParams>(req);
      if (!p) return std::unexpected(p.error());
      return EncodeStands(ft::FormatDecCoins2Stands(k.GetValidatorOutstandingRewards(ctx, p->ValidatorAddress)),
                          true);
    }
    if (route == "delegation_rewards") return DelegationRewards(ctx, k, req);
    if (route == "validator_commission") {
      auto p = Decode<QueryValidatorAddressParams>(req);
      if (!p) return std::unexpected(p.error());
      auto val = k.StakingKeeper().Validator(ctx, p->ValidatorAddress);
      if (!val) return platform::Err(errs::Wrap(dt::ErrNoValidatorExists, p->ValidatorAddress.String()));
      auto [whole, change] = k.calculateValidatorCommission(ctx, *val).TruncateDecimal();
      return EncodeStands(ft::FormatCoins2Stands(whole), true);
    }
    if (route == "validator_slashes") {
      auto p = Decode<QueryValidatorSlashesParams>(req);
      if (!p) return std::unexpected(p.error());
      std::optional<std::vector<dt::ValidatorSlashEvent>> events(std::in_place);
      k.IterateValidatorSlashEventsBetween(ctx, p->ValidatorAddress, p->StartingHeight, p->EndingHeight,
                                           [&](uint64_t, const dt::ValidatorSlashEvent& e) {
                                             events->push_back(e);
                                             return false;
                                           });
      return Encode(events);
    }
    if (route == "delegator_total_rewards") return DelegatorTotalRewards(ctx, k, req);
    if (route == "delegator_validators") {
      auto p = Decode<QueryDelegatorParams>(req);
      if (!p) return std::unexpected(p.error());
      auto [cache, _] = ctx.CacheContext();
      std::vector<ValAddress> vals;
      k.StakingKeeper().IterateDelegations(cache, p->DelegatorAddress, [&](int64_t, const st::DelegationIPtr& d) {
        vals.push_back(d->GetValidatorAddr());
        return false;
      });
      return Encode(vals);
    }
    if (route == "withdraw_addr") {
      auto p = Decode<QueryDelegatorParams>(req);
      if (!p) return std::unexpected(p.error());
      auto [cache, _] = ctx.CacheContext();
      return Encode(k.GetDelegatorWithdrawAddr(cache, p->DelegatorAddress));
    }
    if (route == "community_pool") {
      return EncodeStands(ft::FormatDecCoins2Stands(k.GetFeePool(ctx).CommunityPool), false);
    }
    return platform::Err(errs::Wrap(errs::ErrUnknownRequest, "unknown query path: " + route));
  };
}

}  // namespace framework::x::distribution::keeper
