// The distribution module's vocabulary: the records its keeper stores, the byte layout of every
// key of its store, its parameters with their defaults and checks, and its error table.
// Stored values are length-prefixed Amino binary; decimal coin lists travel as the list of
// {denom, amount} records they are on the wire.
#pragma once

#include <any>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "framework/types/address.h"
#include "framework/types/dec.h"
#include "framework/types/dec_amino.h"
#include "framework/types/dec_coin.h"
#include "framework/x/params/subspace/param_set.h"
#include "platform/amino/amino.h"
#include "platform/error.h"

namespace framework::x::distribution::types {

using framework::types::AccAddress;
using framework::types::ConsAddress;
using framework::types::Dec;
using framework::types::DecCoin;
using framework::types::DecCoins;
using framework::types::ValAddress;

inline constexpr const char* ModuleName = "distribution";
inline constexpr const char* StoreKey = "distribution";
inline constexpr const char* RouterKey = "distribution";
inline constexpr const char* QuerierRoute = "distribution";
inline constexpr const char* DefaultCodespace = "distribution";

// The stored form of one decimal coin; `DecCoins` values are kept as lists of these.
struct StoredDecCoin {
  std::string Denom;
  Dec Amount;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.DecCoin", a::Field(1, "denom", &StoredDecCoin::Denom),
                     a::Field(2, "amount", &StoredDecCoin::Amount));
  }
};
std::vector<StoredDecCoin> ToStored(const DecCoins& coins);
// A stored list that decodes to nothing is an absent list, as the chain has always read it.
DecCoins FromStored(const std::vector<StoredDecCoin>& coins);

struct FeePool {
  DecCoins CommunityPool;
};

struct ValidatorHistoricalRewards {
  DecCoins CumulativeRewardRatio;
  uint16_t ReferenceCount = 0;
};

struct ValidatorCurrentRewards {
  DecCoins Rewards;
  uint64_t Period = 0;
};

struct DelegatorStartingInfo {
  uint64_t PreviousPeriod = 0;
  Dec Stake;
  uint64_t Height = 0;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.DelegatorStartingInfo",
                     a::Field(1, "previous_period", &DelegatorStartingInfo::PreviousPeriod),
                     a::Field(2, "stake", &DelegatorStartingInfo::Stake),
                     a::Field(3, "creation_height", &DelegatorStartingInfo::Height));
  }
};

struct ValidatorSlashEvent {
  uint64_t ValidatorPeriod = 0;
  Dec Fraction;
  std::string String() const;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.ValidatorSlashEvent",
                     a::Field(1, "validator_period", &ValidatorSlashEvent::ValidatorPeriod),
                     a::Field(2, "fraction", &ValidatorSlashEvent::Fraction));
  }
};

// Encoders of the stored records; a value that does not decode raises the codec's error.
platform::Bytes EncodeDecCoins(const DecCoins& c);
DecCoins DecodeDecCoins(platform::ByteView bz);
platform::Bytes EncodeFeePool(const FeePool& p);
FeePool DecodeFeePool(platform::ByteView bz);
platform::Bytes EncodeHistorical(const ValidatorHistoricalRewards& h);
ValidatorHistoricalRewards DecodeHistorical(platform::ByteView bz);
platform::Bytes EncodeCurrent(const ValidatorCurrentRewards& c);
ValidatorCurrentRewards DecodeCurrent(platform::ByteView bz);
platform::Bytes EncodeStartingInfo(const DelegatorStartingInfo& s);
DelegatorStartingInfo DecodeStartingInfo(platform::ByteView bz);
platform::Bytes EncodeSlashEvent(const ValidatorSlashEvent& e);
ValidatorSlashEvent DecodeSlashEvent(platform::ByteView bz);
platform::Bytes EncodeConsAddress(const ConsAddress& a);
ConsAddress DecodeConsAddress(platform::ByteView bz);

// --- store keys

inline constexpr uint8_t FeePoolKey = 0x00;
inline constexpr uint8_t ProposerKey = 0x01;
inline constexpr uint8_t ValidatorOutstandingRewardsPrefix = 0x02;
inline constexpr uint8_t DelegatorWithdrawAddrPrefix = 0x03;
inline constexpr uint8_t DelegatorStartingInfoPrefix = 0x04;
inline constexpr uint8_t ValidatorHistoricalRewardsPrefix = 0x05;
inline constexpr uint8_t ValidatorCurrentRewardsPrefix = 0x06;
inline constexpr uint8_t ValidatorAccumulatedCommissionPrefix = 0x07;
inline constexpr uint8_t ValidatorSlashEventPrefix = 0x08;
inline constexpr const char* BindValidatorPubkeyPrefix = "pubkey";

