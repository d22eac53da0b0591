#include "framework/x/staking/types/msgs.h"

#include <algorithm>

#include "framework/codec/codec.h"
#include "framework/codec/json.h"
#include "framework/types/errors/errors.h"
#include "framework/x/auth/types/yaml.h"
#include "framework/x/staking/types/codec.h"
#include "framework/x/staking/types/errors.h"
#include "framework/x/staking/types/keys.h"
#include "platform/amino/amino.h"

namespace framework::x::staking::types {

namespace errs = framework::types::errors;
namespace ft = framework::types;
namespace yaml = auth::types::yaml;

namespace {

template <class T>
platform::Bytes SortedSignBytes(const T& msg) {
  return platform::ToBytes(codec::MustSortJSON(ModuleCdc().MustMarshalJSON(msg)));
}

bool EmptyDescription(const Description& d) { return d == Description{}; }

AccAddress AsAcc(const ValAddress& v) {
  auto b = v.Bytes();
  return AccAddress(platform::Bytes(b.begin(), b.end()));
}

// The create message's JSON: the key as bech32 text.
struct CreateValidatorJSON {
  types::Description Description;
  CommissionRates Commission;
  Int MinSelfDelegation;
  AccAddress DelegatorAddress;
  ValAddress ValidatorAddress;
  std::string PubKey;
  Coin Value;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.msgCreateValidatorJSON", a::Field(1, "description", &CreateValidatorJSON::Description),
                     a::Field(2, "commission", &CreateValidatorJSON::Commission),
                     a::Field(3, "min_self_delegation", &CreateValidatorJSON::MinSelfDelegation),
                     a::Field(4, "delegator_address", &CreateValidatorJSON::DelegatorAddress),
                     a::Field(5, "validator_address", &CreateValidatorJSON::ValidatorAddress),
                     a::Field(6, "pubkey", &CreateValidatorJSON::PubKey),
                     a::Field(7, "value", &CreateValidatorJSON::Value));
  }
};

}  // namespace

// ---------------------------------------------------------------- create validator

MsgCreateValidator NewMsgCreateValidator(ValAddress valAddr, PubKeyPtr pubKey, Coin selfDelegation,
                                         types::Description description, CommissionRates commission,
                                         Int minSelfDelegation) {
  MsgCreateValidator m;
  m.Description = std::move(description);
  m.DelegatorAddress = AsAcc(valAddr);
  m.ValidatorAddress = std::move(valAddr);
  m.PubKey = std::move(pubKey);
  m.Value = std::move(selfDelegation);
  m.Commission = std::move(commission);
  m.MinSelfDelegation = std::move(minSelfDelegation);
  return m;
}

std::string MsgCreateValidator::Route() const { return RouterKey; }

std::vector<AccAddress> MsgCreateValidator::GetSigners() const {
  std::vector<AccAddress> addrs{DelegatorAddress};
  auto d = DelegatorAddress.Bytes();
  auto v = ValidatorAddress.Bytes();
  if (!std::equal(d.begin(), d.end(), v.begin(), v.end())) addrs.push_back(AsAcc(ValidatorAddress));
  return addrs;
}

platform::Bytes MsgCreateValidator::GetSignBytes() const { return SortedSignBytes(*this); }

platform::Result<void> MsgCreateValidator::ValidateBasic() const {
  if (DelegatorAddress.Empty()) return platform::Err(ErrEmptyDelegatorAddr);
  if (ValidatorAddress.Empty()) return platform::Err(ErrEmptyValidatorAddr);
  auto d = DelegatorAddress.Bytes();
  auto v = ValidatorAddress.Bytes();
  if (!std::equal(d.begin(), d.end(), v.begin(), v.end())) return platform::Err(ErrBadValidatorAddr);
  if (!Value.Amount.IsSet() || !Value.Amount.IsPositive()) return platform::Err(ErrBadDelegationAmount);
  if (EmptyDescription(Description)) return platform::Err(errs::Wrap(errs::ErrInvalidRequest, "empty description"));
  if (Commission.Rate.IsNil() && Commission.MaxRate.IsNil() && Commission.MaxChangeRate.IsNil()) {
    return platform::Err(errs::Wrap(errs::ErrInvalidRequest, "empty commission"));
  }
  if (Commission.Rate.IsNil() || Commission.MaxRate.IsNil() || Commission.MaxChangeRate.IsNil()) {
    // A rate left out reads as zero in the checks.
    CommissionRates c = Commission;
    if (c.Rate.IsNil()) c.Rate = Dec::ZeroDec();
    if (c.MaxRate.IsNil()) c.MaxRate = Dec::ZeroDec();
    if (c.MaxChangeRate.IsNil()) c.MaxChangeRate = Dec::ZeroDec();
    if (auto r = c.Validate(); !r) return r;
  } else if (auto r = Commission.Validate(); !r) {
    return r;
  }
  if (!MinSelfDelegation.IsSet() || !MinSelfDelegation.IsPositive()) return platform::Err(ErrMinSelfDelegationInvalid);
  if (Value.Amount.LT(MinSelfDelegation)) return platform::Err(ErrSelfDelegationBelowMinimum);
  return {};
}

