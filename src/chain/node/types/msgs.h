// The copyright module's messages. All travel on the route "copyright"; their sign bytes are
// their Amino JSON through the module codec (ModuleCdc) with object keys sorted. ValidateBasic
// makes the stateless checks in the order the chain has always made them, so a client sees the
// same first error.
//
// Messages are values; any thread may use them once built.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "chain/node/types/records.h"
#include "engine/crypto/crypto.h"
#include "framework/types/int.h"
#include "framework/types/tx_msg.h"

namespace chain::node::types {

using framework::types::Int;
using framework::types::ValAddress;

inline constexpr const char* ModuleName = "copyright";
inline constexpr const char* StoreKey = "copyright";
inline constexpr const char* RouterKey = "copyright";
inline constexpr const char* QuerierRoute = "copyright";

// A validator's public description.
struct Description {
  std::string Moniker, Identity, Website, SecurityContact, Details;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using D = Description;
    return a::Fields("types.Description", a::Field(1, "moniker", &D::Moniker), a::Field(2, "identity", &D::Identity),
                     a::Field(3, "website", &D::Website), a::Field(4, "security_contact", &D::SecurityContact),
                     a::Field(5, "details", &D::Details));
  }
  bool Empty() const {
    return Moniker.empty() && Identity.empty() && Website.empty() && SecurityContact.empty() && Details.empty();
  }
};

// A validator's commission rates, fractions where 1 is 100 %.
struct CommissionRates {
  Dec Rate, MaxRate, MaxChangeRate;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using C = CommissionRates;
    return a::Fields("types.CommissionRates", a::Field(1, "rate", &C::Rate), a::Field(2, "max_rate", &C::MaxRate),
                     a::Field(3, "max_change_rate", &C::MaxChangeRate));
  }
  // Staking 9, 10, 11, 13 or 14 for rates out of their bounds. Unset rates read as zero.
  platform::Result<void> Validate() const;
};

// The staking and slashing errors the validator messages answer with. They belong to those
// modules' codespaces; those modules register them.
extern const platform::Error ErrStakingEmptyValidatorAddr;       // staking 1
extern const platform::Error ErrStakingBadValidatorAddr;         // staking 2
extern const platform::Error ErrStakingCommissionNegative;       // staking 9
extern const platform::Error ErrStakingCommissionHuge;           // staking 10
extern const platform::Error ErrStakingCommissionGTMaxRate;      // staking 11
extern const platform::Error ErrStakingCommissionChangeRateNegative;   // staking 13
extern const platform::Error ErrStakingCommissionChangeRateGTMaxRate;  // staking 14
extern const platform::Error ErrStakingSelfDelegationBelowMinimum;     // staking 16
extern const platform::Error ErrStakingMinSelfDelegationInvalid;       // staking 17
extern const platform::Error ErrStakingEmptyDelegatorAddr;       // staking 19
extern const platform::Error ErrStakingBadDelegationAmount;      // staking 22
extern const platform::Error ErrStakingBadSharesAmount;          // staking 29
extern const platform::Error ErrSlashingBadValidatorAddr;        // slashing 2
extern const platform::Error ErrDistributionEmptyDelegatorAddr;  // distribution 1
extern const platform::Error ErrDistributionEmptyValidatorAddr;  // distribution 3

// The common part of every message of the module.
class CopyrightMsg : public framework::types::Msg {
 public:
  std::string Route() const override { return RouterKey; }
  platform::Bytes GetSignBytes() const override;

 protected:
  // The message's Amino JSON through ModuleCdc (with its registered type wrapper).
  virtual std::string AminoJSON() const = 0;
};

// Declares the JSON hook every message shares; its body is the codec call for the type.
#define ZULN_COPYRIGHT_MSG_JSON() \
 protected:                        \
  std::string AminoJSON() const override; \
                                   \
 public:

