// The five staking messages: their fields, signers, sign bytes (sorted Amino JSON under the
// module codec) and the checks that need no state. The create-validator message writes its
// consensus key as "zulnvalconspub" bech32 text in its JSON, and so in its sign bytes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "framework/types/coin.h"
#include "framework/types/tx_msg.h"
#include "framework/x/staking/types/validator.h"

namespace framework::x::staking::types {

using framework::types::Coin;

class MsgCreateValidator final : public framework::types::Msg {
 public:
  types::Description Description;
  CommissionRates Commission;
  Int MinSelfDelegation;
  AccAddress DelegatorAddress;
  ValAddress ValidatorAddress;
  PubKeyPtr PubKey;
  Coin Value;

  std::string Route() const override;
  std::string Type() const override { return "create_validator"; }
  platform::Result<void> ValidateBasic() const override;
  platform::Bytes GetSignBytes() const override;
  std::vector<AccAddress> GetSigners() const override;

  platform::Result<std::string> MarshalJSON() const;
  platform::Result<void> UnmarshalJSON(std::string_view json);
  std::string MarshalYAML() const;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.MsgCreateValidator", a::Field(1, "description", &MsgCreateValidator::Description),
                     a::Field(2, "commission", &MsgCreateValidator::Commission),
                     a::Field(3, "min_self_delegation", &MsgCreateValidator::MinSelfDelegation),
                     a::Field(4, "delegator_address", &MsgCreateValidator::DelegatorAddress),
                     a::Field(5, "validator_address", &MsgCreateValidator::ValidatorAddress),
                     a::Field(6, "pubkey", &MsgCreateValidator::PubKey),
                     a::Field(7, "value", &MsgCreateValidator::Value));
  }
};
MsgCreateValidator NewMsgCreateValidator(ValAddress valAddr, PubKeyPtr pubKey, Coin selfDelegation,
                                         types::Description description, CommissionRates commission,
                                         Int minSelfDelegation);

class MsgEditValidator final : public framework::types::Msg {
 public:
  types::Description Description;
  ValAddress ValidatorAddress;
  std::optional<Dec> CommissionRate;
  std::optional<Int> MinSelfDelegation;

  std::string Route() const override;
  std::string Type() const override { return "edit_validator"; }
  platform::Result<void> ValidateBasic() const override;
  platform::Bytes GetSignBytes() const override;
  std::vector<AccAddress> GetSigners() const override;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.MsgEditValidator", a::Field(1, "description", &MsgEditValidator::Description),
                     a::Field(2, "address", &MsgEditValidator::ValidatorAddress),
                     a::Field(3, "commission_rate", &MsgEditValidator::CommissionRate),
                     a::Field(4, "min_self_delegation", &MsgEditValidator::MinSelfDelegation));
  }
};
MsgEditValidator NewMsgEditValidator(ValAddress valAddr, types::Description description,
                                     std::optional<Dec> newRate, std::optional<Int> newMinSelfDelegation);

class MsgDelegate final : public framework::types::Msg {
 public:
  AccAddress DelegatorAddress;
  ValAddress ValidatorAddress;
  Coin Amount;

  std::string Route() const override;
  std::string Type() const override { return "delegate"; }
  platform::Result<void> ValidateBasic() const override;
  platform::Bytes GetSignBytes() const override;
  std::vector<AccAddress> GetSigners() const override { return {DelegatorAddress}; }

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.MsgDelegate", a::Field(1, "delegator_address", &MsgDelegate::DelegatorAddress),
                     a::Field(2, "validator_address", &MsgDelegate::ValidatorAddress),
                     a::Field(3, "amount", &MsgDelegate::Amount));
  }
};
MsgDelegate NewMsgDelegate(AccAddress del, ValAddress val, Coin amount);

class MsgBeginRedelegate final : public framework::types::Msg {
 public:
  AccAddress DelegatorAddress;
  ValAddress ValidatorSrcAddress;
  ValAddress ValidatorDstAddress;
  Coin Amount;

  std::string Route() const override;
  std::string Type() const override { return "begin_redelegate"; }
  platform::Result<void> ValidateBasic() const override;
  platform::Bytes GetSignBytes() const override;
  std::vector<AccAddress> GetSigners() const override { return {DelegatorAddress}; }

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.MsgBeginRedelegate",
                     a::Field(1, "delegator_address", &MsgBeginRedelegate::DelegatorAddress),
                     a::Field(2, "validator_src_address", &MsgBeginRedelegate::ValidatorSrcAddress),
                     a::Field(3, "validator_dst_address", &MsgBeginRedelegate::ValidatorDstAddress),
                     a::Field(4, "amount", &MsgBeginRedelegate::Amount));
  }
};
MsgBeginRedelegate NewMsgBeginRedelegate(AccAddress del, ValAddress src, ValAddress dst, Coin amount);

class MsgUndelegate final : public framework::types::Msg {
 public:
  AccAddress DelegatorAddress;
  ValAddress ValidatorAddress;
  Coin Amount;

  std::string Route() const override;
  std::string Type() const override { return "begin_unbonding"; }
  platform::Result<void> ValidateBasic() const override;
  platform::Bytes GetSignBytes() const override;
  std::vector<AccAddress> GetSigners() const override { return {DelegatorAddress}; }

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.MsgUndelegate", a::Field(1, "delegator_address", &MsgUndelegate::DelegatorAddress),
                     a::Field(2, "validator_address", &MsgUndelegate::ValidatorAddress),
                     a::Field(3, "amount", &MsgUndelegate::Amount));
  }
};
MsgUndelegate NewMsgUndelegate(AccAddress del, ValAddress val, Coin amount);

}  // namespace framework::x::staking::types
