#include "framework/x/auth/vesting/types.h"

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "framework/codec/codec.h"
#include "framework/x/module_codec.h"
#include "framework/types/dec.h"
#include "framework/x/auth/types/codec.h"
#include "framework/x/auth/types/yaml.h"
#include "framework/x/coin_json.h"
#include "platform/json/record.h"

namespace framework::x::auth::vesting {

namespace ft = framework::types;
namespace y = types::yaml;
using ft::Coin;
using ft::Int;

// ---- Periods ----------------------------------------------------------------------------------

std::string Period::String() const { return fmt::format("Length: {}\n\tAmount: {}", Length, Amount.String()); }

std::string Periods::String() const {
  std::string joined;
  for (size_t i = 0; i < size(); ++i) {
    if (i) joined += ", ";
    joined += (*this)[i].String();
  }
  std::string s = "Vesting Periods:\n\t\t" + joined;
  auto b = s.find_first_not_of(" \t\n\r\v\f");
  auto e = s.find_last_not_of(" \t\n\r\v\f");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// ---- Bookkeeping ------------------------------------------------------------------------------

Coins BaseVestingAccount::SpendableCoinsVestingAccount(const Coins& vestingCoins) const {
  Coins spendable;
  for (const Coin& coin : Base.Coins) {
    Int baseAmt = coin.Amount;
    Int vestingAmt = vestingCoins.AmountOf(coin.Denom);
    Int delVestingAmt = DelegatedVesting.AmountOf(coin.Denom);
    // Delegated vesting coins have left the balance already, so they count against the lock.
    Int min = ft::MinInt(baseAmt.Add(delVestingAmt).Sub(vestingAmt), baseAmt);
    Coin spendableCoin = ft::NewCoin(coin.Denom, min);
    if (!spendableCoin.IsZero()) spendable = spendable.Add(Coins{spendableCoin});
  }
  return spendable;
}

void BaseVestingAccount::TrackDelegationWith(const Coins& vestingCoins, const Coins& amount) {
  for (const Coin& coin : amount) {
    Int baseAmt = Base.Coins.AmountOf(coin.Denom);
    Int vestingAmt = vestingCoins.AmountOf(coin.Denom);
    Int delVestingAmt = DelegatedVesting.AmountOf(coin.Denom);
    if (coin.Amount.IsZero() || baseAmt.LT(coin.Amount)) {
      throw platform::Panic("delegation attempt with zero coins or insufficient funds");
    }
    Int x = ft::MinInt(ft::MaxInt(vestingAmt.Sub(delVestingAmt), Int::ZeroInt()), coin.Amount);
    Int y = coin.Amount.Sub(x);
    if (!x.IsZero()) DelegatedVesting = DelegatedVesting.Add(Coins{ft::NewCoin(coin.Denom, x)});
    if (!y.IsZero()) DelegatedFree = DelegatedFree.Add(Coins{ft::NewCoin(coin.Denom, y)});
  }
}

void BaseVestingAccount::TrackUndelegation(const Coins& amount) {
  for (const Coin& coin : amount) {
    if (coin.Amount.IsZero()) throw platform::Panic("undelegation attempt with zero coins");
    Int delegatedFree = DelegatedFree.AmountOf(coin.Denom);
    Int delegatedVesting = DelegatedVesting.AmountOf(coin.Denom);
    Int x = ft::MinInt(delegatedFree, coin.Amount);
    Int y = ft::MinInt(delegatedVesting, coin.Amount.Sub(x));
    if (!x.IsZero()) DelegatedFree = DelegatedFree.Sub(Coins{ft::NewCoin(coin.Denom, x)});
    if (!y.IsZero()) DelegatedVesting = DelegatedVesting.Sub(Coins{ft::NewCoin(coin.Denom, y)});
  }
}

platform::Result<void> BaseVestingAccount::Validate() const {
  if (!OriginalVesting.IsAllGTE(DelegatedVesting)) {
    return platform::Err("delegated vesting amount cannot be greater than original vesting amount");
  }
  return Base.Validate();
}

Coins VestingKind::GetVestingCoins(const BlockTime& t) const {
  return BaseVesting.OriginalVesting.Sub(GetVestedCoins(t));
}

Coins VestingKind::SpendableCoins(const BlockTime& t) const {
  return BaseVesting.SpendableCoinsVestingAccount(GetVestingCoins(t));
}

void VestingKind::TrackDelegation(const BlockTime& t, const Coins& amount) {
  BaseVesting.TrackDelegationWith(GetVestingCoins(t), amount);
}

Coins ContinuousVestingAccount::GetVestedCoins(const BlockTime& t) const {
  const int64_t now = t.seconds;
  if (now <= StartTime) return {};
  if (now >= BaseVesting.EndTime) return BaseVesting.OriginalVesting;
  ft::Dec x = ft::Dec::NewDec(now - StartTime);
  ft::Dec y = ft::Dec::NewDec(BaseVesting.EndTime - StartTime);
  ft::Dec s = x.Quo(y);
  Coins vested;
  for (const Coin& ovc : BaseVesting.OriginalVesting) {
    Int vestedAmt = ovc.Amount.ToDec().Mul(s).RoundInt();
    vested.push_back(ft::NewCoin(ovc.Denom, vestedAmt));
  }
  return vested;
}

Coins PeriodicVestingAccount::GetVestedCoins(const BlockTime& t) const {
  const int64_t now = t.seconds;
  if (now <= StartTime) return {};
  if (now >= BaseVesting.EndTime) return BaseVesting.OriginalVesting;
  Coins vested;
  int64_t currentPeriodStartTime = StartTime;
  for (const Period& p : VestingPeriods) {
    if (now - currentPeriodStartTime < p.Length) break;
    vested = vested.Add(p.Amount);
    currentPeriodStartTime += p.Length;
  }
  return vested;
}

Coins DelayedVestingAccount::GetVestedCoins(const BlockTime& t) const {
  if (t.seconds >= BaseVesting.EndTime) return BaseVesting.OriginalVesting;
  return {};
}

platform::Result<void> ContinuousVestingAccount::Validate() const {
  if (StartTime >= BaseVesting.EndTime) return platform::Err("vesting start-time cannot be before end-time");
  return BaseVesting.Validate();
}

platform::Result<void> PeriodicVestingAccount::Validate() const {
  if (StartTime >= BaseVesting.EndTime) return platform::Err("vesting start-time cannot be before end-time");
  int64_t endTime = StartTime;
  Coins originalVesting;
  for (const Period& p : VestingPeriods) {
    endTime += p.Length;
    originalVesting = originalVesting.Add(p.Amount);
  }
  if (endTime != BaseVesting.EndTime) {
    return platform::Err("vesting end time does not match length of all vesting periods");
  }
  if (!originalVesting.IsEqual(BaseVesting.OriginalVesting)) {
    return platform::Err("original vesting coins does not match the sum of all coins in vesting periods");
  }
  return BaseVesting.Validate();
}

// ---- Constructors -----------------------------------------------------------------------------

namespace {
BaseVestingAccount NewBaseVesting(const types::BaseAccount& base, int64_t endTime) {
  BaseVestingAccount b;
  b.Base = base;
  b.OriginalVesting = base.Coins;
  b.EndTime = endTime;
  return b;
}
}  // namespace

ContinuousVestingAccount NewContinuousVestingAccount(const types::BaseAccount& base, int64_t startTime,
                                                     int64_t endTime) {
  ContinuousVestingAccount a;
  a.BaseVesting = NewBaseVesting(base, endTime);
  a.StartTime = startTime;
  return a;
}

DelayedVestingAccount NewDelayedVestingAccount(const types::BaseAccount& base, int64_t endTime) {
  DelayedVestingAccount a;
  a.BaseVesting = NewBaseVesting(base, endTime);
  return a;
}

PeriodicVestingAccount NewPeriodicVestingAccount(const types::BaseAccount& base, int64_t startTime,
                                                 Periods periods) {
  PeriodicVestingAccount a;
  a.BaseVesting = NewBaseVesting(base, 0);
  a.StartTime = startTime;
  int64_t end = startTime;
  for (const auto& p : periods) end += p.Length;
  a.BaseVesting.EndTime = end;
  a.VestingPeriods.assign(periods.begin(), periods.end());
  return a;
}

// ---- JSON and YAML ----------------------------------------------------------------------------

namespace {

using JCoins = CoinListJSON;

struct JPeriod {
  int64_t length = 0;
  JCoins amount;
  static constexpr auto JsonFields() {
    namespace j = platform::json;
    return j::Fields("types.Period", j::Field("length", &JPeriod::length), j::Field("amount", &JPeriod::amount));
  }
};

struct VestingAccountPretty {
  AccAddress Address;
  JCoins Coins;
  std::string PubKey;
  uint64_t AccountNumber = 0;
  uint64_t Sequence = 0;
  JCoins OriginalVesting;
  JCoins DelegatedFree;
  JCoins DelegatedVesting;
  int64_t EndTime = 0;
  int64_t StartTime = 0;
  std::vector<JPeriod> VestingPeriods;
  static constexpr auto JsonFields() {
    namespace j = platform::json;
    using P = VestingAccountPretty;
    return j::Fields("types.vestingAccountPretty", j::Field("address", &P::Address), j::Field("coins", &P::Coins),
                     j::Field("public_key", &P::PubKey), j::Field("account_number", &P::AccountNumber),
                     j::Field("sequence", &P::Sequence), j::Field("original_vesting", &P::OriginalVesting),
                     j::Field("delegated_free", &P::DelegatedFree),
                     j::Field("delegated_vesting", &P::DelegatedVesting), j::Field("end_time", &P::EndTime),
                     j::Field("start_time", &P::StartTime).OmitEmpty(),
                     j::Field("vesting_periods", &P::VestingPeriods).OmitEmpty());
  }
};

platform::Result<VestingAccountPretty> Pretty(const BaseVestingAccount& bva, int64_t startTime,
                                              const std::vector<Period>& periods) {
  VestingAccountPretty p;
  p.Address = bva.Base.Address;
  p.Coins = CoinsToJSON(bva.Base.Coins);
  auto key = types::PubKeyText(bva.Base.PubKey);
  if (!key) return std::unexpected(key.error());
  p.PubKey = *key;
  p.AccountNumber = bva.Base.AccountNumber;
  p.Sequence = bva.Base.Sequence;
  p.OriginalVesting = CoinsToJSON(bva.OriginalVesting);
  p.DelegatedFree = CoinsToJSON(bva.DelegatedFree);
  p.DelegatedVesting = CoinsToJSON(bva.DelegatedVesting);
  p.EndTime = bva.EndTime;
  p.StartTime = startTime;
  for (const auto& per : periods) p.VestingPeriods.push_back({per.Length, CoinsToJSON(per.Amount)});
  return p;
}

platform::Result<std::string> ToJson(const BaseVestingAccount& bva, int64_t startTime,
                                     const std::vector<Period>& periods) {
  auto p = Pretty(bva, startTime, periods);
  if (!p) return std::unexpected(p.error());
  return platform::json::Marshal(*p);
}

platform::Result<std::string> ToYaml(const BaseVestingAccount& bva, int64_t startTime,
                                     const std::vector<Period>& periods) {
  auto p = Pretty(bva, startTime, periods);
  if (!p) return std::unexpected(p.error());
  y::Map m{{"address", y::Node::Text(p->Address.String())},
           {"coins", CoinsYAML(p->Coins)},
           {"public_key", y::Node::Text(p->PubKey)},
           {"account_number", y::Node::Unsigned(p->AccountNumber)},
           {"sequence", y::Node::Unsigned(p->Sequence)},
           {"original_vesting", CoinsYAML(p->OriginalVesting)},
           {"delegated_free", CoinsYAML(p->DelegatedFree)},
           {"delegated_vesting", CoinsYAML(p->DelegatedVesting)},
           {"end_time", y::Node::Number(p->EndTime)}};
  if (p->StartTime != 0) m.emplace_back("start_time", y::Node::Number(p->StartTime));
  if (!p->VestingPeriods.empty()) {
    y::List l;
    for (const auto& per : p->VestingPeriods) {
      l.push_back(y::Node{y::Map{{"length", y::Node::Number(per.length)}, {"amount", CoinsYAML(per.amount)}}});
    }
    m.emplace_back("vesting_periods", y::Node{l});
  }
  return y::Marshal(m);
}

// Reads the flat form into a fresh base vesting account, its start time and its periods.
platform::Result<void> FromJson(std::string_view json, BaseVestingAccount& bva, int64_t* startTime,
                                std::vector<Period>* periods) {
  VestingAccountPretty p;
  if (auto r = platform::json::Unmarshal(json, p); !r) return r;
  auto key = types::PubKeyFromText(p.PubKey);
  if (!key) return std::unexpected(key.error());
  auto coins = CoinsFromJSON(p.Coins);
  auto ov = CoinsFromJSON(p.OriginalVesting);
  auto df = CoinsFromJSON(p.DelegatedFree);
  auto dv = CoinsFromJSON(p.DelegatedVesting);
  for (const auto* r : {&coins, &ov, &df, &dv}) {
    if (!*r) return std::unexpected(r->error());
  }
  bva = BaseVestingAccount();
  bva.Base = types::NewBaseAccount(p.Address, *coins, *key, p.AccountNumber, p.Sequence);
  bva.OriginalVesting = *ov;
  bva.DelegatedFree = *df;
  bva.DelegatedVesting = *dv;
  bva.EndTime = p.EndTime;
  if (startTime) *startTime = p.StartTime;
  if (periods) {
    periods->clear();
    for (const auto& jp : p.VestingPeriods) {
      auto amount = CoinsFromJSON(jp.amount);
      if (!amount) return std::unexpected(amount.error());
      periods->push_back(Period{jp.length, *amount});
    }
  }
  return {};
}

}  // namespace

platform::Result<std::string> BaseVestingAccount::MarshalJSON() const { return ToJson(*this, 0, {}); }
platform::Result<std::string> BaseVestingAccount::MarshalYAML() const { return ToYaml(*this, 0, {}); }
std::string BaseVestingAccount::String() const {
  auto s = MarshalYAML();
  return s ? *s : std::string();
}
platform::Result<void> BaseVestingAccount::UnmarshalJSON(std::string_view json) {
  return FromJson(json, *this, nullptr, nullptr);
}

platform::Result<std::string> ContinuousVestingAccount::MarshalJSON() const {
  return ToJson(BaseVesting, StartTime, {});
}
platform::Result<std::string> ContinuousVestingAccount::MarshalYAML() const {
  return ToYaml(BaseVesting, StartTime, {});
}
std::string ContinuousVestingAccount::String() const {
  auto s = MarshalYAML();
  return s ? *s : std::string();
}
platform::Result<void> ContinuousVestingAccount::UnmarshalJSON(std::string_view json) {
  return FromJson(json, BaseVesting, &StartTime, nullptr);
}

platform::Result<std::string> PeriodicVestingAccount::MarshalJSON() const {
  return ToJson(BaseVesting, StartTime, VestingPeriods);
}
platform::Result<std::string> PeriodicVestingAccount::MarshalYAML() const {
  return ToYaml(BaseVesting, StartTime, VestingPeriods);
}
std::string PeriodicVestingAccount::String() const {
  auto s = MarshalYAML();
  return s ? *s : std::string();
}
platform::Result<void> PeriodicVestingAccount::UnmarshalJSON(std::string_view json) {
  return FromJson(json, BaseVesting, &StartTime, &VestingPeriods);
}

platform::Result<std::string> DelayedVestingAccount::MarshalJSON() const { return ToJson(BaseVesting, 0, {}); }
platform::Result<void> DelayedVestingAccount::UnmarshalJSON(std::string_view json) {
  return FromJson(json, BaseVesting, nullptr, nullptr);
}

// ---- Codec ------------------------------------------------------------------------------------

namespace {
ModuleCodec& Slot() {
  static ModuleCodec cdc("VestingCdc");
  return cdc;
}
}  // namespace

void RegisterCodec(platform::amino::Codec& cdc) {
  cdc.RegisterInterface<VestingAccount>("exported.VestingAccount");
  cdc.RegisterConcrete<BaseVestingAccount>("framework/BaseVestingAccount");
  cdc.RegisterConcrete<ContinuousVestingAccount>("framework/ContinuousVestingAccount");
  cdc.RegisterConcrete<DelayedVestingAccount>("framework/DelayedVestingAccount");
  cdc.RegisterConcrete<PeriodicVestingAccount>("framework/PeriodicVestingAccount");
}

void InitCodec() {
  Slot().Init(
      [](platform::amino::Codec& cdc) {
        RegisterCodec(cdc);
        // The auth module's codec reads every account kind.
        types::RegisterAccountTypeCodec<BaseVestingAccount>("framework/BaseVestingAccount");
        types::RegisterAccountTypeCodec<ContinuousVestingAccount>("framework/ContinuousVestingAccount");
        types::RegisterAccountTypeCodec<DelayedVestingAccount>("framework/DelayedVestingAccount");
        types::RegisterAccountTypeCodec<PeriodicVestingAccount>("framework/PeriodicVestingAccount");
      },
      true);
}

const platform::amino::Codec& VestingCdc() { return Slot().Get(); }

}  // namespace framework::x::auth::vesting