class MsgCreateCopyright final : public CopyrightMsg {
 public:
  std::string DataHash;
  Coins Price;
  AccAddress Creator;
  std::string ResourceType, PreHash, Name;
  Files Files_;
  int64_t Size = 0;
  int64_t CreateTime = 0;
  std::string Password, ChargeRate, Ip, Fee;
  int64_t FinishTime = 0, PublishTime = 0;
  std::string Author, OriginDataHash, Ext;
  Coins UploadPrice;
  int64_t TimeStemp = 0;

  std::string Type() const override { return "create_copyright"; }
  platform::Result<void> ValidateBasic() const override;
  std::vector<AccAddress> GetSigners() const override { return {Creator}; }
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using M = MsgCreateCopyright;
    return a::Fields("types.MsgCreateCopyright", a::Field(1, "datahash", &M::DataHash), a::Field(2, "price", &M::Price),
                     a::Field(3, "creator", &M::Creator), a::Field(4, "resourcetype", &M::ResourceType),
                     a::Field(5, "prehash", &M::PreHash), a::Field(6, "name", &M::Name), a::Field(7, "files", &M::Files_),
                     a::Field(8, "size", &M::Size), a::Field(9, "create_time", &M::CreateTime),
                     a::Field(10, "password", &M::Password), a::Field(11, "charge_rate", &M::ChargeRate),
                     a::Field(12, "ip", &M::Ip), a::Field(13, "fee", &M::Fee), a::Field(14, "finish_time", &M::FinishTime),
                     a::Field(15, "publish_time", &M::PublishTime), a::Field(16, "author", &M::Author),
                     a::Field(17, "origin_datahash", &M::OriginDataHash), a::Field(18, "ext", &M::Ext),
                     a::Field(19, "upload_price", &M::UploadPrice), a::Field(20, "time_stemp", &M::TimeStemp));
  }
  ZULN_COPYRIGHT_MSG_JSON()
};

// Whether a registration's resource type is decimal digits that fit a 64-bit integer, the form
// the index keeps it in (its column is an integer read back as one on every row read).
bool IsDecimalResourceType(std::string_view resourceType);

// The registration message with its members; create_time takes the seconds field (0 to 59) of
// the current local time, as clients have always sent it.
MsgCreateCopyright NewMsgCreateCopyright(std::string dataHash, std::string resourceType, std::string preHash,
                                         std::string name, std::string password, Coins price, Coins publishPrice,
                                         AccAddress creator, int64_t size, int64_t finishTime, int64_t publishTime,
                                         Files files, std::string chargeRate, std::string ip, std::string fee,
                                         std::string author, std::string originDataHash, std::string ext,
                                         int64_t timeStemp);

class MsgEditorCopyright final : public CopyrightMsg {
 public:
  std::string DataHash;
  Coins Price;
  AccAddress Creator;
  std::string Name, ChargeRate, Ip, Fee;
  int64_t FinishTime = 0, PublishTime = 0;
  std::string Author;

  std::string Type() const override { return "editor_copyright"; }
  platform::Result<void> ValidateBasic() const override;
  std::vector<AccAddress> GetSigners() const override { return {Creator}; }
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using M = MsgEditorCopyright;
    return a::Fields("types.MsgEditorCopyright", a::Field(1, "datahash", &M::DataHash), a::Field(2, "price", &M::Price),
                     a::Field(3, "creator", &M::Creator), a::Field(4, "name", &M::Name),
                     a::Field(5, "charge_rate", &M::ChargeRate), a::Field(6, "ip", &M::Ip), a::Field(7, "fee", &M::Fee),
                     a::Field(8, "finish_time", &M::FinishTime), a::Field(9, "publish_time", &M::PublishTime),
                     a::Field(10, "author", &M::Author));
  }
  ZULN_COPYRIGHT_MSG_JSON()
};

class MsgCopyrightDown final : public CopyrightMsg {
 public:
  std::string DataHash;
  Coins Bid;
  AccAddress Downer;
  AccAddress DataHashAccount;

