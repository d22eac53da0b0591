// The staking querier: its 22 routes, the conversions of stored records into answers (amounts
// in standard units where the route says so) and the keeper's query utilities.
#include "framework/x/staking/keeper/querier.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "framework/codec/json.h"
#include "framework/types/errors/errors.h"
#include "framework/types/stand_coin.h"
#include "framework/x/staking/types/codec.h"
#include "framework/x/staking/types/errors.h"
#include "framework/x/staking/types/querier.h"
#include "platform/amino/amino.h"
#include "platform/json/writer.h"

namespace framework::x::staking::keeper {

namespace ft = framework::types;
namespace errs = framework::types::errors;

// ---------------------------------------------------------------- query utilities

std::vector<types::Validator> Keeper::GetDelegatorValidators(const Context& ctx, const AccAddress& del,
                                                             uint16_t maxRetrieve) const {
  std::vector<types::Validator> out;
  auto it = ft::KVStorePrefixIterator(*Store(ctx), types::GetDelegationsKey(del));
  for (; it->Valid() && out.size() < maxRetrieve; it->Next()) {
    auto d = types::MustUnmarshalDelegation(*cdc_, it->Value());
    auto v = GetValidator(ctx, d.ValidatorAddress);
    if (!v) throw platform::ErrorPanic(types::ErrNoValidatorFound);
    out.push_back(std::move(*v));
  }
  return out;
}

platform::Result<types::Validator> Keeper::GetDelegatorValidator(const Context& ctx, const AccAddress& del,
                                                                 const ValAddress& val) const {
  auto d = GetDelegation(ctx, del, val);
  if (!d) return platform::Err(types::ErrNoDelegation);
  auto v = GetValidator(ctx, d->ValidatorAddress);
  if (!v) throw platform::ErrorPanic(types::ErrNoValidatorFound);
  return std::move(*v);
}

std::vector<types::UnbondingDelegation> Keeper::GetAllUnbondingDelegations(const Context& ctx,
                                                                           const AccAddress& del) const {
  std::vector<types::UnbondingDelegation> out;
  auto it = ft::KVStorePrefixIterator(*Store(ctx), types::GetUBDsKey(del));
  for (; it->Valid(); it->Next()) out.push_back(types::MustUnmarshalUBD(*cdc_, it->Value()));
  return out;
}

std::vector<types::Redelegation> Keeper::GetAllRedelegations(const Context& ctx, const AccAddress& del,
                                                             const ValAddress& src, const ValAddress& dst) const {
  std::vector<types::Redelegation> out;
  auto it = ft::KVStorePrefixIterator(*Store(ctx), types::GetREDsKey(del));
  for (; it->Valid(); it->Next()) {
    auto r = types::MustUnmarshalRED(*cdc_, it->Value());
    if (!src.Empty() && !src.Equals(r.ValidatorSrcAddress)) continue;
    if (!dst.Empty() && !dst.Equals(r.ValidatorDstAddress)) continue;
    out.push_back(std::move(r));
  }
  return out;
}

namespace {

platform::Result<types::DelegationResponse> ToResponse(const Context& ctx, const Keeper& k, const types::Delegation& d,
                                                       bool forVote) {
  auto v = k.GetValidator(ctx, d.ValidatorAddress);
  if (!v) return platform::Err(types::ErrNoValidatorFound);
  if (forVote && !v->IsBonded()) return types::DelegationResponse{};
  const Int tokens = forVote ? v->TokensFromShares(d.Shares).TruncateInt()
                             : v->TokensFromSharesTruncated(d.Shares).TruncateInt();
  // NewCoin raises the coin check's text for a bad denomination or a negative amount.
  return types::NewDelegationResp(d.DelegatorAddress, d.ValidatorAddress, d.Shares,
                                  ft::NewCoin(k.BondDenom(ctx), tokens));
}

platform::Result<std::vector<types::DelegationResponse>> ToResponses(const Context& ctx, const Keeper& k,
                                                                     const std::vector<types::Delegation>& ds,
                                                                     bool forVote) {
  std::vector<types::DelegationResponse> out;
  out.reserve(ds.size());
  for (const auto& d : ds) {
    auto r = ToResponse(ctx, k, d, forVote);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace

platform::Result<std::vector<types::DelegationResponse>> Keeper::QueryValidatorDelegations(
    const Context& ctx, const ValAddress& val) const {
  return ToResponses(ctx, *this, GetValidatorDelegations(ctx, val), false);
}

// ---------------------------------------------------------------- the querier

namespace {

using Bytes = platform::Bytes;

// Case-insensitive equality with a status name. The three names are ASCII letters none of which
// has a non-ASCII case partner under simple folding, so ASCII folding gives the same answer.
bool StatusMatches(std::string_view status, std::string_view wanted) {
  if (status.size() != wanted.size()) return false;
  for (size_t i = 0; i < status.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(status[i]) != lower(wanted[i])) return false;
  }
  return true;
}
using Answer = platform::Result<Bytes>;

// The validator conversion: whole standard units of tokens, standard units of the shares, as the
// front-end shows a validator's stake. The balances of unbonding entries stay integers of base
// units: whole standard units would drop their fraction (half a kqz undelegated would read as 0),
// and the sums built on them add base units.
types::Validator StandValidator(types::Validator v) {
  if (!v.Tokens.IsZero()) v.Tokens = ft::FormatInt2Int(v.Tokens);
  if (!v.DelegatorShares.IsNil() && !v.DelegatorShares.IsZero()) v.DelegatorShares = v.DelegatorShares.FormatStandDec();
  return v;
}

template <class T>
Answer Encode(const T& v) {
  auto json = types::ModuleCdc().MarshalJSONIndent(v, "", "  ");
  if (!json) return platform::Err(errs::Wrap(errs::ErrJSONMarshal, json.error().Text()));
  return platform::ToBytes(*json);
}

// Lists are written [] when empty, never null.
template <class T>
Answer EncodeList(std::vector<T> v) {
  return Encode(std::optional<std::vector<T>>(std::move(v)));
}

template <class T>
platform::Result<T> Decode(const engine::abci::types::RequestQuery& req) {
  T params;
  std::string_view body(reinterpret_cast<const char*>(req.Data.data()), req.Data.size());
  if (auto r = types::ModuleCdc().UnmarshalJSON(body, params); !r) {
    return platform::Err(errs::Wrap(errs::ErrJSONUnmarshal, r.error().Text()));
  }
  return params;
}

#define ZULN_DECODE(T, name)          \
  auto name##_ = Decode<T>(req);      \
  if (!name##_) return std::unexpected(name##_.error()); \
  const T& name = *name##_

Answer Validators(const Context& ctx, const Keeper& k, const engine::abci::types::RequestQuery& req) {
  ZULN_DECODE(types::QueryValidatorsParams, p);
  std::vector<types::Validator> kept;
  for (auto& v : k.GetAllValidators(ctx)) {
    if (!p.Status.empty() && StatusMatches(ft::String(v.Status), p.Status)) {
      kept.push_back(StandValidator(std::move(v)));
    }
  }
  std::vector<types::Validator> page;
  if (p.Page != 0) {
    const int64_t n = static_cast<int64_t>(kept.size());
    const int64_t limit = p.Limit == 0 ? static_cast<int64_t>(k.MaxValidators(ctx)) : p.Limit;
    // Products of outside numbers are bounded first: a page far past the end is simply empty.
    const bool farOut = limit > 0 && p.Page > 0 && p.Page - 1 > n / limit;
    if (!farOut && limit > 0 && p.Page > 0) {
      const int64_t start = (p.Page - 1) * limit;
      const int64_t end = std::min(start + limit, n);
      if (start < n && start >= 0 && end >= 0) page.assign(kept.begin() + start, kept.begin() + end);
    }
  }
  return EncodeList(std::move(page));
}

Answer Redelegations(const Context& ctx, const Keeper& k, const engine::abci::types::RequestQuery& req) {
  ZULN_DECODE(types::QueryRedelegationParams, p);
  std::vector<types::Redelegation> reds;
  if (!p.DelegatorAddr.Empty() && !p.SrcValidatorAddr.Empty() && !p.DstValidatorAddr.Empty()) {
    auto r = k.GetRedelegation(ctx, p.DelegatorAddr, p.SrcValidatorAddr, p.DstValidatorAddr);
    if (!r) return platform::Err(types::ErrNoRedelegation);
    reds.push_back(std::move(*r));
  } else if (p.DelegatorAddr.Empty() && !p.SrcValidatorAddr.Empty() && p.DstValidatorAddr.Empty()) {
    reds = k.GetRedelegationsFromSrcValidator(ctx, p.SrcValidatorAddr);
  } else {
    reds = k.GetAllRedelegations(ctx, p.DelegatorAddr, p.SrcValidatorAddr, p.DstValidatorAddr);
  }
  std::vector<types::RedelegationResponse> out;
  for (const auto& red : reds) {
    auto dst = k.GetValidator(ctx, red.ValidatorDstAddress);
    if (!dst) return platform::Err(types::ErrNoValidatorFound);
    std::vector<types::RedelegationEntryResponse> entries;
    for (const auto& e : red.Entries) {
      entries.push_back(types::NewRedelegationEntryResponse(e.CreationHeight, e.CompletionTime, e.SharesDst,
                                                            e.InitialBalance,
                                                            dst->TokensFromShares(e.SharesDst).TruncateInt()));
    }
    out.push_back(types::NewRedelegationResponse(red.DelegatorAddress, red.ValidatorSrcAddress,
                                                 red.ValidatorDstAddress, std::move(entries)));
  }
  return EncodeList(std::move(out));
}

// A preview object: sorted keys, each value a decimal text with 18 digits, indented.
Answer Preview(const std::map<std::string, Dec>& values) {
  platform::json::Writer w;
  w.BeginObject();
  for (const auto& [key, value] : values) {
    w.Key(key);
    w.String(value.FormatStandDec().String());
  }
  w.EndObject();
  auto text = w.Finish();
  if (!text) return platform::Err(errs::Wrap(errs::ErrJSONMarshal, text.error().Text()));
  auto indented = codec::IndentJSON(*text);
  if (!indented) return platform::Err(errs::Wrap(errs::ErrJSONMarshal, indented.error().Text()));
  return platform::ToBytes(*indented);
}

Answer DelegationPreview(const Context& ctx, const Keeper& k, const engine::abci::types::RequestQuery& req) {
  ZULN_DECODE(types::QueryDelegationPreviewParams, p);
  auto v = k.GetValidator(ctx, p.ValidatorAddr);
  if (!v) return platform::Err(types::ErrNoValidatorFound);
  auto d = k.GetDelegation(ctx, p.DelegatorAddr, p.ValidatorAddr);
  const Dec s = d ? d->Shares : Dec::ZeroDec();
  const Int t = (p.Amount.IsNil() ? Dec::ZeroDec() : p.Amount).TruncateInt();
  if (t.IsNegative()) return platform::Err(errs::Wrap(errs::ErrInvalidRequest, "negative delegation amount"));
  auto [changed, issued] = v->AddTokensFromDel(t);
  if (changed.DelegatorShares.IsZero()) {
    return platform::Err(errs::Wrap(errs::ErrInvalidRequest, "the delegation would issue no shares"));
  }
  const Dec n = s.Add(issued);
  return Preview({{"shares", issued},
                  {"source_amount", changed.TokensFromShares(s)},
                  {"source_shares", s},
                  {"balance_amount", changed.TokensFromSharesTruncated(n)},
                  {"balance_shares", n}});
}

Answer UnbondingPreview(const Context& ctx, const Keeper& k, const engine::abci::types::RequestQuery& req) {
  ZULN_DECODE(types::QueryUnbondingDelegationPreviewParams, p);
  auto v = k.GetValidator(ctx, p.ValidatorAddr);
  if (!v) return platform::Err(types::ErrNoValidatorFound);
  auto d = k.GetDelegation(ctx, p.DelegatorAddr, p.ValidatorAddr);
  if (!d) return platform::Err(types::ErrNoDelegatorForAddress);
  const Dec shares = p.Shares.IsNil() ? Dec::ZeroDec() : p.Shares;
  if (shares.IsNegative()) return platform::Err(errs::Wrap(errs::ErrInvalidRequest, "negative shares"));
  const Dec s = d->Shares;
  const Dec a0 = v->TokensFromShares(s);
  if (s.LT(shares)) return platform::Err(types::ErrNotEnoughDelegationShares);
  const Dec r = s.Sub(shares);
  auto [changed, released] = v->RemoveDelShares(shares);
  const Dec b = changed.Tokens.IsZero() ? Dec::ZeroDec() : changed.TokensFromShares(r);
  return Preview({{"amount", released.ToDec()},
                  {"balance_shares", r},
                  {"source_amount", a0},
                  {"source_shares", s},
                  {"balance_amount", b}});
}

Answer DelegationDetail(const Context& ctx, const Keeper& k, const engine::abci::types::RequestQuery& req) {
  ZULN_DECODE(types::QueryBondsParams, p);
  types::DelegationDetail detail;
  detail.DelegatorAddress = p.DelegatorAddr;
  detail.ValidatorAddress = p.ValidatorAddr;
  auto v = k.GetValidator(ctx, p.ValidatorAddr);
  if (!v) return platform::Err(types::ErrNoValidatorFound);
  auto d = k.GetDelegation(ctx, p.DelegatorAddr, p.ValidatorAddr);
  const Dec s = d ? d->Shares : Dec::ZeroDec();
  Dec u = Dec::ZeroDec();
  for (const auto& ubd : k.GetAllUnbondingDelegations(ctx, p.DelegatorAddr)) {
    if (!ubd.ValidatorAddress.Equals(p.ValidatorAddr)) continue;
    for (const auto& e : ubd.Entries) u = u.Add(e.Balance.ToDec());
  }
  if (!v->Tokens.IsZero()) {
    detail.DelegationShareNumber = ft::FormatDes2String(s);
    detail.DelegationAmount = v->TokensFromSharesTruncated(s).FormatStandDecToString6();
  } else {
    detail.DelegationAmount = "0.000000";
  }
  detail.ValidatorShareNumber = v->DelegatorShares.FormatStandDecToString6();
  detail.UnbindingDelegationAmount = u.FormatStandDecToString6();
  return Encode(detail);
}

}  // namespace

framework::types::Querier NewQuerier(Keeper k) {
  return [k = std::move(k)](Context ctx, const std::vector<std::string>& path,
                            const engine::abci::types::RequestQuery& req) -> Answer {
    const std::string route = path.empty() ? std::string() : path[0];
    if (route == types::QueryValidators) return Validators(ctx, k, req);
    if (route == types::QueryValidator) {
      ZULN_DECODE(types::QueryValidatorParams, p);
      auto v = k.GetValidator(ctx, p.ValidatorAddr);
      if (!v) return platform::Err(types::ErrNoValidatorFound);
      return Encode(StandValidator(std::move(*v)));
    }
    if (route == types::QueryValidatorDelegations) {
      ZULN_DECODE(types::QueryValidatorParams, p);
      auto out = ToResponses(ctx, k, k.GetValidatorDelegations(ctx, p.ValidatorAddr), false);
      if (!out) return std::unexpected(out.error());
      return EncodeList(std::move(*out));
    }
    if (route == types::QueryValidatorUnbondingDelegations) {
      ZULN_DECODE(types::QueryValidatorParams, p);
      return EncodeList(k.GetUnbondingDelegationsFromValidator(ctx, p.ValidatorAddr));
    }
    if (route == types::QueryDelegation) {
      ZULN_DECODE(types::QueryBondsParams, p);
      auto d = k.GetDelegation(ctx, p.DelegatorAddr, p.ValidatorAddr);
      if (!d) return platform::Err(types::ErrNoDelegation);
      auto r = ToResponse(ctx, k, *d, false);
      if (!r) return std::unexpected(r.error());
      return Encode(*r);
    }
    if (route == types::QueryUnbondingDelegation) {
      ZULN_DECODE(types::QueryBondsParams, p);
      auto u = k.GetUnbondingDelegation(ctx, p.DelegatorAddr, p.ValidatorAddr);
      if (!u) return platform::Err(types::ErrNoUnbondingDelegation);
      return Encode(*u);
    }
    if (route == types::QueryDelegatorDelegations) {
      ZULN_DECODE(types::QueryDelegatorParams, p);
      auto out = ToResponses(ctx, k, k.GetAllDelegatorDelegations(ctx, p.DelegatorAddr), false);
      if (!out) return std::unexpected(out.error());
      return EncodeList(std::move(*out));
    }
    if (route == types::QueryDelegatorUnbondingDelegations) {
      ZULN_DECODE(types::QueryDelegatorParams, p);
      return EncodeList(k.GetAllUnbondingDelegations(ctx, p.DelegatorAddr));
    }
    if (route == types::QueryDelegatorValidators) {
      ZULN_DECODE(types::QueryDelegatorParams, p);
      std::vector<types::Validator> out;
      for (auto& v : k.GetDelegatorValidators(ctx, p.DelegatorAddr, k.GetParams(ctx).MaxValidators)) {
        out.push_back(StandValidator(std::move(v)));
      }
      return EncodeList(std::move(out));
    }
    if (route == types::QueryDelegatorValidator) {
      ZULN_DECODE(types::QueryBondsParams, p);
      auto v = k.GetDelegatorValidator(ctx, p.DelegatorAddr, p.ValidatorAddr);
      if (!v) return std::unexpected(v.error());
      return Encode(StandValidator(std::move(*v)));
    }
    if (route == types::QueryRedelegations) return Redelegations(ctx, k, req);
    if (route == types::QueryHistoricalInfo) {
      ZULN_DECODE(types::QueryHistoricalInfoParams, p);
      auto hi = k.GetHistoricalInfo(ctx, p.Height);
      if (!hi) return platform::Err(types::ErrNoHistoricalInfo);
      return Encode(*hi);
    }
    if (route == types::QueryPool) {
      const std::string denom = k.BondDenom(ctx);
      auto bonded = k.GetBondedPool(ctx);
      auto notBonded = k.GetNotBondedPool(ctx);
      if (!bonded || !notBonded) return platform::Err("pool accounts haven't been set");
      return Encode(types::NewPool(notBonded->GetCoins().AmountOf(denom), bonded->GetCoins().AmountOf(denom)));
    }
    if (route == types::QueryParameters) return Encode(k.GetParams(ctx));
    if (route == types::QueryTotalShares) {
      Dec total = Dec::ZeroDec();
      for (const auto& v : k.GetAllValidators(ctx)) total = total.Add(v.DelegatorShares);
      return Encode(total);
    }
    if (route == types::QueryDelegationShares) {
      ZULN_DECODE(types::QueryDelegatorParams, p);
      return Encode(ft::FormatDes2String(k.GetTotalDelegateFromAddr(ctx, p.DelegatorAddr)));
    }
    if (route == types::QueryDelegationByConsAddress) {
      ZULN_DECODE(types::QueryDelegatorByConsAddrParams, p);
      auto op = k.GetValidatorOpAddrByConsAddr(ctx, p.ValidatorConsAddress);
      if (!op) return platform::Err(types::ErrNoValidatorFound);
      auto d = k.GetDelegation(ctx, p.DelegatorAddr, *op);
      if (!d) return platform::Err(types::ErrNoDelegation);
      auto r = ToResponse(ctx, k, *d, false);
      if (!r) return std::unexpected(r.error());
      return Encode(*r);
    }
    if (route == types::QueryValidatorByConsAddress) {
      ZULN_DECODE(types::QueryValidatorByConsAddressParams, p);
      auto op = k.GetValidatorOpAddrByConsAddr(ctx, p.ValidatorConsAddress);
      if (!op) return platform::Err(types::ErrNoValidatorFound);
      return Encode(*op);
    }
    if (route == types::QueryDelegationPreview) return DelegationPreview(ctx, k, req);
    if (route == types::QueryUnbondingDelegationPreview) return UnbondingPreview(ctx, k, req);
    if (route == types::QueryValidatorDelegationsDetail) return DelegationDetail(ctx, k, req);
    if (route == types::QueryDelegatorDelegationsForVote) {
      ZULN_DECODE(types::QueryDelegatorParams, p);
      auto out = ToResponses(ctx, k, k.GetAllDelegatorDelegations(ctx, p.DelegatorAddr), true);
      if (!out) return std::unexpected(out.error());
      return EncodeList(std::move(*out));
    }
    return platform::Err(
        errs::Wrapf(errs::ErrUnknownRequest, fmt::format("unknown {} query endpoint: {}", types::ModuleName, route)));
  };
}

#undef ZULN_DECODE

}  // namespace framework::x::staking::keeper
