#include "framework/x/distribution/keeper/keeper.h"

#include <iostream>

#include <fmt/format.h>

#include "framework/types/errors/errors.h"
#include "platform/gotext/time.h"

namespace framework::x::distribution::keeper {

namespace ft = framework::types;
using platform::Bytes;
using platform::ByteView;

namespace {

const char* kModuleAccount = "distribution";

Bytes One(uint8_t b) { return Bytes{b}; }

// Everything after `prefix`: the end bound of a prefix walk.
Bytes PrefixEnd(Bytes prefix) {
  while (!prefix.empty()) {
    if (prefix.back() != 0xFF) {
      ++prefix.back();
      return prefix;
    }
    prefix.pop_back();
  }
  return prefix;
}

ft::AccAddress AccOf(const ValAddress& v) {
  auto b = v.Bytes();
  return AccAddress(Bytes(b.begin(), b.end()));
}

DecCoins ToDec(const Coins& c) { return ft::NewDecCoinsFromCoins(std::vector<ft::Coin>(c.begin(), c.end())); }

void Emit(const Context& ctx, std::string type, std::vector<ft::Attribute> attrs) {
  ctx.EventManager()->EmitEvent(ft::NewEvent(std::move(type), attrs));
}

// Block time in the binding's text form: "2006-01-02 15:04:05.999999999 +0000 UTC".
std::string BindingTime(const Context& ctx) {
  auto t = ctx.BlockHeader().Time;
  return platform::gotext::Time::Unix(t.seconds, t.nanos).String();
}

}  // namespace

Keeper::Keeper(std::shared_ptr<store::types::KVStoreKey> key, params::subspace::Subspace paramSpace,
               const staking::keeper::Keeper& stakingKeeper,
               std::shared_ptr<const supply::keeper::Keeper> supplyKeeper, std::string feeCollectorName,
               std::map<std::string, bool> blacklisted)
    : storeKey_(std::move(key)),
      paramSpace_(paramSpace.WithKeyTable(dt::ParamKeyTable())),
      stakingKeeper_(std::make_shared<const staking::keeper::Keeper>(stakingKeeper)),
      supplyKeeper_(std::move(supplyKeeper)),
      feeCollectorName_(std::move(feeCollectorName)),
      blacklisted_(std::move(blacklisted)) {
  if (!supplyKeeper_->GetModuleAddress(kModuleAccount)) {
    throw platform::Panic(fmt::format("{} module account has not been set", kModuleAccount));
  }
}

framework::types::Logger Keeper::Logger(const Context& ctx) const {
  return ctx.Logger()->With({std::string("module"), std::string("x/") + dt::ModuleName});
}

std::shared_ptr<store::types::KVStore> Keeper::Store(const Context& ctx) const { return ctx.KVStore(*storeKey_); }

// ---------------------------------------------------------------- parameters

dt::Params Keeper::GetParams(const Context& ctx) const {
  dt::Params p;
  paramSpace_.GetParamSet(ctx, p);
  return p;
}
void Keeper::SetParams(const Context& ctx, dt::Params params) const { paramSpace_.SetParamSet(ctx, params); }
Dec Keeper::GetCommunityTax(const Context& ctx) const {
  Dec d;
  paramSpace_.Get(ctx, dt::ParamStoreKeyCommunityTax, d);
  return d;
}
std::string Keeper::GetCommunityAccount(const Context& ctx) const {
  std::string account;
  paramSpace_.Get(ctx, dt::ParamStoreKeyCommunityAccount, account);
  return account;
}
Dec Keeper::GetBaseProposerReward(const Context& ctx) const {
  Dec d;
  paramSpace_.Get(ctx, dt::ParamStoreKeyBaseProposerReward, d);
  return d;
}
Dec Keeper::GetBonusProposerReward(const Context& ctx) const {
  Dec d;
  paramSpace_.Get(ctx, dt::ParamStoreKeyBonusProposerReward, d);
  return d;
}
bool Keeper::GetWithdrawAddrEnabled(const Context& ctx) const {
  bool b = false;
  paramSpace_.Get(ctx, dt::ParamStoreKeyWithdrawAddrEnabled, b);
  return b;
}

// ---------------------------------------------------------------- binding

platform::Result<void> Keeper::BindValidatorPubkey(const Context& ctx, const std::string& oldText,
                                                   const std::string& newText) const {
  auto s = Store(ctx);
  if (!oldText.empty()) s->Delete(dt::GetBindValidatorPubkeyKey(oldText));
  auto t = BindingTime(ctx);
  s->Set(dt::GetBindValidatorPubkeyKey(newText), Bytes(t.begin(), t.end()));
  return {};
}

bool Keeper::GetBindValidatorPubkey(const Context& ctx, const std::string& consAddrText) const {
  auto bz = Store(ctx)->Get(dt::GetBindValidatorPubkeyKey(consAddrText));
  return bz && !bz->empty();
}

bool Keeper::isBound(const Context& ctx, const st::ValidatorI& val) const {
  return GetBindValidatorPubkey(ctx, val.GetConsAddr().String());
}

// ---------------------------------------------------------------- store

AccAddress Keeper::GetDelegatorWithdrawAddr(const Context& ctx, const AccAddress& del) const {
  auto bz = Store(ctx)->Get(dt::GetDelegatorWithdrawAddrKey(del));
  if (!bz) return del;
  return AccAddress(*bz);
}
void Keeper::SetDelegatorWithdrawAddr(const Context& ctx, const AccAddress& del, const AccAddress& withdraw) const {
  auto b = withdraw.Bytes();
  Store(ctx)->Set(dt::GetDelegatorWithdrawAddrKey(del), b);
}
void Keeper::DeleteDelegatorWithdrawAddr(const Context& ctx, const AccAddress& del) const {
  Store(ctx)->Delete(dt::GetDelegatorWithdrawAddrKey(del));
}
void Keeper::IterateDelegatorWithdrawAddrs(
    const Context& ctx, const std::function<bool(const AccAddress&, const AccAddress&)>& cb) const {
  auto it = ft::KVStorePrefixIterator(*Store(ctx), One(dt::DelegatorWithdrawAddrPrefix));
  for (; it->Valid(); it->Next()) {
    auto v = it->Value();
    if (cb(dt::GetDelegatorWithdrawInfoAddress(it->Key()), AccAddress(Bytes(v.begin(), v.end())))) break;
  }
}

dt::FeePool Keeper::GetFeePool(const Context& ctx) const {
  auto bz = Store(ctx)->Get(One(dt::FeePoolKey));
  if (!bz) throw platform::Panic("Stored fee pool should not have been nil");
  return dt::DecodeFeePool(*bz);
}
void Keeper::SetFeePool(const Context& ctx, const dt::FeePool& pool) const {
  Store(ctx)->Set(One(dt::FeePoolKey), dt::EncodeFeePool(pool));
}
ConsAddress Keeper::GetPreviousProposerConsAddr(const Context& ctx) const {
  auto bz = Store(ctx)->Get(One(dt::ProposerKey));
  if (!bz) throw platform::Panic("Previous proposer not set");
  return dt::DecodeConsAddress(*bz);
}
void Keeper::SetPreviousProposerConsAddr(const Context& ctx, const ConsAddress& addr) const {
  Store(ctx)->Set(One(dt::ProposerKey), dt::EncodeConsAddress(addr));
}

dt::DelegatorStartingInfo Keeper::GetDelegatorStartingInfo(const Context& ctx, const ValAddress& val,
                                                           const AccAddress& del) const {
  auto bz = Store(ctx)->Get(dt::GetDelegatorStartingInfoKey(val, del));
  return dt::DecodeStartingInfo(bz ? ByteView(*bz) : ByteView());
}
void Keeper::SetDelegatorStartingInfo(const Context& ctx, const ValAddress& val, const AccAddress& del,
                                      const dt::DelegatorStartingInfo& info) const {
  Store(ctx)->Set(dt::GetDelegatorStartingInfoKey(val, del), dt::EncodeStartingInfo(info));
}
bool Keeper::HasDelegatorStartingInfo(const Context& ctx, const ValAddress& val, const AccAddress& del) const {
  return Store(ctx)->Has(dt::GetDelegatorStartingInfoKey(val, del));
}
void Keeper::DeleteDelegatorStartingInfo(const Context& ctx, const ValAddress& val, const AccAddress& del) const {
  Store(ctx)->Delete(dt::GetDelegatorStartingInfoKey(val, del));
}
void Keeper::IterateDelegatorStartingInfos(
    const Context& ctx,
    const std::function<bool(const ValAddress&, const AccAddress&, const dt::DelegatorStartingInfo&)>& cb) const {
  auto it = ft::KVStorePrefixIterator(*Store(ctx), One(dt::DelegatorStartingInfoPrefix));
  for (; it->Valid(); it->Next()) {
    auto info = dt::DecodeStartingInfo(it->Value());
    auto [val, del] = dt::GetDelegatorStartingInfoAddresses(it->Key());
    if (cb(val, del, info)) break;
  }
}

dt::ValidatorHistoricalRewards Keeper::GetValidatorHistoricalRewards(const Context& ctx, const ValAddress& val,
                                                                     uint64_t period) const {
  auto bz = Store(ctx)->Get(dt::GetValidatorHistoricalRewardsKey(val, period));
  return dt::DecodeHistorical(bz ? ByteView(*bz) : ByteView());
}
void Keeper::SetValidatorHistoricalRewards(const Context& ctx, const ValAddress& val, uint64_t period,
                                           const dt::ValidatorHistoricalRewards& rewards) const {
  Store(ctx)->Set(dt::GetValidatorHistoricalRewardsKey(val, period), dt::EncodeHistorical(rewards));
}
void Keeper::DeleteValidatorHistoricalReward(const Context& ctx, const ValAddress& val, uint64_t period) const {
  Store(ctx)->Delete(dt::GetValidatorHistoricalRewardsKey(val, period));
}
void Keeper::DeleteValidatorHistoricalRewards(const Context& ctx, const ValAddress& val) const {
  auto s = Store(ctx);
  auto prefix = dt::GetValidatorHistoricalRewardsPrefix(val);
  std::vector<Bytes> keys;
  for (auto it = ft::KVStorePrefixIterator(*s, prefix); it->Valid(); it->Next()) {
    auto k = it->Key();
    keys.emplace_back(k.begin(), k.end());
  }
  for (const auto& k : keys) s->Delete(k);
}
void Keeper::IterateValidatorHistoricalRewards(
    const Context& ctx,
    const std::function<bool(const ValAddress&, uint64_t, const dt::ValidatorHistoricalRewards&)>& cb) const {
  auto it = ft::KVStorePrefixIterator(*Store(ctx), One(dt::ValidatorHistoricalRewardsPrefix));
  for (; it->Valid(); it->Next()) {
    auto rewards = dt::DecodeHistorical(it->Value());
    auto [val, period] = dt::GetValidatorHistoricalRewardsAddressPeriod(it->Key());
    if (cb(val, period, rewards)) break;
  }
}
uint64_t Keeper::GetValidatorHistoricalReferenceCount(const Context& ctx) const {
  uint64_t count = 0;
  IterateValidatorHistoricalRewards(ctx, [&](const ValAddress&, uint64_t, const dt::ValidatorHistoricalRewards& r) {
    count += r.ReferenceCount;
    return false;
  });
  return count;
}

dt::ValidatorCurrentRewards Keeper::GetValidatorCurrentRewards(const Context& ctx, const ValAddress& val) const {
  auto bz = Store(ctx)->Get(dt::GetValidatorCurrentRewardsKey(val));
  return dt::DecodeCurrent(bz ? ByteView(*bz) : ByteView());
}
void Keeper::SetValidatorCurrentRewards(const Context& ctx, const ValAddress& val,
                                        const dt::ValidatorCurrentRewards& rewards) const {
  Store(ctx)->Set(dt::GetValidatorCurrentRewardsKey(val), dt::EncodeCurrent(rewards));
}
void Keeper::DeleteValidatorCurrentRewards(const Context& ctx, const ValAddress& val) const {
  Store(ctx)->Delete(dt::GetValidatorCurrentRewardsKey(val));
}
void Keeper::IterateValidatorCurrentRewards(
    const Context& ctx, const std::function<bool(const ValAddress&, const dt::ValidatorCurrentRewards&)>& cb) const {
  auto it = ft::KVStorePrefixIterator(*Store(ctx), One(dt::ValidatorCurrentRewardsPrefix));
  for (; it->Valid(); it->Next()) {
    auto r = dt::DecodeCurrent(it->Value());
    if (cb(dt::GetValidatorAddressFromKey(it->Key()), r)) break;
  }
}

DecCoins Keeper::GetValidatorAccumulatedCommission(const Context& ctx, const ValAddress& val) const {
  auto bz = Store(ctx)->Get(dt::GetValidatorAccumulatedCommissionKey(val));
  if (!bz) return DecCoins::EmptyList();
  return dt::DecodeDecCoins(*bz);
}
void Keeper::SetValidatorAccumulatedCommission(const Context& ctx, const ValAddress& val, const DecCoins& c) const {
  Store(ctx)->Set(dt::GetValidatorAccumulatedCommissionKey(val), dt::EncodeDecCoins(c));
}
void Keeper::DeleteValidatorAccumulatedCommission(const Context& ctx, const ValAddress& val) const {
  Store(ctx)->Delete(dt::GetValidatorAccumulatedCommissionKey(val));
}
void Keeper::IterateValidatorAccumulatedCommissions(
    const Context& ctx, const std::function<bool(const ValAddress&, const DecCoins&)>& cb) const {
  auto it = ft::KVStorePrefixIterator(*Store(ctx), One(dt::ValidatorAccumulatedCommissionPrefix));
  for (; it->Valid(); it->Next()) {
    auto c = dt::DecodeDecCoins(it->Value());
    if (cb(dt::GetValidatorAddressFromKey(it->Key()), c)) break;
  }
}

DecCoins Keeper::GetValidatorOutstandingRewards(const Context& ctx, const ValAddress& val) const {
  auto bz = Store(ctx)->Get(dt::GetValidatorOutstandingRewardsKey(val));
  return dt::DecodeDecCoins(bz ? ByteView(*bz) : ByteView());
}
void Keeper::SetValidatorOutstandingRewards(const Context& ctx, const ValAddress& val, const DecCoins& r) const {
  Store(ctx)->Set(dt::GetValidatorOutstandingRewardsKey(val), dt::EncodeDecCoins(r));
}
void Keeper::DeleteValidatorOutstandingRewards(const Context& ctx, const ValAddress& val) const {
  Store(ctx)->Delete(dt::GetValidatorOutstandingRewardsKey(val));
}
void Keeper::IterateValidatorOutstandingRewards(
    const Context& ctx, const std::function<bool(const ValAddress&, const DecCoins&)>& cb) const {
  auto it = ft::KVStorePrefixIterator(*Store(ctx), One(dt::ValidatorOutstandingRewardsPrefix));
  for (; it->Valid(); it->Next()) {
    auto r = dt::DecodeDecCoins(it->Value());
    if (cb(dt::GetValidatorAddressFromKey(it->Key()), r)) break;
  }
}

std::optional<dt::ValidatorSlashEvent> Keeper::GetValidatorSlashEvent(const Context& ctx, const ValAddress& val,
                                                                      uint64_t height, uint64_t period) const {
  auto bz = Store(ctx)->Get(dt::GetValidatorSlashEventKey(val, height, period));
  if (!bz) return std::nullopt;
  return dt::DecodeSlashEvent(*bz);
}
void Keeper::SetValidatorSlashEvent(const Context& ctx, const ValAddress& val, uint64_t height, uint64_t period,
                                    const dt::ValidatorSlashEvent& e) const {
  Store(ctx)->Set(dt::GetValidatorSlashEventKey(val, height, period), dt::EncodeSlashEvent(e));
}
void Keeper::IterateValidatorSlashEventsBetween(
    const Context& ctx, const ValAddress& val, uint64_t startingHeight, uint64_t endingHeight,
    const std::function<bool(uint64_t, const dt::ValidatorSlashEvent&)>& cb) const {
  if (startingHeight > endingHeight) return;
  auto start = dt::GetValidatorSlashEventKeyPrefix(val, startingHeight);
  // The height after the last one; at the top of the range, everything of the validator.
  auto end = endingHeight == UINT64_MAX ? PrefixEnd(dt::GetValidatorSlashEventPrefix(val))
                                        : dt::GetValidatorSlashEventKeyPrefix(val, endingHeight + 1);
  auto it = Store(ctx)->Iterator(start, end);
  for (; it->Valid(); it->Next()) {
    auto e = dt::DecodeSlashEvent(it->Value());
    auto [_, height] = dt::GetValidatorSlashEventAddressHeight(it->Key());
    if (cb(height, e)) break;
  }
}
void Keeper::IterateValidatorSlashEvents(
    const Context& ctx,
    const std::function<bool(const ValAddress&, uint64_t, const dt::ValidatorSlashEvent&)>& cb) const {
  auto it = ft::KVStorePrefixIterator(*Store(ctx), One(dt::ValidatorSlashEventPrefix));
  for (; it->Valid(); it->Next()) {
    auto e = dt::DecodeSlashEvent(it->Value());
    auto [val, height] = dt::GetValidatorSlashEventAddressHeight(it->Key());
    if (cb(val, height, e)) break;
  }
}
void Keeper::DeleteValidatorSlashEvents(const Context& ctx, const ValAddress& val) const {
  auto s = Store(ctx);
  std::vector<Bytes> keys;
  for (auto it = ft::KVStorePrefixIterator(*s, dt::GetValidatorSlashEventPrefix(val)); it->Valid(); it->Next()) {
    auto k = it->Key();
    keys.emplace_back(k.begin(), k.end());
  }
  for (const auto& k : keys) s->Delete(k);
}

// ---------------------------------------------------------------- reward periods

std::pair<DecCoins, DecCoins> Keeper::filterUnAuthValidatorReward(const DecCoins& amounts) {
  static const auto* hundred = new Dec(Dec::NewDec(100));
  static const auto* ten = new Dec(Dec::NewDec(10));
  static const auto* ninety = new Dec(Dec::NewDec(90));
  return {amounts.QuoDec(*hundred).MulDec(*ten), amounts.QuoDec(*hundred).MulDec(*ninety)};
}

void Keeper::initializeValidator(const Context& ctx, const st::ValidatorI& val) const {
  auto v = val.GetOperator();
  SetValidatorHistoricalRewards(ctx, v, 0, dt::ValidatorHistoricalRewards{DecCoins::EmptyList(), 1});
  SetValidatorCurrentRewards(ctx, v, dt::ValidatorCurrentRewards{DecCoins::EmptyList(), 1});
  SetValidatorAccumulatedCommission(ctx, v, DecCoins::EmptyList());
  SetValidatorOutstandingRewards(ctx, v, DecCoins::EmptyList());
}

uint64_t Keeper::incrementValidatorPeriod(const Context& ctx, const st::ValidatorI& val) const {
  auto v = val.GetOperator();
  auto rewards = GetValidatorCurrentRewards(ctx, v);
  DecCoins current;
  if (val.GetTokens().IsZero()) {
    auto pool = GetFeePool(ctx);
    auto outstanding = GetValidatorOutstandingRewards(ctx, v);
    pool.CommunityPool = pool.CommunityPool.Add(rewards.Rewards);
    outstanding = outstanding.Sub(rewards.Rewards);
    SetFeePool(ctx, pool);
    SetValidatorOutstandingRewards(ctx, v, outstanding);
    current = DecCoins::EmptyList();
  } else {
    current = rewards.Rewards.QuoDecTruncate(Dec::NewDecFromInt(val.GetTokens()));
  }
  auto historical = GetValidatorHistoricalRewards(ctx, v, rewards.Period - 1).CumulativeRewardRatio;
  decrementReferenceCount(ctx, v, rewards.Period - 1);
  SetValidatorHistoricalRewards(ctx, v, rewards.Period, dt::ValidatorHistoricalRewards{historical.Add(current), 1});
  SetValidatorCurrentRewards(ctx, v, dt::ValidatorCurrentRewards{DecCoins::EmptyList(), rewards.Period + 1});
  return rewards.Period;
}

void Keeper::incrementReferenceCount(const Context& ctx, const ValAddress& val, uint64_t period) const {
  auto h = GetValidatorHistoricalRewards(ctx, val, period);
  if (h.ReferenceCount > 2) throw platform::Panic("reference count should never exceed 2");
  h.ReferenceCount++;
  SetValidatorHistoricalRewards(ctx, val, period, h);
}

void Keeper::decrementReferenceCount(const Context& ctx, const ValAddress& val, uint64_t period) const {
  auto h = GetValidatorHistoricalRewards(ctx, val, period);
  if (h.ReferenceCount == 0) throw platform::Panic("cannot set negative reference count");
  h.ReferenceCount--;
  if (h.ReferenceCount == 0) {
    DeleteValidatorHistoricalReward(ctx, val, period);
  } else {
    SetValidatorHistoricalRewards(ctx, val, period, h);
  }
}

void Keeper::updateValidatorSlashFraction(const Context& ctx, const ValAddress& val, const Dec& fraction) const {
  if (fraction.GT(Dec::OneDec()) || fraction.IsNegative()) {
    throw platform::Panic("fraction must be >=0 and <=1, current fraction: " + fraction.String());
  }
  auto validator = stakingKeeper_->Validator(ctx, val);
  if (!validator) throw platform::Panic("validator does not exist: " + val.String());
  auto period = incrementValidatorPeriod(ctx, *validator);
  incrementReferenceCount(ctx, val, period);
  SetValidatorSlashEvent(ctx, val, static_cast<uint64_t>(ctx.BlockHeight()), period,
                         dt::ValidatorSlashEvent{period, fraction});
}

void Keeper::initializeDelegation(const Context& ctx, const ValAddress& val, const AccAddress& del) const {
  auto previous = GetValidatorCurrentRewards(ctx, val).Period - 1;
  incrementReferenceCount(ctx, val, previous);
  auto validator = stakingKeeper_->Validator(ctx, val);
  auto delegation = stakingKeeper_->Delegation(ctx, del, val);
  if (!validator || !delegation) throw platform::Panic("delegation to initialise does not exist");
  auto stake = validator->TokensFromSharesTruncated(delegation->GetShares());
  SetDelegatorStartingInfo(ctx, val, del,
                           dt::DelegatorStartingInfo{previous, stake, static_cast<uint64_t>(ctx.BlockHeight())});
}

DecCoins Keeper::calculateDelegationRewardsBetween(const Context& ctx, const st::ValidatorI& val,
                                                   uint64_t startingPeriod, uint64_t endingPeriod,
                                                   const Dec& stake) const {
  if (startingPeriod > endingPeriod) throw platform::Panic("startingPeriod cannot be greater than endingPeriod");
  if (stake.IsNegative()) throw platform::Panic("stake should not be negative");
  auto v = val.GetOperator();
  auto starting = GetValidatorHistoricalRewards(ctx, v, startingPeriod);
  auto ending = GetValidatorHistoricalRewards(ctx, v, endingPeriod);
  auto difference = ending.CumulativeRewardRatio.Sub(starting.CumulativeRewardRatio);
  if (difference.IsAnyNegative()) throw platform::Panic("negative rewards should not be possible");
  return difference.MulDecTruncate(stake);
}

DecCoins Keeper::calculateDelegationRewards(const Context& ctx, const st::ValidatorI& val,
                                            const st::DelegationI& del, uint64_t endingPeriod) const {
  auto startingInfo = GetDelegatorStartingInfo(ctx, del.GetValidatorAddr(), del.GetDelegatorAddr());
  auto height = static_cast<uint64_t>(ctx.BlockHeight());
  if (startingInfo.Height == height) return DecCoins::EmptyList();

  auto startingPeriod = startingInfo.PreviousPeriod;
  auto stake = startingInfo.Stake;
  DecCoins rewards = DecCoins::EmptyList();
  if (startingInfo.Height < height) {
    IterateValidatorSlashEventsBetween(ctx, del.GetValidatorAddr(), startingInfo.Height, height,
                                       [&](uint64_t, const dt::ValidatorSlashEvent& event) {
                                         auto endingPeriod = event.ValidatorPeriod;
                                         if (endingPeriod > startingPeriod) {
                                           rewards = rewards.Add(calculateDelegationRewardsBetween(
                                               ctx, val, startingPeriod, endingPeriod, stake));
                                           stake = stake.MulTruncate(Dec::OneDec().Sub(event.Fraction));
                                           startingPeriod = endingPeriod;
                                         }
                                         return false;
                                       });
  }

  auto currentStake = val.TokensFromShares(del.GetShares());
  if (stake.GT(currentStake)) {
    auto marginOfErr = Dec::SmallestDec().MulInt64(3);
    if (stake.LTE(currentStake.Add(marginOfErr))) {
      stake = currentStake;
    } else {
      throw platform::Panic(fmt::format(
          "calculated final stake for delegator {} greater than current stake\n\tfinal stake:\t{}\n\tcurrent stake:\t{}",
          del.GetDelegatorAddr().String(), stake.String(), currentStake.String()));
    }
  }
  return rewards.Add(calculateDelegationRewardsBetween(ctx, val, startingPeriod, endingPeriod, stake));
}

platform::Result<Coins> Keeper::withdrawDelegationRewards(const Context& ctx, const st::ValidatorI& val,
                                                          const st::DelegationI& del) const {
  auto v = del.GetValidatorAddr();
  auto d = del.GetDelegatorAddr();
  if (!HasDelegatorStartingInfo(ctx, v, d)) return platform::Err(dt::ErrEmptyDelegationDistInfo);

  auto endingPeriod = incrementValidatorPeriod(ctx, val);
  auto rewardsRaw = calculateDelegationRewards(ctx, val, del, endingPeriod);
  auto outstanding = GetValidatorOutstandingRewards(ctx, v);
  auto rewards = rewardsRaw.Intersect(outstanding);
  if (!rewards.IsEqual(rewardsRaw)) {
    Logger(ctx)->Info(fmt::format("missing rewards rounding error, delegator {}withdrawing rewards from validator "
                                  "{}, should have received {}, got {}",
                                  d.String(), v.String(), rewardsRaw.String(), rewards.String()));
  }

  Coins coins;
  DecCoins remainder;
  if (isBound(ctx, val)) {
    std::tie(coins, remainder) = rewards.TruncateDecimal();
  } else {
    // An unbound validator's delegators get whole base units of a tenth; everything else of
    // the reward, the cut-off fractions included, goes to the community pool so that no part
    // of the outstanding rewards leaves the books unaccounted.
    auto [paid, withheld] = filterUnAuthValidatorReward(rewards);
    coins = ft::NewCoinsFromDecCoins(paid);
    remainder = rewards.Sub(ToDec(coins));
  }

  if (!coins.IsZero()) {
    auto withdrawAddr = GetDelegatorWithdrawAddr(ctx, d);
    if (auto r = supplyKeeper_->SendCoinsFromModuleToAccount(ctx, kModuleAccount, withdrawAddr, coins); !r) {
      return std::unexpected(r.error());
    }
  }

  SetValidatorOutstandingRewards(ctx, v, outstanding.Sub(rewards));
  auto pool = GetFeePool(ctx);
  pool.CommunityPool = pool.CommunityPool.Add(remainder);
  SetFeePool(ctx, pool);

  auto startingInfo = GetDelegatorStartingInfo(ctx, v, d);
  decrementReferenceCount(ctx, v, startingInfo.PreviousPeriod);
  DeleteDelegatorStartingInfo(ctx, v, d);
  return coins;
}

DecCoins Keeper::calculateValidatorCommission(const Context& ctx, const st::ValidatorI& val) const {
  auto commission = GetValidatorAccumulatedCommission(ctx, val.GetOperator());
  if (commission.IsNil()) return DecCoins::EmptyList();
  if (!isBound(ctx, val)) {
    auto [paid, withheld] = filterUnAuthValidatorReward(commission);
    std::cout << "未认证得验证器佣金奖励，应得: " << commission.String() << " 实得: " << paid.String()
              << " 验证器共识公钥地址: " << val.GetConsAddr().String() << "\n";
    return paid;
  }
  return commission;
}

platform::Result<Coins> Keeper::withdrawValidatorCommission(const Context& ctx, const st::ValidatorI& val) const {
  auto v = val.GetOperator();
  auto accumulated = GetValidatorAccumulatedCommission(ctx, v);
  if (accumulated.IsZero()) return platform::Err(dt::ErrNoValidatorCommission);

  auto [commission, remainder] = accumulated.TruncateDecimal();
  SetValidatorAccumulatedCommission(ctx, v, remainder);
  auto outstanding = GetValidatorOutstandingRewards(ctx, v);
  SetValidatorOutstandingRewards(ctx, v, outstanding.Sub(ToDec(commission)));

  if (!commission.IsZero()) {
    auto withdrawAddr = GetDelegatorWithdrawAddr(ctx, AccOf(v));
    if (!isBound(ctx, val)) {
      auto whole = ToDec(commission);
      auto [paid, withheld] = filterUnAuthValidatorReward(whole);
      std::cout << "未认证得验证器佣金奖励，应得: " << commission.String() << " 实得: " << paid.String() << "\n";
      commission = ft::NewCoinsFromDecCoins(paid);
      // What the operator is not paid leaves the validator's books; it joins the community
      // pool rather than staying in the module account unrecorded.
      auto pool = GetFeePool(ctx);
      pool.CommunityPool = pool.CommunityPool.Add(whole.Sub(ToDec(commission)));
      SetFeePool(ctx, pool);
    }
    if (auto r = supplyKeeper_->SendCoinsFromModuleToAccount(ctx, kModuleAccount, withdrawAddr, commission); !r) {
      return std::unexpected(r.error());
    }
  }
  return commission;
}

// ---------------------------------------------------------------- allocation

void Keeper::AllocateTokens(const Context& ctx, int64_t sumPreviousPrecommitPower, int64_t totalPreviousPower,
                            const ConsAddress& previousProposer,
                            const std::vector<engine::abci::types::VoteInfo>& previousVotes) const {
  auto logger = Logger(ctx);
  auto feeCollector = supplyKeeper_->GetModuleAccount(ctx, feeCollectorName_);
  Coins feesCollectedInt = feeCollector->GetCoins();
  DecCoins feesCollected = ToDec(feesCollectedInt);
  if (auto r = supplyKeeper_->SendCoinsFromModuleToModule(ctx, feeCollectorName_, kModuleAccount, feesCollectedInt);
      !r) {
    throw platform::ErrorPanic(r.error());
  }

  auto feePool = GetFeePool(ctx);
  if (totalPreviousPower == 0) {
    feePool.CommunityPool = feePool.CommunityPool.Add(feesCollected);
    SetFeePool(ctx, feePool);
    return;
  }

  auto previousFractionVotes = Dec::NewDec(sumPreviousPrecommitPower).Quo(Dec::NewDec(totalPreviousPower));
  auto baseProposerReward = GetBaseProposerReward(ctx);
  auto bonusProposerReward = GetBonusProposerReward(ctx);
  auto proposerMultiplier = baseProposerReward.Add(bonusProposerReward.MulTruncate(previousFractionVotes));
  auto proposerReward = feesCollected.MulDecTruncate(proposerMultiplier);

  DecCoins remaining = feesCollected;
  if (auto proposer = stakingKeeper_->ValidatorByConsAddr(ctx, previousProposer)) {
    Emit(ctx, "proposer_reward",
         {{"amount", proposerReward.String()}, {"validator", proposer->GetOperator().String()}});
    AllocateTokensToValidator(ctx, *proposer, proposerReward);
    remaining = remaining.Sub(proposerReward);
  } else {
    logger->Error(fmt::format(
        "WARNING: Attempt to allocate proposer rewards to unknown proposer {}. This should happen only if the "
        "proposer unbonded completely within a single block, which generally should not happen except in "
        "exceptional circumstances (or fuzz testing). We recommend you investigate immediately.",
        previousProposer.String()));
  }

  auto communityTax = GetCommunityTax(ctx);
  auto voteMultiplier = Dec::OneDec().Sub(proposerMultiplier).Sub(communityTax);
  for (const auto& vote : previousVotes) {
    ConsAddress consAddr(vote.Validator.Address);
    auto validator = stakingKeeper_->ValidatorByConsAddr(ctx, consAddr);
    if (!validator) {
      // The validator of a past vote may be gone; its share stays with the community pool
      // instead of stopping the block.
      logger->Error(fmt::format("vote of an unknown validator {}; its reward goes to the community pool",
                                consAddr.String()));
      continue;
    }
    auto powerFraction = Dec::NewDec(vote.Validator.Power).QuoTruncate(Dec::NewDec(totalPreviousPower));
    auto reward = feesCollected.MulDecTruncate(voteMultiplier).MulDecTruncate(powerFraction);
    AllocateTokensToValidator(ctx, *validator, reward);
    remaining = remaining.Sub(reward);
  }

  feePool.CommunityPool = feePool.CommunityPool.Add(remaining);
  SetFeePool(ctx, feePool);
}

void Keeper::AllocateTokensToValidator(const Context& ctx, const st::ValidatorI& val, const DecCoins& tokens) const {
  auto v = val.GetOperator();
  auto commission = tokens.MulDec(val.GetCommission());
  auto shared = tokens.Sub(commission);
  Emit(ctx, "commission", {{"amount", commission.String()}, {"validator", v.String()}});
  SetValidatorAccumulatedCommission(ctx, v, GetValidatorAccumulatedCommission(ctx, v).Add(commission));
  auto current = GetValidatorCurrentRewards(ctx, v);
  current.Rewards = current.Rewards.Add(shared);
  SetValidatorCurrentRewards(ctx, v, current);
  Emit(ctx, "rewards", {{"amount", tokens.String()}, {"validator", v.String()}});
  SetValidatorOutstandingRewards(ctx, v, GetValidatorOutstandingRewards(ctx, v).Add(tokens));
}

platform::Result<void> Keeper::DistributeFromFeePool(const Context& ctx, const Coins& amount,
                                                     const AccAddress& receiveAddr) const {
  auto pool = GetFeePool(ctx);
  auto [newPool, negative] = pool.CommunityPool.SafeSub(ToDec(amount));
  if (negative) return platform::Err(dt::ErrBadDistribution);
  if (auto r = supplyKeeper_->SendCoinsFromModuleToAccount(ctx, kModuleAccount, receiveAddr, amount); !r) {
    return std::unexpected(r.error());
  }
  pool.CommunityPool = newPool;
  SetFeePool(ctx, pool);
  return {};
}

// ---------------------------------------------------------------- withdrawals

platform::Result<void> Keeper::SetWithdrawAddr(const Context& ctx, const AccAddress& del,
                                               const AccAddress& withdraw) const {
  if (auto it = blacklisted_.find(withdraw.String()); it != blacklisted_.end() && it->second) {
    return platform::Err(ft::errors::Wrap(ft::errors::ErrUnauthorized,
                                          withdraw.String() + " is blacklisted from receiving external funds"));
  }
  if (!GetWithdrawAddrEnabled(ctx)) return platform::Err(dt::ErrSetWithdrawAddrDisabled);
  Emit(ctx, "set_withdraw_address", {{"withdraw_address", withdraw.String()}});
  SetDelegatorWithdrawAddr(ctx, del, withdraw);
  return {};
}

platform::Result<Coins> Keeper::WithdrawDelegationRewards(const Context& ctx, const AccAddress& del,
                                                          const ValAddress& val) const {
  auto validator = stakingKeeper_->Validator(ctx, val);
  if (!validator) return platform::Err(dt::ErrNoValidatorDistInfo);
  auto delegation = stakingKeeper_->Delegation(ctx, del, val);
  if (!delegation) return platform::Err(dt::ErrEmptyDelegationDistInfo);
  auto rewards = withdrawDelegationRewards(ctx, *validator, *delegation);
  if (!rewards) return rewards;
  Emit(ctx, "withdraw_rewards", {{"amount", rewards->String()}, {"validator", val.String()}});
  initializeDelegation(ctx, val, del);
  return rewards;
}

platform::Result<Coins> Keeper::WithdrawValidatorCommission(const Context& ctx, const ValAddress& val) const {
  auto validator = stakingKeeper_->Validator(ctx, val);
  if (!validator) return platform::Err(dt::ErrNoValidatorDistInfo);
  auto commission = withdrawValidatorCommission(ctx, *validator);
  if (!commission) return commission;
  Emit(ctx, "withdraw_commission", {{"amount", commission->String()}});
  return commission;
}

platform::Result<Coins> Keeper::WithdrawCommunityPool(const Context& ctx, const AccAddress& sender) const {
  auto params = GetParams(ctx);
  auto pool = GetFeePool(ctx);
  auto account = ft::AccAddressFromBech32(params.CommunityAccount);
  if (!account) return std::unexpected(account.error());
  if (!(sender.String() == account->String())) return platform::Err(dt::ErrCommunityAccountError);
  auto coins = ft::NewCoinsFromDecCoins(pool.CommunityPool);
  if (auto r = supplyKeeper_->SendCoinsFromModuleToAccount(ctx, kModuleAccount, *account, coins); !r) {
    return std::unexpected(r.error());
  }
  // The network empties the pool on every withdrawal; fractions below one base unit stay in
  // the module account.
  pool.CommunityPool = DecCoins::EmptyList();
  SetFeePool(ctx, pool);
  return coins;
}

platform::Result<void> Keeper::FundCommunityPool(const Context& ctx, const Coins& amount,
                                                 const AccAddress& sender) const {
  if (auto r = supplyKeeper_->SendCoinsFromAccountToModule(ctx, sender, kModuleAccount, amount); !r) {
    return std::unexpected(r.error());
  }
  auto pool = GetFeePool(ctx);
  pool.CommunityPool = pool.CommunityPool.Add(ToDec(amount));
  SetFeePool(ctx, pool);
  return {};
}

DecCoins Keeper::GetTotalRewards(const Context& ctx) const {
  DecCoins total = DecCoins::EmptyList();
  IterateValidatorOutstandingRewards(ctx, [&](const ValAddress&, const DecCoins& r) {
    total = total.Add(r);
    return false;
  });
  return total;
}

}  // namespace framework::x::distribution::keeper
