#include "framework/x/distribution/types/types.h"

#include <mutex>

#include "framework/x/module_codec.h"
#include "framework/x/supply/internal/types/types.h"
#include "platform/amino/amino.h"

namespace framework::x::distribution::types {

namespace ps = params::subspace;
using platform::Bytes;
using platform::ByteView;

namespace {

const platform::amino::Codec& Cdc() {
  static const platform::amino::Codec cdc;
  return cdc;
}

struct StoredFeePool {
  std::vector<StoredDecCoin> CommunityPool;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.FeePool", a::Field(1, "community_pool", &StoredFeePool::CommunityPool));
  }
};
struct StoredHistorical {
  std::vector<StoredDecCoin> CumulativeRewardRatio;
  uint16_t ReferenceCount = 0;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.ValidatorHistoricalRewards",
                     a::Field(1, "cumulative_reward_ratio", &StoredHistorical::CumulativeRewardRatio),
                     a::Field(2, "reference_count", &StoredHistorical::ReferenceCount));
  }
};
struct StoredCurrent {
  std::vector<StoredDecCoin> Rewards;
  uint64_t Period = 0;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.ValidatorCurrentRewards", a::Field(1, "rewards", &StoredCurrent::Rewards),
                     a::Field(2, "period", &StoredCurrent::Period));
  }
};
// A bare coin list is stored as the list field of a one-field record, which is byte for byte
// what the length-prefixed encoding of the list itself is.
struct StoredList {
  std::vector<StoredDecCoin> Coins;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.DecCoins", a::Field(1, "coins", &StoredList::Coins));
  }
};
struct StoredConsAddress {
  ConsAddress Address;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.ConsAddress", a::Field(1, "address", &StoredConsAddress::Address));
  }
};

template <class T>
Bytes Enc(const T& v) {
  return Cdc().MustMarshalBinaryLengthPrefixed(v);
}
template <class T>
T Dec_(ByteView bz) {
  T v{};
  if (auto r = Cdc().UnmarshalBinaryLengthPrefixed(bz, v); !r) throw platform::ErrorPanic(r.error());
  return v;
}

[[noreturn]] void BadKey() { throw platform::Panic("unexpected key length"); }