platform::Result<std::string> MsgCreateValidator::MarshalJSON() const {
  if (!PubKey) return platform::Err("create-validator message has no consensus key");
  auto key = ft::Bech32ifyPubKey(ft::Bech32PubKeyTypeConsPub, *PubKey);
  if (!key) throw platform::ErrorPanic(key.error());
  CreateValidatorJSON j{Description, Commission, MinSelfDelegation, DelegatorAddress, ValidatorAddress,
                        std::move(*key), Value};
  return codec::Cdc().MarshalJSON(j);
}

platform::Result<void> MsgCreateValidator::UnmarshalJSON(std::string_view json) {
  CreateValidatorJSON j;
  if (auto r = codec::Cdc().UnmarshalJSON(json, j); !r) return r;
  auto key = ft::GetPubKeyFromBech32(ft::Bech32PubKeyTypeConsPub, j.PubKey);
  if (!key) return std::unexpected(key.error());
  Description = std::move(j.Description);
  Commission = std::move(j.Commission);
  MinSelfDelegation = std::move(j.MinSelfDelegation);
  DelegatorAddress = std::move(j.DelegatorAddress);
  ValidatorAddress = std::move(j.ValidatorAddress);
  PubKey = std::move(*key);
  Value = std::move(j.Value);
  return {};
}

std::string MsgCreateValidator::MarshalYAML() const {
  auto key = PubKey ? ft::Bech32ifyPubKey(ft::Bech32PubKeyTypeConsPub, *PubKey)
                    : platform::Result<std::string>(platform::Err("create-validator message has no consensus key"));
  if (!key) throw platform::ErrorPanic(key.error());
  const auto& d = Description;
  auto text = [](const Dec& x) { return yaml::Node::Text(x.IsNil() ? std::string("0") : x.String()); };
  return yaml::Marshal({{"description", yaml::Node{yaml::Map{{"moniker", yaml::Node::Text(d.Moniker)},
                                                              {"identity", yaml::Node::Text(d.Identity)},
                                                              {"website", yaml::Node::Text(d.Website)},
                                                              {"security_contact", yaml::Node::Text(d.SecurityContact)},
                                                              {"details", yaml::Node::Text(d.Details)}}}},
                        {"commission", yaml::Node{yaml::Map{{"rate", text(Commission.Rate)},
                                                             {"max_rate", text(Commission.MaxRate)},
                                                             {"max_change_rate", text(Commission.MaxChangeRate)}}}},
                        {"minselfdelegation", yaml::Node::Text(MinSelfDelegation.IsSet() ? MinSelfDelegation.String() : "0")},
                        {"delegatoraddress", yaml::Node::Text(DelegatorAddress.String())},
                        {"validatoraddress", yaml::Node::Text(ValidatorAddress.String())},
                        {"pubkey", yaml::Node::Text(*key)},
                        {"value", yaml::Node{yaml::Map{{"denom", yaml::Node::Text(Value.Denom)},
                                                        {"amount", yaml::Node::Text(Value.Amount.IsSet() ? Value.Amount.String() : "0")}}}}});
}

// ---------------------------------------------------------------- edit validator

MsgEditValidator NewMsgEditValidator(ValAddress valAddr, types::Description description,
                                     std::optional<Dec> newRate, std::optional<Int> newMinSelfDelegation) {
  MsgEditValidator m;
  m.Description = std::move(description);
  m.ValidatorAddress = std::move(valAddr);
  m.CommissionRate = std::move(newRate);
  m.MinSelfDelegation = std::move(newMinSelfDelegation);
  return m;
}