  std::string Type() const override { return "copyright_down"; }
  platform::Result<void> ValidateBasic() const override;
  std::vector<AccAddress> GetSigners() const override { return {Downer}; }
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using M = MsgCopyrightDown;
    return a::Fields("types.MsgCopyrightDown", a::Field(1, "datahash", &M::DataHash), a::Field(2, "bid", &M::Bid),
                     a::Field(3, "downer", &M::Downer), a::Field(4, "datahash_account", &M::DataHashAccount));
  }
  ZULN_COPYRIGHT_MSG_JSON()
};

class MsgCopyrightDownAndBonus final : public CopyrightMsg {
 public:
  std::string DataHash;
  AccAddress Downer;
  AccAddress HashAccount;
  std::string OfferAccountShare;

  std::string Type() const override { return "copyright_down_and_bonus"; }
  platform::Result<void> ValidateBasic() const override;
  std::vector<AccAddress> GetSigners() const override { return {Downer}; }
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using M = MsgCopyrightDownAndBonus;
    return a::Fields("types.MsgCopyrightDownAndBonus", a::Field(1, "datahash", &M::DataHash),
                     a::Field(2, "downer", &M::Downer), a::Field(3, "hashAccount", &M::HashAccount),
                     a::Field(4, "offerAccountShare", &M::OfferAccountShare));
  }
  ZULN_COPYRIGHT_MSG_JSON()
};

class MsgCopyrightBonus final : public CopyrightMsg {
 public:
  std::string DataHash;
  Coin Price;
  AccAddress Downer;
  AccAddress Creator;
  std::vector<AccAddress> DataAccounts;
  AccAddress HashAccount;
  std::string OfferAccountShare;

  std::string Type() const override { return "copyright_bonus"; }
  platform::Result<void> ValidateBasic() const override;
  std::vector<AccAddress> GetSigners() const override { return {Downer}; }
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using M = MsgCopyrightBonus;
    return a::Fields("types.MsgCopyrightBonus", a::Field(1, "datahash", &M::DataHash), a::Field(2, "price", &M::Price),
                     a::Field(3, "downer", &M::Downer), a::Field(4, "creator", &M::Creator),
                     a::Field(5, "dataAccounts", &M::DataAccounts), a::Field(6, "hashAccount", &M::HashAccount),
                     a::Field(7, "offerAccountShare", &M::OfferAccountShare));
  }
  ZULN_COPYRIGHT_MSG_JSON()
};

class MsgCopyrightDelete final : public CopyrightMsg {
 public:
  std::string DataHash;
  Coins Price;
  AccAddress Creator;

  std::string Type() const override { return "copyright_delete"; }
  platform::Result<void> ValidateBasic() const override;
  std::vector<AccAddress> GetSigners() const override { return {Creator}; }
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using M = MsgCopyrightDelete;
    return a::Fields("types.MsgCopyrightDelete", a::Field(1, "datahash", &M::DataHash), a::Field(2, "price", &M::Price),
                     a::Field(3, "creator", &M::Creator));
  }
  ZULN_COPYRIGHT_MSG_JSON()
};

class MsgAccountBind final : public CopyrightMsg {
 public:
  std::string Id;
  std::string Intro;
  AccAddress Creator;

  std::string Type() const override { return "account_bind"; }
  platform::Result<void> ValidateBasic() const override;
  std::vector<AccAddress> GetSigners() const override { return {Creator}; }
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using M = MsgAccountBind;
    return a::Fields("types.MsgAccountBind", a::Field(1, "id", &M::Id), a::Field(2, "intro", &M::Intro),
                     a::Field(3, "creator", &M::Creator));
  }
  ZULN_COPYRIGHT_MSG_JSON()
};

class MsgCopyrightTransfer final : public CopyrightMsg {
 public:
  AccAddress FromAddress;
  AccAddress ToAddress;
  Coins Amount;
  std::string Memo;
  StandardCoin Fee;

