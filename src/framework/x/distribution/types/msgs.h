// The distribution messages. Three travel in transactions; the community-pool funding message
// is registered with no codec, so no transaction can carry it.
#pragma once

#include <string>
#include <vector>

#include "framework/types/coin.h"
#include "framework/types/coin_amino.h"
#include "framework/types/tx_msg.h"
#include "framework/x/distribution/types/types.h"

namespace framework::x::distribution::types {

class MsgSetWithdrawAddress final : public framework::types::Msg {
 public:
  AccAddress DelegatorAddress;
  AccAddress WithdrawAddress;
  std::string Route() const override { return RouterKey; }
  std::string Type() const override { return "set_withdraw_address"; }
  platform::Result<void> ValidateBasic() const override;
  platform::Bytes GetSignBytes() const override;
  std::vector<AccAddress> GetSigners() const override { return {DelegatorAddress}; }
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.MsgSetWithdrawAddress",
                     a::Field(1, "delegator_address", &MsgSetWithdrawAddress::DelegatorAddress),
                     a::Field(2, "withdraw_address", &MsgSetWithdrawAddress::WithdrawAddress));
  }
};

class MsgWithdrawDelegatorReward final : public framework::types::Msg {
 public:
  AccAddress DelegatorAddress;
  ValAddress ValidatorAddress;
  std::string Route() const override { return RouterKey; }
  std::string Type() const override { return "withdraw_delegator_reward"; }
  platform::Result<void> ValidateBasic() const override;
  platform::Bytes GetSignBytes() const override;
  std::vector<AccAddress> GetSigners() const override { return {DelegatorAddress}; }
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.MsgWithdrawDelegatorReward",
                     a::Field(1, "delegator_address", &MsgWithdrawDelegatorReward::DelegatorAddress),
                     a::Field(2, "validator_address", &MsgWithdrawDelegatorReward::ValidatorAddress));
  }
};

class MsgWithdrawValidatorCommission final : public framework::types::Msg {
 public:
  ValAddress ValidatorAddress;
  std::string Route() const override { return RouterKey; }
  std::string Type() const override { return "withdraw_validator_commission"; }
  platform::Result<void> ValidateBasic() const override;
  platform::Bytes GetSignBytes() const override;
  // The operator's 20 bytes as an account.
  std::vector<AccAddress> GetSigners() const override;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.MsgWithdrawValidatorCommission",
                     a::Field(1, "validator_address", &MsgWithdrawValidatorCommission::ValidatorAddress));
  }
};

class MsgFundCommunityPool final : public framework::types::Msg {
 public:
  framework::types::Coins Amount;
  AccAddress Depositor;
  std::string Route() const override { return RouterKey; }
  std::string Type() const override { return "fund_community_pool"; }
  platform::Result<void> ValidateBasic() const override;
  platform::Bytes GetSignBytes() const override;
  std::vector<AccAddress> GetSigners() const override { return {Depositor}; }
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.MsgFundCommunityPool", a::Field(1, "amount", &MsgFundCommunityPool::Amount),
                     a::Field(2, "depositor", &MsgFundCommunityPool::Depositor));
  }
};

// Registers the three transaction messages and the community-pool spend proposal on `cdc`.
void RegisterCodec(platform::amino::Codec& cdc);
void InitCodec();
// Raises "distribution ModuleCdc used before InitCodec" before InitCodec.
const platform::amino::Codec& ModuleCdc();

}  // namespace framework::x::distribution::types
