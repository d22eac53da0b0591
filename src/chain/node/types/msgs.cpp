#include "chain/node/types/msgs.h"

#include <chrono>
#include <ctime>

#include "chain/node/types/codec.h"
#include "chain/node/types/errors.h"
#include "engine/crypto/cryptoamino/codec.h"
#include "framework/codec/codec.h"
#include "framework/codec/json.h"
#include "framework/types/errors/errors.h"
#include "framework/x/module_codec.h"

namespace chain::node::types {

namespace errs = framework::types::errors;
using platform::Err;
using platform::Result;

const platform::Error ErrStakingEmptyValidatorAddr("staking", 1, "empty validator address");
const platform::Error ErrStakingBadValidatorAddr("staking", 2, "validator address is invalid");
const platform::Error ErrStakingCommissionNegative("staking", 9, "commission must be positive");
const platform::Error ErrStakingCommissionHuge("staking", 10, "commission cannot be more than 100%");
const platform::Error ErrStakingCommissionGTMaxRate("staking", 11, "commission cannot be more than the max rate");
const platform::Error ErrStakingCommissionChangeRateNegative("staking", 13, "commission change rate must be positive");
const platform::Error ErrStakingCommissionChangeRateGTMaxRate("staking", 14,
                                                              "commission change rate cannot be more than the max rate");
const platform::Error ErrStakingSelfDelegationBelowMinimum(
    "staking", 16, "validator's self delegation must be greater than their minimum self delegation");
const platform::Error ErrStakingMinSelfDelegationInvalid("staking", 17,
                                                         "minimum self delegation must be a positive integer");
const platform::Error ErrStakingEmptyDelegatorAddr("staking", 19, "empty delegator address");
const platform::Error ErrStakingBadDelegationAmount("staking", 22, "invalid delegation amount");
const platform::Error ErrStakingBadSharesAmount("staking", 29, "invalid shares amount");
const platform::Error ErrSlashingBadValidatorAddr("slashing", 2, "validator does not exist for that address");
const platform::Error ErrDistributionEmptyDelegatorAddr("distribution", 1, "delegator address is empty");
const platform::Error ErrDistributionEmptyValidatorAddr("distribution", 3, "validator address is empty");

namespace {

framework::x::ModuleCodec& Slot() {
  static framework::x::ModuleCodec cdc("copyright ModuleCdc");
  return cdc;
}

Result<void> InvalidAddress(const AccAddress& a) { return Err(errs::Wrap(errs::ErrInvalidAddress, a.String())); }
Result<void> UnknownRequest(std::string_view text) { return Err(errs::Wrap(errs::ErrUnknownRequest, text)); }
Result<void> DataHashEmpty() { return UnknownRequest("datahash cannot be empty"); }

// An unset rate reads as zero: a message whose rates were left out is refused by the empty
// commission check before these bounds are looked at.
Dec OrZero(const Dec& d) { return d.IsNil() ? Dec::ZeroDec() : d; }
bool Positive(const Dec& d) { return !d.IsNil() && d.IsPositive(); }

}  // namespace

void RegisterCodec(platform::amino::Codec& cdc) {
  cdc.RegisterConcrete<MsgCreateCopyright>("copyright/MsgCreateCopyright");
  cdc.RegisterConcrete<MsgEditorCopyright>("copyright/MsgEditorCopyright");
  cdc.RegisterConcrete<MsgCopyrightDown>("copyright/MsgCopyrightDown");
  cdc.RegisterConcrete<MsgCopyrightDownAndBonus>("copyright/MsgCopyrightDownAndBonus");
  cdc.RegisterConcrete<MsgCopyrightBonus>("copyright/MsgCopyrightBonus");
  cdc.RegisterConcrete<MsgCopyrightDelete>("copyright/MsgCopyrightDelete");
  cdc.RegisterConcrete<MsgAccountBind>("copyright/MsgAccountBind");
  cdc.RegisterConcrete<MsgCopyrightTransfer>("copyright/MsgCopyrightTransfer");
  cdc.RegisterConcrete<MsgCopyrightComplain>("copyright/MsgCopyrightComplain");
  cdc.RegisterConcrete<MsgCopyrightComplainResponse>("copyright/MsgCopyrightComplainResponse");
  cdc.RegisterConcrete<MsgCopyrightComplainVote>("copyright/MsgCopyrightComplainVote");
  cdc.RegisterConcrete<MsgCopyrightComplainResultIp>("copyright/MsgCopyrightComplainResultIp");
  cdc.RegisterConcrete<MsgCopyrightComplainVoteResult>("copyright/MsgCopyrightComplainVoteResult");
  cdc.RegisterConcrete<MsgAuthorizeAccount>("copyright/MsgAuthorizeAccount");
  cdc.RegisterConcrete<MsgMortgage>("copyright/MsgMortgage");
  cdc.RegisterConcrete<MsgUnjail>("copyright/MsgUnjail");
  cdc.RegisterConcrete<MsgCopyrightCreateValidator>("copyright/MsgCopyrightCreateValidator");
  cdc.RegisterConcrete<MsgCopyrightDelegate>("copyright/MsgCopyrightDelegate");
  cdc.RegisterConcrete<MsgCopyrightUndelegate>("copyright/MsgCopyrightUndelegate");
  cdc.RegisterConcrete<MsgCopyrightWithdrawDelegatorReward>("copyright/MsgCopyrightWithdrawDelegatorReward");
  cdc.RegisterConcrete<MsgCopyrightWithdrawValidatorCommission>("copyright/MsgCopyrightWithdrawValidatorCommission");
  cdc.RegisterConcrete<MsgWithdrawCommunityReward>("copyright/MsgWithdrawCommunityReward");
}

void InitCodec() {
  Slot().Init(
      [](platform::amino::Codec& cdc) {
        engine::crypto::cryptoamino::RegisterAmino(cdc);
        RegisterCodec(cdc);
      },
      true);
}

const platform::amino::Codec& ModuleCdc() { return Slot().Get(); }

platform::Bytes CopyrightMsg::GetSignBytes() const {
  return platform::ToBytes(framework::codec::MustSortJSON(AminoJSON()));
}

#define ZULN_MSG_JSON(T) \
  std::string T::AminoJSON() const { return ModuleCdc().MustMarshalJSON(*this); }
ZULN_MSG_JSON(MsgCreateCopyright)
ZULN_MSG_JSON(MsgEditorCopyright)
ZULN_MSG_JSON(MsgCopyrightDown)
ZULN_MSG_JSON(MsgCopyrightDownAndBonus)
ZULN_MSG_JSON(MsgCopyrightBonus)
ZULN_MSG_JSON(MsgCopyrightDelete)
ZULN_MSG_JSON(MsgAccountBind)
ZULN_MSG_JSON(MsgCopyrightTransfer)
ZULN_MSG_JSON(MsgCopyrightComplain)
ZULN_MSG_JSON(MsgCopyrightComplainResponse)
ZULN_MSG_JSON(MsgCopyrightComplainVote)
ZULN_MSG_JSON(MsgCopyrightComplainResultIp)
ZULN_MSG_JSON(MsgCopyrightComplainVoteResult)
ZULN_MSG_JSON(MsgAuthorizeAccount)
ZULN_MSG_JSON(MsgMortgage)
ZULN_MSG_JSON(MsgUnjail)
ZULN_MSG_JSON(MsgCopyrightCreateValidator)
ZULN_MSG_JSON(MsgCopyrightDelegate)
ZULN_MSG_JSON(MsgCopyrightUndelegate)
ZULN_MSG_JSON(MsgCopyrightWithdrawDelegatorReward)
ZULN_MSG_JSON(MsgCopyrightWithdrawValidatorCommission)
ZULN_MSG_JSON(MsgWithdrawCommunityReward)
#undef ZULN_MSG_JSON

Result<void> CommissionRates::Validate() const {
  const Dec rate = OrZero(Rate), maxRate = OrZero(MaxRate), maxChange = OrZero(MaxChangeRate);
  if (maxRate.IsNegative()) return Err(ErrStakingCommissionNegative);
  if (maxRate.GT(Dec::OneDec())) return Err(ErrStakingCommissionHuge);
  if (rate.IsNegative()) return Err(ErrStakingCommissionNegative);
  if (rate.GT(maxRate)) return Err(ErrStakingCommissionGTMaxRate);
  if (maxChange.IsNegative()) return Err(ErrStakingCommissionChangeRateNegative);
  if (maxChange.GT(maxRate)) return Err(ErrStakingCommissionChangeRateGTMaxRate);
  return {};
}

bool IsDecimalResourceType(std::string_view resourceType) {
  // 18 digits always fit; a longer text is no type anyone registers.
  if (resourceType.empty() || resourceType.size() > 18) return false;
  for (char c : resourceType) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

MsgCreateCopyright NewMsgCreateCopyright(std::string dataHash, std::string resourceType, std::string preHash,
                                         std::string name, std::string password, Coins price, Coins publishPrice,
                                         AccAddress creator, int64_t size, int64_t finishTime, int64_t publishTime,
                                         Files files, std::string chargeRate, std::string ip, std::string fee,
                                         std::string author, std::string originDataHash, std::string ext,
                                         int64_t timeStemp) {
  MsgCreateCopyright m;
  m.DataHash = std::move(dataHash);
  m.ResourceType = std::move(resourceType);
  m.PreHash = std::move(preHash);
  m.Name = std::move(name);
  m.Password = std::move(password);
  m.Price = std::move(price);
  m.UploadPrice = std::move(publishPrice);
  m.Creator = std::move(creator);
  m.Size = size;
  m.FinishTime = finishTime;
  m.PublishTime = publishTime;
  m.Files_ = std::move(files);
  m.ChargeRate = std::move(chargeRate);
  m.Ip = std::move(ip);
  m.Fee = std::move(fee);
  m.Author = std::move(author);
  m.OriginDataHash = std::move(originDataHash);
  m.Ext = std::move(ext);
  m.TimeStemp = timeStemp;
  // Only the seconds field of the local time, which is what clients have always put here.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  m.CreateTime = local.tm_sec;
  return m;
}

Result<void> MsgCreateCopyright::ValidateBasic() const {
  if (Creator.Empty()) return InvalidAddress(Creator);
  if (DataHash.empty()) return DataHashEmpty();
  return {};
}

Result<void> MsgEditorCopyright::ValidateBasic() const {
  if (Creator.Empty()) return InvalidAddress(Creator);
  if (DataHash.empty()) return DataHashEmpty();
  return {};
}

Result<void> MsgCopyrightDown::ValidateBasic() const {
  if (Downer.Empty()) return InvalidAddress(Downer);
  if (DataHashAccount.Empty()) return InvalidAddress(DataHashAccount);
  if (DataHash.empty()) return DataHashEmpty();
  return {};
}

Result<void> MsgCopyrightDownAndBonus::ValidateBasic() const {
  if (Downer.Empty()) return InvalidAddress(Downer);
  if (DataHash.empty()) return DataHashEmpty();
  return {};
}

Result<void> MsgCopyrightBonus::ValidateBasic() const {
  if (Downer.Empty()) return InvalidAddress(Downer);
  if (DataHash.empty()) return DataHashEmpty();
  return {};
}

Result<void> MsgCopyrightDelete::ValidateBasic() const {
  if (Creator.Empty()) return InvalidAddress(Creator);
  if (DataHash.empty()) return DataHashEmpty();
  return {};
}

Result<void> MsgAccountBind::ValidateBasic() const {
  if (Creator.Empty()) return InvalidAddress(Creator);
  if (Id.empty()) return UnknownRequest("account bind id cannot be empty");
  if (Intro.empty()) return UnknownRequest("account bind intro cannot be empty");
  return {};
}

Result<void> MsgCopyrightTransfer::ValidateBasic() const {
  if (FromAddress.Empty()) return InvalidAddress(FromAddress);
  if (ToAddress.Empty()) return InvalidAddress(ToAddress);
  if (Amount.empty()) return UnknownRequest("amount cannot be empty");
  return {};
}

Result<void> MsgCopyrightComplain::ValidateBasic() const {
  if (ComplainAccount.Empty()) return InvalidAddress(ComplainAccount);
  if (AccuseAccount.Empty()) return InvalidAddress(AccuseAccount);
  const std::pair<const std::string*, const char*> required[] = {
      {&DataHash, "datahash cannot be empty"},       {&LegalTime, "legalTime cannot be empty"},
      {&Author, "author cannot be empty"},           {&Productor, "productor cannot be empty"},
      {&LegalNumber, "legalNumber cannot be empty"}, {&ComplainInfor, "complainInfor cannot be empty"},
      {&ComplainId, "complainId cannot be empty"},
  };
  for (const auto& [field, text] : required) {
    if (field->empty()) return UnknownRequest(text);
  }
  return {};
}

Result<void> MsgCopyrightComplainResponse::ValidateBasic() const {
  if (AccuseAccount.Empty()) return InvalidAddress(AccuseAccount);
  if (DataHash.empty()) return DataHashEmpty();
  if (ComplainId.empty()) return UnknownRequest("complainId cannot be empty");
  if (Status != "1" && Status != "2") return Err(ErrComplainStatusInvalid);
  return {};
}

Result<void> MsgCopyrightComplainVote::ValidateBasic() const {
  if (VoteAccount.Empty()) return InvalidAddress(VoteAccount);
  if (ComplainId.empty()) return UnknownRequest("complainId cannot be empty");
  if (VoteStatus != "1" && VoteStatus != "0") return Err(ErrComplainVoteStatusInvalid);
  if (!VoteShare.IsNil() && VoteShare.IsNegative()) return Err(ErrComplainVoteStatusInvalid);
  return {};
}

Result<void> MsgCopyrightComplainResultIp::ValidateBasic() const {
  if (ComplainAccount.Empty()) return InvalidAddress(ComplainAccount);
  if (ComplainId.empty()) return UnknownRequest("complainId cannot be empty");
  if (DataHash.empty()) return UnknownRequest("complain resultIp  datahash is invalid");
  return {};
}

Result<void> MsgAuthorizeAccount::ValidateBasic() const {
  if (Account.Empty()) return Err(errs::ErrInvalidAddress);
  if (ConsAddr.empty()) return Err(ErrConsAddrEmpty);
  if (Sign.empty()) return Err(ErrSignEmpty);
  if (Message.empty()) return Err(ErrMessageEmpty);
  return {};
}

Result<void> MsgMortgage::ValidateBasic() const {
  if (Creator.Empty()) return InvalidAddress(Creator);
  if (DataHash.empty()) return UnknownRequest("mortgage datahash can not empty");
  if (MortageAccount.Empty()) return UnknownRequest("mortgage account cannot be empty");
  if (DataHashAccount.Empty()) return UnknownRequest("datahash account cannot be empty");
  if (!CopyrightPrice.IsAllPositive()) return UnknownRequest("mortgage price cannot be empty");
  return {};
}

Result<void> MsgUnjail::ValidateBasic() const {
  if (ValidatorAddr.Empty()) return Err(ErrSlashingBadValidatorAddr);
  return {};
}

std::vector<AccAddress> MsgUnjail::GetSigners() const {
  return {AccAddress(platform::Bytes(ValidatorAddr.Bytes().begin(), ValidatorAddr.Bytes().end()))};
}

Result<void> MsgCopyrightCreateValidator::ValidateBasic() const {
  if (DelegatorAddress.Empty()) return Err(ErrStakingEmptyDelegatorAddr);
  if (ValidatorAddress.Empty()) return Err(ErrStakingEmptyValidatorAddr);
  if (!DelegatorAddress.Equals(ValidatorAddress)) return Err(ErrStakingBadValidatorAddr);
  if (!Value.Amount.IsPositive()) return Err(ErrStakingBadDelegationAmount);
  if (Description_.Empty()) return Err(errs::Wrap(errs::ErrInvalidRequest, "empty description"));
  if (Commission.Rate.IsNil() && Commission.MaxRate.IsNil() && Commission.MaxChangeRate.IsNil()) {
    return Err(errs::Wrap(errs::ErrInvalidRequest, "empty commission"));
  }
  if (auto r = Commission.Validate(); !r) return r;
  if (!MinSelfDelegation.IsPositive()) return Err(ErrStakingMinSelfDelegationInvalid);
  if (Value.Amount.LT(MinSelfDelegation)) return Err(ErrStakingSelfDelegationBelowMinimum);
  return {};
}

std::vector<AccAddress> MsgCopyrightCreateValidator::GetSigners() const {
  std::vector<AccAddress> out{DelegatorAddress};
  if (!DelegatorAddress.Equals(ValidatorAddress)) {
    out.emplace_back(platform::Bytes(ValidatorAddress.Bytes().begin(), ValidatorAddress.Bytes().end()));
  }
  return out;
}

Result<void> MsgCopyrightDelegate::ValidateBasic() const {
  if (DelegatorAddress.Empty()) return Err(ErrStakingEmptyDelegatorAddr);
  if (ValidatorAddress.Empty()) return Err(ErrStakingEmptyValidatorAddr);
  if (!Positive(Amount)) return Err(ErrStakingBadDelegationAmount);
  return {};
}

Result<void> MsgCopyrightUndelegate::ValidateBasic() const {
  if (DelegatorAddress.Empty()) return Err(ErrStakingEmptyDelegatorAddr);
  if (ValidatorAddress.Empty()) return Err(ErrStakingEmptyValidatorAddr);
  if (!Positive(Shares)) return Err(ErrStakingBadSharesAmount);
  return {};
}

Result<void> MsgCopyrightWithdrawDelegatorReward::ValidateBasic() const {
  if (DelegatorAddress.Empty()) return Err(ErrDistributionEmptyDelegatorAddr);
  if (ValidatorAddress.Empty()) return Err(ErrDistributionEmptyValidatorAddr);
  return {};
}

Result<void> MsgCopyrightWithdrawValidatorCommission::ValidateBasic() const {
  if (ValidatorAddress.Empty()) return Err(ErrDistributionEmptyValidatorAddr);
  return {};
}

std::vector<AccAddress> MsgCopyrightWithdrawValidatorCommission::GetSigners() const {
  return {AccAddress(platform::Bytes(ValidatorAddress.Bytes().begin(), ValidatorAddress.Bytes().end()))};
}

Result<void> MsgWithdrawCommunityReward::ValidateBasic() const {
  if (Owner.Empty()) return InvalidAddress(Owner);
  return {};
}

}  // namespace chain::node::types
