#include "framework/x/distribution/types/msgs.h"

#include "framework/x/distribution/types/proposal.h"

#include "engine/crypto/cryptoamino/codec.h"
#include "framework/codec/codec.h"
#include "framework/types/errors/errors.h"
#include "framework/x/module_codec.h"
#include "platform/amino/amino.h"

namespace framework::x::distribution::types {

namespace errs = framework::types::errors;

namespace {
ModuleCodec& Slot() {
  static ModuleCodec cdc("distribution ModuleCdc");
  return cdc;
}
template <class T>
platform::Bytes SortedSignBytes(const T& msg) {
  return platform::ToBytes(codec::MustSortJSON(ModuleCdc().MustMarshalJSON(msg)));
}
}  // namespace

void RegisterCodec(platform::amino::Codec& cdc) {
  cdc.RegisterConcrete<MsgWithdrawDelegatorReward>("framework/MsgWithdrawDelegationReward");
  cdc.RegisterConcrete<MsgWithdrawValidatorCommission>("framework/MsgWithdrawValidatorCommission");
  cdc.RegisterConcrete<MsgSetWithdrawAddress>("framework/MsgModifyWithdrawAddress");
  cdc.RegisterConcrete<CommunityPoolSpendProposal>("framework/CommunityPoolSpendProposal");
}

void InitCodec() {
  Slot().Init(
      [](platform::amino::Codec& cdc) {
        RegisterCodec(cdc);
        engine::crypto::cryptoamino::RegisterAmino(cdc);
      },
      true);
}

const platform::amino::Codec& ModuleCdc() { return Slot().Get(); }

platform::Result<void> MsgSetWithdrawAddress::ValidateBasic() const {
  if (DelegatorAddress.Empty()) return platform::Err(ErrEmptyDelegatorAddr);
  if (WithdrawAddress.Empty()) return platform::Err(ErrEmptyWithdrawAddr);
  return {};
}
platform::Bytes MsgSetWithdrawAddress::GetSignBytes() const { return SortedSignBytes(*this); }

platform::Result<void> MsgWithdrawDelegatorReward::ValidateBasic() const {
  if (DelegatorAddress.Empty()) return platform::Err(ErrEmptyDelegatorAddr);
  if (ValidatorAddress.Empty()) return platform::Err(ErrEmptyValidatorAddr);
  return {};
}
platform::Bytes MsgWithdrawDelegatorReward::GetSignBytes() const { return SortedSignBytes(*this); }

platform::Result<void> MsgWithdrawValidatorCommission::ValidateBasic() const {
  if (ValidatorAddress.Empty()) return platform::Err(ErrEmptyValidatorAddr);
  return {};
}
platform::Bytes MsgWithdrawValidatorCommission::GetSignBytes() const { return SortedSignBytes(*this); }
std::vector<AccAddress> MsgWithdrawValidatorCommission::GetSigners() const {
  auto b = ValidatorAddress.Bytes();
  return {AccAddress(platform::Bytes(b.begin(), b.end()))};
}

platform::Result<void> MsgFundCommunityPool::ValidateBasic() const {
  if (!Amount.IsValid()) return platform::Err(errs::Wrap(errs::ErrInvalidCoins, Amount.String()));
  if (Depositor.Empty()) return platform::Err(errs::Wrap(errs::ErrInvalidAddress, Depositor.String()));
  return {};
}
platform::Bytes MsgFundCommunityPool::GetSignBytes() const { return SortedSignBytes(*this); }

}  // namespace framework::x::distribution::types