std::string MsgEditValidator::Route() const { return RouterKey; }
std::vector<AccAddress> MsgEditValidator::GetSigners() const { return {AsAcc(ValidatorAddress)}; }
platform::Bytes MsgEditValidator::GetSignBytes() const { return SortedSignBytes(*this); }

platform::Result<void> MsgEditValidator::ValidateBasic() const {
  if (ValidatorAddress.Empty()) return platform::Err(ErrEmptyValidatorAddr);
  if (EmptyDescription(Description)) return platform::Err(errs::Wrap(errs::ErrInvalidRequest, "empty description"));
  if (MinSelfDelegation && (!MinSelfDelegation->IsSet() || !MinSelfDelegation->IsPositive())) {
    return platform::Err(ErrMinSelfDelegationInvalid);
  }
  if (CommissionRate && !CommissionRate->IsNil() &&
      (CommissionRate->GT(Dec::OneDec()) || CommissionRate->IsNegative())) {
    return platform::Err(
        errs::Wrap(errs::ErrInvalidRequest, "commission rate must be between 0 and 1 (inclusive)"));
  }
  return {};
}

// ---------------------------------------------------------------- delegate, redelegate, undelegate

MsgDelegate NewMsgDelegate(AccAddress del, ValAddress val, Coin amount) {
  MsgDelegate m;
  m.DelegatorAddress = std::move(del);
  m.ValidatorAddress = std::move(val);
  m.Amount = std::move(amount);
  return m;
}
std::string MsgDelegate::Route() const { return RouterKey; }
platform::Bytes MsgDelegate::GetSignBytes() const { return SortedSignBytes(*this); }
platform::Result<void> MsgDelegate::ValidateBasic() const {
  if (DelegatorAddress.Empty()) return platform::Err(ErrEmptyDelegatorAddr);
  if (ValidatorAddress.Empty()) return platform::Err(ErrEmptyValidatorAddr);
  if (!Amount.Amount.IsSet() || !Amount.Amount.IsPositive()) return platform::Err(ErrBadDelegationAmount);
  return {};
}

MsgBeginRedelegate NewMsgBeginRedelegate(AccAddress del, ValAddress src, ValAddress dst, Coin amount) {
  MsgBeginRedelegate m;
  m.DelegatorAddress = std::move(del);
  m.ValidatorSrcAddress = std::move(src);
  m.ValidatorDstAddress = std::move(dst);
  m.Amount = std::move(amount);
  return m;
}
std::string MsgBeginRedelegate::Route() const { return RouterKey; }
platform::Bytes MsgBeginRedelegate::GetSignBytes() const { return SortedSignBytes(*this); }
platform::Result<void> MsgBeginRedelegate::ValidateBasic() const {
  if (DelegatorAddress.Empty()) return platform::Err(ErrEmptyDelegatorAddr);
  if (ValidatorSrcAddress.Empty() || ValidatorDstAddress.Empty()) return platform::Err(ErrEmptyValidatorAddr);
  if (!Amount.Amount.IsSet() || !Amount.Amount.IsPositive()) return platform::Err(ErrBadSharesAmount);
  return {};
}

MsgUndelegate NewMsgUndelegate(AccAddress del, ValAddress val, Coin amount) {
  MsgUndelegate m;
  m.DelegatorAddress = std::move(del);
  m.ValidatorAddress = std::move(val);
  m.Amount = std::move(amount);
  return m;
}
std::string MsgUndelegate::Route() const { return RouterKey; }
platform::Bytes MsgUndelegate::GetSignBytes() const { return SortedSignBytes(*this); }
platform::Result<void> MsgUndelegate::ValidateBasic() const {
  if (DelegatorAddress.Empty()) return platform::Err(ErrEmptyDelegatorAddr);
  if (ValidatorAddress.Empty()) return platform::Err(ErrEmptyValidatorAddr);
  if (!Amount.Amount.IsSet() || !Amount.Amount.IsPositive()) return platform::Err(ErrBadSharesAmount);
  return {};
}

}  // namespace framework::x::staking::types