  std::string Type() const override { return "copyright_transfer"; }
  platform::Result<void> ValidateBasic() const override;
  std::vector<AccAddress> GetSigners() const override { return {FromAddress}; }
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using M = MsgCopyrightTransfer;
    return a::Fields("types.MsgCopyrightTransfer", a::Field(1, "from_address", &M::FromAddress),
                     a::Field(2, "to_address", &M::ToAddress), a::Field(3, "amount", &M::Amount),
                     a::Field(4, "memo", &M::Memo), a::Field(5, "fee", &M::Fee));
  }
  ZULN_COPYRIGHT_MSG_JSON()
};

class MsgCopyrightComplain final : public CopyrightMsg {
 public:
  std::string DataHash, Author, Productor, LegalNumber, LegalTime, ComplainInfor;
  AccAddress ComplainAccount;
  AccAddress AccuseAccount;
  std::string ComplainId;
  std::string ComplainTime;

  std::string Type() const override { return "copyright_complain"; }
  platform::Result<void> ValidateBasic() const override;
  std::vector<AccAddress> GetSigners() const override { return {ComplainAccount}; }
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using M = MsgCopyrightComplain;
    return a::Fields("types.MsgCopyrightComplain", a::Field(1, "datahash", &M::DataHash),
                     a::Field(2, "author", &M::Author), a::Field(3, "productor", &M::Productor),
                     a::Field(4, "legalNumber", &M::LegalNumber), a::Field(5, "legalTime", &M::LegalTime),
                     a::Field(6, "complainInfor", &M::ComplainInfor),
                     a::Field(7, "complainAccount", &M::ComplainAccount),
                     a::Field(8, "accuseAccount", &M::AccuseAccount), a::Field(9, "complainId", &M::ComplainId),
                     a::Field(10, "complainTime", &M::ComplainTime));
  }
  ZULN_COPYRIGHT_MSG_JSON()
};

class MsgCopyrightComplainResponse final : public CopyrightMsg {
 public:
  std::string ComplainId;
  std::string DataHash;
  AccAddress AccuseAccount;
  std::string AccuseInfor;
  std::string Status;
  std::string RemoteIp;
  std::string ResponseTime;

  std::string Type() const override { return "copyright_complain_response"; }
  platform::Result<void> ValidateBasic() const override;
  std::vector<AccAddress> GetSigners() const override { return {AccuseAccount}; }
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using M = MsgCopyrightComplainResponse;
    return a::Fields("types.MsgCopyrightComplainResponse", a::Field(1, "complainId", &M::ComplainId),
                     a::Field(2, "datahash", &M::DataHash), a::Field(3, "accuseAccount", &M::AccuseAccount),
                     a::Field(4, "accuseInfor", &M::AccuseInfor), a::Field(5, "status", &M::Status),
                     a::Field(6, "remoteIp", &M::RemoteIp), a::Field(7, "responseTime", &M::ResponseTime));
  }
  ZULN_COPYRIGHT_MSG_JSON()
};

class MsgCopyrightComplainVote final : public CopyrightMsg {
 public:
  std::string ComplainId;
  AccAddress VoteAccount;
  std::string VoteStatus;
  Dec VoteShare;

  std::string Type() const override { return "copyright_complain_vote"; }
  platform::Result<void> ValidateBasic() const override;
  std::vector<AccAddress> GetSigners() const override { return {VoteAccount}; }
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using M = MsgCopyrightComplainVote;
    return a::Fields("types.MsgCopyrightComplainVote", a::Field(1, "complain_id", &M::ComplainId),
                     a::Field(2, "vote_account", &M::VoteAccount), a::Field(3, "vote_status", &M::VoteStatus),
                     a::Field(4, "vote_share", &M::VoteShare));
  }
  ZULN_COPYRIGHT_MSG_JSON()
};

class MsgCopyrightComplainResultIp final : public CopyrightMsg {
 public:
  std::string ComplainId;
  std::string DataHash;
  AccAddress ComplainAccount;

  std::string Type() const override { return "copyright_complain_resultIp"; }
  platform::Result<void> ValidateBasic() const override;
  std::vector<AccAddress> GetSigners() const override { return {ComplainAccount}; }
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using M = MsgCopyrightComplainResultIp;
    return a::Fields("types.MsgCopyrightComplainResultIp", a::Field(1, "complainId", &M::ComplainId),
                     a::Field(2, "dataHash", &M::DataHash), a::Field(3, "complainAccount", &M::ComplainAccount));
  }
  ZULN_COPYRIGHT_MSG_JSON()
};