void PutU64BE(Bytes& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint64_t GetU64BE(ByteView b) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

Bytes With(uint8_t prefix, std::initializer_list<ByteView> parts) {
  Bytes out{prefix};
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

std::vector<StoredDecCoin> ToStored(const DecCoins& coins) {
  std::vector<StoredDecCoin> out;
  out.reserve(coins.size());
  for (const auto& c : coins) out.push_back({c.Denom, c.Amount});
  return out;
}
DecCoins FromStored(const std::vector<StoredDecCoin>& coins) {
  if (coins.empty()) return DecCoins();
  std::vector<DecCoin> v;
  v.reserve(coins.size());
  for (const auto& c : coins) v.push_back({c.Denom, c.Amount});
  return DecCoins(std::move(v));
}

std::string ValidatorSlashEvent::String() const {
  return "Period:   " + std::to_string(ValidatorPeriod) + "\nFraction: " + Fraction.String();
}

Bytes EncodeDecCoins(const DecCoins& c) { return Enc(StoredList{ToStored(c)}); }
DecCoins DecodeDecCoins(ByteView bz) { return FromStored(Dec_<StoredList>(bz).Coins); }
Bytes EncodeFeePool(const FeePool& p) { return Enc(StoredFeePool{ToStored(p.CommunityPool)}); }
FeePool DecodeFeePool(ByteView bz) { return FeePool{FromStored(Dec_<StoredFeePool>(bz).CommunityPool)}; }
Bytes EncodeHistorical(const ValidatorHistoricalRewards& h) {
  return Enc(StoredHistorical{ToStored(h.CumulativeRewardRatio), h.ReferenceCount});
}
ValidatorHistoricalRewards DecodeHistorical(ByteView bz) {
  auto s = Dec_<StoredHistorical>(bz);
  return {FromStored(s.CumulativeRewardRatio), s.ReferenceCount};
}
Bytes EncodeCurrent(const ValidatorCurrentRewards& c) { return Enc(StoredCurrent{ToStored(c.Rewards), c.Period}); }
ValidatorCurrentRewards DecodeCurrent(ByteView bz) {
  auto s = Dec_<StoredCurrent>(bz);
  return {FromStored(s.Rewards), s.Period};
}
Bytes EncodeStartingInfo(const DelegatorStartingInfo& s) { return Enc(s); }
DelegatorStartingInfo DecodeStartingInfo(ByteView bz) { return Dec_<DelegatorStartingInfo>(bz); }
Bytes EncodeSlashEvent(const ValidatorSlashEvent& e) { return Enc(e); }
ValidatorSlashEvent DecodeSlashEvent(ByteView bz) { return Dec_<ValidatorSlashEvent>(bz); }
Bytes EncodeConsAddress(const ConsAddress& a) { return Enc(StoredConsAddress{a}); }
ConsAddress DecodeConsAddress(ByteView bz) { return Dec_<StoredConsAddress>(bz).Address; }

// --- keys

Bytes GetDelegatorWithdrawAddrKey(const AccAddress& del) { return With(DelegatorWithdrawAddrPrefix, {del.Bytes()}); }
AccAddress GetDelegatorWithdrawInfoAddress(ByteView key) {
  if (key.size() != 21) BadKey();
  return AccAddress(Bytes(key.begin() + 1, key.end()));
}
Bytes GetDelegatorStartingInfoKey(const ValAddress& val, const AccAddress& del) {
  return With(DelegatorStartingInfoPrefix, {val.Bytes(), del.Bytes()});
}
std::pair<ValAddress, AccAddress> GetDelegatorStartingInfoAddresses(ByteView key) {
  if (key.size() != 41) BadKey();
  return {ValAddress(Bytes(key.begin() + 1, key.begin() + 21)), AccAddress(Bytes(key.begin() + 21, key.end()))};
}
Bytes GetValidatorHistoricalRewardsPrefix(const ValAddress& val) {
  return With(ValidatorHistoricalRewardsPrefix, {val.Bytes()});
}
Bytes GetValidatorHistoricalRewardsKey(const ValAddress& val, uint64_t period) {
  Bytes out = GetValidatorHistoricalRewardsPrefix(val);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(period >> (8 * i)));  // little-endian
  return out;
}
std::pair<ValAddress, uint64_t> GetValidatorHistoricalRewardsAddressPeriod(ByteView key) {
  if (key.size() != 29) BadKey();
  uint64_t period = 0;
  for (int i = 7; i >= 0; --i) period = (period << 8) | key[21 + i];
  return {ValAddress(Bytes(key.begin() + 1, key.begin() + 21)), period};
}
Bytes GetValidatorCurrentRewardsKey(const ValAddress& val) { return With(ValidatorCurrentRewardsPrefix, {val.Bytes()}); }
Bytes GetValidatorAccumulatedCommissionKey(const ValAddress& val) {
  return With(ValidatorAccumulatedCommissionPrefix, {val.Bytes()});
}
Bytes GetValidatorOutstandingRewardsKey(const ValAddress& val) {
  return With(ValidatorOutstandingRewardsPrefix, {val.Bytes()});
}
ValAddress GetValidatorAddressFromKey(ByteView key) {
  if (key.size() != 21) BadKey();
  return ValAddress(Bytes(key.begin() + 1, key.end()));
}
Bytes GetValidatorSlashEventPrefix(const ValAddress& val) { return With(ValidatorSlashEventPrefix, {val.Bytes()}); }
Bytes GetValidatorSlashEventKeyPrefix(const ValAddress& val, uint64_t height) {
  Bytes out = GetValidatorSlashEventPrefix(val);
  PutU64BE(out, height);
  return out;
}
Bytes GetValidatorSlashEventKey(const ValAddress& val, uint64_t height, uint64_t period) {
  Bytes out = GetValidatorSlashEventKeyPrefix(val, height);
  PutU64BE(out, period);
  return out;
}
std::pair<ValAddress, uint64_t> GetValidatorSlashEventAddressHeight(ByteView key) {
  if (key.size() < 29) BadKey();
  return {ValAddress(Bytes(key.begin() + 1, key.begin() + 21)), GetU64BE(key.subspan(21, 8))};
}
Bytes GetBindValidatorPubkeyKey(const std::string& consAddrBech32) {
  // One range, sized once: growing a vector by a second insert draws a false overread warning
  // from g++ 12.
  const std::string key = BindValidatorPubkeyPrefix + consAddrBech32;
  return Bytes(key.begin(), key.end());
}

// --- parameters

std::string DefaultCommunityAccount() {
  static const auto* addr = new std::string(supply::types::NewModuleAddress("community").String());
  return *addr;
}

Params DefaultParams() {
  Params p;
  p.CommunityTax = Dec::NewDecWithPrec(50, 2);
  p.CommunityAccount = DefaultCommunityAccount();
  p.BaseProposerReward = Dec::NewDecWithPrec(1, 2);
  p.BonusProposerReward = Dec::NewDecWithPrec(4, 2);
  p.WithdrawAddrEnabled = true;
  return p;
}

ps::ParamSetPairs Params::GetParamSetPairs() {
  return {
      ps::NewParamSetPair(ParamStoreKeyCommunityTax, &CommunityTax, validateCommunityTax),
      ps::NewParamSetPair(ParamStoreKeyCommunityAccount, &CommunityAccount, validateCommunityAccount),
      ps::NewParamSetPair(ParamStoreKeyBaseProposerReward, &BaseProposerReward, validateBaseProposerReward),
      ps::NewParamSetPair(ParamStoreKeyBonusProposerReward, &BonusProposerReward, validateBonusProposerReward),
      ps::NewParamSetPair(ParamStoreKeyWithdrawAddrEnabled, &WithdrawAddrEnabled, validateWithdrawAddrEnabled),
  };
}

ps::KeyTable ParamKeyTable() {
  Params p;
  return ps::NewKeyTable(p.GetParamSetPairs());
}

namespace {
platform::Result<void> validateFraction(const std::any& v, const char* negative, const char* large) {
  const auto* d = std::any_cast<Dec>(&v);
  if (!d) return platform::Err("invalid parameter type: " + ps::TypeName(v));
  if (d->IsNegative()) return platform::Err(std::string(negative) + d->String());
  if (d->GT(Dec::OneDec())) return platform::Err(std::string(large) + d->String());
  return {};
}
}  // namespace

platform::Result<void> validateCommunityTax(const std::any& v) {
  return validateFraction(v, "community tax must be positive: ", "community tax too large: ");
}
platform::Result<void> validateBaseProposerReward(const std::any& v) {
  return validateFraction(v, "base proposer reward must be positive: ", "base proposer reward too large: ");
}
platform::Result<void> validateBonusProposerReward(const std::any& v) {
  return validateFraction(v, "bonus proposer reward must be positive: ", "bonus proposer reward too large: ");
}
platform::Result<void> validateCommunityAccount(const std::any& v) {
  const auto* s = std::any_cast<std::string>(&v);
  if (!s) return platform::Err("invalid parameter type: " + ps::TypeName(v));
  if (s->empty()) return platform::Err("community account can not be empty");
  if (s->size() != 43 || s->compare(0, 4, "zuln") != 0) return platform::Err("community account formal error");
  return {};
}
platform::Result<void> validateWithdrawAddrEnabled(const std::any& v) {
  if (!std::any_cast<bool>(&v)) return platform::Err("invalid parameter type: " + ps::TypeName(v));
  return {};
}

platform::Result<void> Params::ValidateBasic() const {
  // A genesis file that leaves a rate out is refused rather than read as a value.
  for (const auto& [value, key] : {std::pair{&CommunityTax, "community_tax"},
                                   std::pair{&BaseProposerReward, "base_proposer_reward"},
                                   std::pair{&BonusProposerReward, "bonus_proposer_reward"}}) {
    if (value->IsNil()) return platform::Err(std::string("missing distribution parameter: ") + key);
  }
  if (CommunityTax.IsNegative() || CommunityTax.GT(Dec::OneDec()))
    return platform::Err("community tax should non-negative and less than one: " + CommunityTax.String());
  if (BaseProposerReward.IsNegative())
    return platform::Err("base proposer reward should be positive: " + BaseProposerReward.String());
  if (BonusProposerReward.IsNegative())
    return platform::Err("bonus proposer reward should be positive: " + BonusProposerReward.String());
  auto sum = BaseProposerReward.Add(BonusProposerReward);
  if (sum.GT(Dec::OneDec()))
    return platform::Err("sum of base and bonus proposer reward cannot greater than one: " + sum.String());
  // The revenue split pays the community part to this account: one that is no address would
  // make every split purchase fail when it is delivered.
  if (auto account = framework::types::AccAddressFromBech32(CommunityAccount); !account || account->Empty()) {
    return platform::Err("community account is not an address: \"" + CommunityAccount + "\"" +
                         (account ? std::string() : ": " + account.error().Text()));
  }
  return {};
}

std::string Params::String() const {
  return "community_tax: \"" + CommunityTax.String() + "\"\ncommunity_account: " + CommunityAccount +
         "\nbase_proposer_reward: \"" + BaseProposerReward.String() + "\"\nbonus_proposer_reward: \"" +
         BonusProposerReward.String() + "\"\nwithdraw_addr_enabled: " + (WithdrawAddrEnabled ? "true" : "false") +
         "\n";
}

// --- errors

const platform::Error ErrEmptyDelegatorAddr(DefaultCodespace, 1, "delegator address is empty");
const platform::Error ErrEmptyWithdrawAddr(DefaultCodespace, 2, "withdraw address is empty");
const platform::Error ErrEmptyValidatorAddr(DefaultCodespace, 3, "validator address is empty");
const platform::Error ErrEmptyDelegationDistInfo(DefaultCodespace, 4, "no delegation distribution info");
const platform::Error ErrNoValidatorDistInfo(DefaultCodespace, 5, "no validator distribution info");
const platform::Error ErrNoValidatorCommission(DefaultCodespace, 6, "no validator commission to withdraw");
const platform::Error ErrSetWithdrawAddrDisabled(DefaultCodespace, 7, "set withdraw address disabled");
const platform::Error ErrBadDistribution(DefaultCodespace, 8,
                                         "community pool does not have sufficient coins to distribute");
const platform::Error ErrInvalidProposalAmount(DefaultCodespace, 9, "invalid community pool spend proposal amount");
const platform::Error ErrEmptyProposalRecipient(DefaultCodespace, 10,
                                                "invalid community pool spend proposal recipient");
const platform::Error ErrNoValidatorExists(DefaultCodespace, 11, "validator does not exist");
const platform::Error ErrNoDelegationExists(DefaultCodespace, 12, "delegation does not exist");
const platform::Error ErrCommunityAccountError(DefaultCodespace, 13, "withdraw source address invalid");

void RegisterErrors() {
  static std::once_flag once;
  RegisterErrorsOnce(once, {&ErrEmptyDelegatorAddr, &ErrEmptyWithdrawAddr, &ErrEmptyValidatorAddr,
                            &ErrEmptyDelegationDistInfo, &ErrNoValidatorDistInfo, &ErrNoValidatorCommission,
                            &ErrSetWithdrawAddrDisabled, &ErrBadDistribution, &ErrInvalidProposalAmount,
                            &ErrEmptyProposalRecipient, &ErrNoValidatorExists, &ErrNoDelegationExists,
                            &ErrCommunityAccountError});
}

}  // namespace framework::x::distribution::types