platform::Bytes GetDelegatorWithdrawAddrKey(const AccAddress& del);
AccAddress GetDelegatorWithdrawInfoAddress(platform::ByteView key);
platform::Bytes GetDelegatorStartingInfoKey(const ValAddress& val, const AccAddress& del);
std::pair<ValAddress, AccAddress> GetDelegatorStartingInfoAddresses(platform::ByteView key);
platform::Bytes GetValidatorHistoricalRewardsPrefix(const ValAddress& val);
platform::Bytes GetValidatorHistoricalRewardsKey(const ValAddress& val, uint64_t period);
std::pair<ValAddress, uint64_t> GetValidatorHistoricalRewardsAddressPeriod(platform::ByteView key);
platform::Bytes GetValidatorCurrentRewardsKey(const ValAddress& val);
platform::Bytes GetValidatorAccumulatedCommissionKey(const ValAddress& val);
platform::Bytes GetValidatorOutstandingRewardsKey(const ValAddress& val);
// The one parser of the three single-address kinds (current, commission, outstanding).
ValAddress GetValidatorAddressFromKey(platform::ByteView key);
platform::Bytes GetValidatorSlashEventPrefix(const ValAddress& val);
platform::Bytes GetValidatorSlashEventKeyPrefix(const ValAddress& val, uint64_t height);
platform::Bytes GetValidatorSlashEventKey(const ValAddress& val, uint64_t height, uint64_t period);
std::pair<ValAddress, uint64_t> GetValidatorSlashEventAddressHeight(platform::ByteView key);
platform::Bytes GetBindValidatorPubkeyKey(const std::string& consAddrBech32);

// --- parameters

inline constexpr const char* ParamStoreKeyCommunityTax = "communitytax";
inline constexpr const char* ParamStoreKeyCommunityAccount = "communityaccount";
inline constexpr const char* ParamStoreKeyBaseProposerReward = "baseproposerreward";
inline constexpr const char* ParamStoreKeyBonusProposerReward = "bonusproposerreward";
inline constexpr const char* ParamStoreKeyWithdrawAddrEnabled = "withdrawaddrenabled";

// The community account that a fresh network's parameters name. Genesis files set their own.
std::string DefaultCommunityAccount();

struct Params : params::subspace::ParamSet {
  Dec CommunityTax;
  std::string CommunityAccount;
  Dec BaseProposerReward;
  Dec BonusProposerReward;
  bool WithdrawAddrEnabled = false;

  params::subspace::ParamSetPairs GetParamSetPairs() override;
  platform::Result<void> ValidateBasic() const;
  std::string String() const;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.Params", a::Field(1, "community_tax", &Params::CommunityTax),
                     a::Field(2, "community_account", &Params::CommunityAccount),
                     a::Field(3, "base_proposer_reward", &Params::BaseProposerReward),
                     a::Field(4, "bonus_proposer_reward", &Params::BonusProposerReward),
                     a::Field(5, "withdraw_addr_enabled", &Params::WithdrawAddrEnabled));
  }
};
Params DefaultParams();
params::subspace::KeyTable ParamKeyTable();

platform::Result<void> validateCommunityTax(const std::any& v);
platform::Result<void> validateCommunityAccount(const std::any& v);
platform::Result<void> validateBaseProposerReward(const std::any& v);
platform::Result<void> validateBonusProposerReward(const std::any& v);
platform::Result<void> validateWithdrawAddrEnabled(const std::any& v);

// --- errors (codespace "distribution")

extern const platform::Error ErrEmptyDelegatorAddr;        // 1
extern const platform::Error ErrEmptyWithdrawAddr;         // 2
extern const platform::Error ErrEmptyValidatorAddr;        // 3
extern const platform::Error ErrEmptyDelegationDistInfo;   // 4
extern const platform::Error ErrNoValidatorDistInfo;       // 5
extern const platform::Error ErrNoValidatorCommission;     // 6
extern const platform::Error ErrSetWithdrawAddrDisabled;   // 7
extern const platform::Error ErrBadDistribution;           // 8
extern const platform::Error ErrInvalidProposalAmount;     // 9
extern const platform::Error ErrEmptyProposalRecipient;    // 10
extern const platform::Error ErrNoValidatorExists;         // 11
extern const platform::Error ErrNoDelegationExists;        // 12
extern const platform::Error ErrCommunityAccountError;     // 13
void RegisterErrors();

}  // namespace framework::x::distribution::types