// Registered without fields; its type text is the complaint response's, and no handler takes it.
class MsgCopyrightComplainVoteResult final : public CopyrightMsg {
 public:
  std::string Type() const override { return "copyright_complain_response"; }
  platform::Result<void> ValidateBasic() const override { return {}; }
  std::vector<AccAddress> GetSigners() const override { return {}; }
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.MsgCopyrightComplainVoteResult");
  }
  ZULN_COPYRIGHT_MSG_JSON()
};

class MsgAuthorizeAccount final : public CopyrightMsg {
 public:
  std::string ConsAddr;
  AccAddress Account;
  std::string Sign;
  std::string Message;
  StandardCoin Fee;

  std::string Type() const override { return "account_authorize"; }
  platform::Result<void> ValidateBasic() const override;
  std::vector<AccAddress> GetSigners() const override { return {Account}; }
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using M = MsgAuthorizeAccount;
    return a::Fields("types.MsgAuthorizeAccount", a::Field(1, "cons_addr", &M::ConsAddr),
                     a::Field(2, "account", &M::Account), a::Field(3, "sign", &M::Sign),
                     a::Field(4, "message", &M::Message), a::Field(5, "fee", &M::Fee));
  }
  ZULN_COPYRIGHT_MSG_JSON()
};

// The mortgage message. Its content account has always been written under the JSON key
// "mortgage_amount" as well, so the JSON form carries that key twice; sign bytes keep the later
// member (the account), as a JSON sorter that reads into a map does.
class MsgMortgage final : public CopyrightMsg {
 public:
  std::string DataHash;
  AccAddress MortageAccount;
  AccAddress Creator;
  Coins CopyrightPrice;
  std::string CreateTime;
  std::string DayString;
  Coins MortgageAmount;
  AccAddress DataHashAccount;
  std::string OfferAccountShare;
  StandardCoin Fee;

  std::string Type() const override { return "account_mortgage"; }
  platform::Result<void> ValidateBasic() const override;
  std::vector<AccAddress> GetSigners() const override { return {MortageAccount}; }
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using M = MsgMortgage;
    return a::Fields("types.MsgMortgage", a::Field(1, "data_hash", &M::DataHash),
                     a::Field(2, "mortage_account", &M::MortageAccount), a::Field(3, "creator", &M::Creator),
                     a::Field(4, "copyright_price", &M::CopyrightPrice), a::Field(5, "create_time", &M::CreateTime),
                     a::Field(6, "day_string", &M::DayString), a::Field(7, "mortgage_amount", &M::MortgageAmount),
                     a::Field(8, "mortgage_amount", &M::DataHashAccount),
                     a::Field(9, "offerAccountShare", &M::OfferAccountShare), a::Field(10, "fee", &M::Fee));
  }
  ZULN_COPYRIGHT_MSG_JSON()
};

class MsgUnjail final : public CopyrightMsg {
 public:
  ValAddress ValidatorAddr;

  std::string Type() const override { return "unjail"; }
  platform::Result<void> ValidateBasic() const override;
  std::vector<AccAddress> GetSigners() const override;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.MsgUnjail", a::Field(1, "address", &MsgUnjail::ValidatorAddr));
  }
  ZULN_COPYRIGHT_MSG_JSON()
};

class MsgCopyrightCreateValidator final : public CopyrightMsg {
 public:
  Description Description_;
  CommissionRates Commission;
  Int MinSelfDelegation;
  AccAddress DelegatorAddress;
  ValAddress ValidatorAddress;
  engine::crypto::PubKeyPtr PubKey;
  Coin Value;

  std::string Type() const override { return "copyright_create_validator"; }
  platform::Result<void> ValidateBasic() const override;
  // The delegator, then the validator as an account unless it is the same bytes.
  std::vector<AccAddress> GetSigners() const override;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using M = MsgCopyrightCreateValidator;
    return a::Fields("types.MsgCopyrightCreateValidator", a::Field(1, "description", &M::Description_),
                     a::Field(2, "commission", &M::Commission),
                     a::Field(3, "min_self_delegation", &M::MinSelfDelegation),
                     a::Field(4, "delegator_address", &M::DelegatorAddress),
                     a::Field(5, "validator_address", &M::ValidatorAddress), a::Field(6, "pubkey", &M::PubKey),
                     a::Field(7, "value", &M::Value));
  }
  ZULN_COPYRIGHT_MSG_JSON()
};

class MsgCopyrightDelegate final : public CopyrightMsg {
 public:
  AccAddress DelegatorAddress;
  ValAddress ValidatorAddress;
  Dec Amount;

  std::string Type() const override { return "delegate"; }
  platform::Result<void> ValidateBasic() const override;
  std::vector<AccAddress> GetSigners() const override { return {DelegatorAddress}; }
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using M = MsgCopyrightDelegate;
    return a::Fields("types.MsgCopyrightDelegate", a::Field(1, "delegator_address", &M::DelegatorAddress),
                     a::Field(2, "validator_address", &M::ValidatorAddress), a::Field(3, "amount", &M::Amount));
  }
  ZULN_COPYRIGHT_MSG_JSON()
};

class MsgCopyrightUndelegate final : public CopyrightMsg {
 public:
  AccAddress DelegatorAddress;
  ValAddress ValidatorAddress;
  Dec Shares;

  std::string Type() const override { return "begin_unbonding"; }
  platform::Result<void> ValidateBasic() const override;
  std::vector<AccAddress> GetSigners() const override { return {DelegatorAddress}; }
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using M = MsgCopyrightUndelegate;
    return a::Fields("types.MsgCopyrightUndelegate", a::Field(1, "delegator_address", &M::DelegatorAddress),
                     a::Field(2, "validator_address", &M::ValidatorAddress), a::Field(3, "shares", &M::Shares));
  }
  ZULN_COPYRIGHT_MSG_JSON()
};

class MsgCopyrightWithdrawDelegatorReward final : public CopyrightMsg {
 public:
  AccAddress DelegatorAddress;
  ValAddress ValidatorAddress;

  std::string Type() const override { return "withdraw_delegator_reward"; }
  platform::Result<void> ValidateBasic() const override;
  std::vector<AccAddress> GetSigners() const override { return {DelegatorAddress}; }
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using M = MsgCopyrightWithdrawDelegatorReward;
    return a::Fields("types.MsgCopyrightWithdrawDelegatorReward",
                     a::Field(1, "delegator_address", &M::DelegatorAddress),
                     a::Field(2, "validator_address", &M::ValidatorAddress));
  }
  ZULN_COPYRIGHT_MSG_JSON()
};

class MsgCopyrightWithdrawValidatorCommission final : public CopyrightMsg {
 public:
  ValAddress ValidatorAddress;

  std::string Type() const override { return "withdraw_validator_commission"; }
  platform::Result<void> ValidateBasic() const override;
  std::vector<AccAddress> GetSigners() const override;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using M = MsgCopyrightWithdrawValidatorCommission;
    return a::Fields("types.MsgCopyrightWithdrawValidatorCommission",
                     a::Field(1, "validator_address", &M::ValidatorAddress));
  }
  ZULN_COPYRIGHT_MSG_JSON()
};

class MsgWithdrawCommunityReward final : public CopyrightMsg {
 public:
  AccAddress Owner;

  std::string Type() const override { return "withdraw_community_reward"; }
  platform::Result<void> ValidateBasic() const override;
  std::vector<AccAddress> GetSigners() const override { return {Owner}; }
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.MsgWithdrawCommunityReward", a::Field(1, "owner", &MsgWithdrawCommunityReward::Owner));
  }
  ZULN_COPYRIGHT_MSG_JSON()
};

#undef ZULN_COPYRIGHT_MSG_JSON

}  // namespace chain::node::types
