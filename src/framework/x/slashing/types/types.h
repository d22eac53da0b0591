// The slashing module's vocabulary: its parameters with their defaults and checks, the
// per-validator signing information, missed-block entries, the genesis state, the byte layout of
// its store, the unjail message, the query request records, events and error table.
//
// Stored values are length-prefixed Amino binary; the JSON forms (queries, genesis, sign bytes)
// are Amino JSON of the module codec. The codec and the errors are filled by InitCodec and
// RegisterErrors at start; everything else is constant.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/types/address.h"
#include "framework/types/dec.h"
#include "framework/types/dec_amino.h"
#include "framework/types/tx_msg.h"
#include "framework/x/params/subspace/param_set.h"
#include "platform/amino/amino.h"
#include "platform/amino/json_map.h"
#include "platform/error.h"
#include "platform/gotext/time.h"

namespace framework::x::slashing::types {

using framework::types::ConsAddress;
using framework::types::Dec;
using framework::types::ValAddress;
using Time = platform::gotext::Time;

inline constexpr const char* ModuleName = "slashing";
inline constexpr const char* StoreKey = "slashing";
inline constexpr const char* RouterKey = "slashing";
inline constexpr const char* QuerierRoute = "slashing";
inline constexpr const char* DefaultParamspace = "slashing";
inline constexpr const char* DefaultCodespace = "slashing";

inline constexpr const char* QueryParameters = "parameters";
inline constexpr const char* QuerySigningInfo = "signingInfo";
inline constexpr const char* QuerySigningInfos = "signingInfos";

// --- events

inline constexpr const char* EventTypeSlash = "slash";
inline constexpr const char* EventTypeLiveness = "liveness";
inline constexpr const char* AttributeKeyAddress = "address";
inline constexpr const char* AttributeKeyHeight = "height";
inline constexpr const char* AttributeKeyPower = "power";
inline constexpr const char* AttributeKeyReason = "reason";
inline constexpr const char* AttributeKeyJailed = "jailed";
inline constexpr const char* AttributeKeyMissedBlocks = "missed_blocks";
inline constexpr const char* AttributeValueDoubleSign = "double_sign";
inline constexpr const char* AttributeValueMissingSignature = "missing_signature";
inline constexpr const char* AttributeValueCategory = "slashing";

// --- parameters

inline constexpr int64_t DefaultSignedBlocksWindow = 100;
inline constexpr int64_t DefaultDowntimeJailDuration = int64_t{86'400} * 1'000'000'000;  // one day, in ns
// The jail period the liveness check applies, whatever DowntimeJailDuration holds.
inline constexpr int64_t DowntimeJailSeconds = 86'400;

inline constexpr const char* KeySignedBlocksWindow = "SignedBlocksWindow";
inline constexpr const char* KeyMinSignedPerWindow = "MinSignedPerWindow";
inline constexpr const char* KeyDowntimeJailDuration = "DowntimeJailDuration";
inline constexpr const char* KeySlashFractionDoubleSign = "SlashFractionDoubleSign";
inline constexpr const char* KeySlashFractionDowntime = "SlashFractionDowntime";

// 0.5, 0.05 and 0.01.
Dec DefaultMinSignedPerWindow();
Dec DefaultSlashFractionDoubleSign();
Dec DefaultSlashFractionDowntime();

struct Params : params::subspace::ParamSet {
  int64_t SignedBlocksWindow = 0;
  Dec MinSignedPerWindow;
  int64_t DowntimeJailDuration = 0;  // nanoseconds
  Dec SlashFractionDoubleSign;
  Dec SlashFractionDowntime;

  params::subspace::ParamSetPairs GetParamSetPairs() override;
  // "Slashing Params:" and one indented line per field.
  std::string String() const;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.Params", a::Field(1, "signed_blocks_window", &Params::SignedBlocksWindow),
                     a::Field(2, "min_signed_per_window", &Params::MinSignedPerWindow),
                     a::Field(3, "downtime_jail_duration", &Params::DowntimeJailDuration),
                     a::Field(4, "slash_fraction_double_sign", &Params::SlashFractionDoubleSign),
                     a::Field(5, "slash_fraction_downtime", &Params::SlashFractionDowntime));
  }
};
Params NewParams(int64_t signedBlocksWindow, Dec minSignedPerWindow, int64_t downtimeJailDuration,
                 Dec slashFractionDoubleSign, Dec slashFractionDowntime);
Params DefaultParams();
params::subspace::KeyTable ParamKeyTable();

// The per-key checks (plain errors); a value of another type fails with "invalid parameter type".
platform::Result<void> validateSignedBlocksWindow(const std::any& v);
platform::Result<void> validateMinSignedPerWindow(const std::any& v);
platform::Result<void> validateDowntimeJailDuration(const std::any& v);
platform::Result<void> validateSlashFractionDoubleSign(const std::any& v);
platform::Result<void> validateSlashFractionDowntime(const std::any& v);

// --- records

// 1970-01-01T00:00:00Z, the jail end of a new record.
Time UnixEpoch();

struct ValidatorSigningInfo {
  ConsAddress Address;
  int64_t StartHeight = 0;
  int64_t IndexOffset = 0;
  Time JailedUntil;
  bool Tombstoned = false;
  int64_t MissedBlocksCounter = 0;

  bool operator==(const ValidatorSigningInfo&) const = default;
  // "Validator Signing Info:" and six indented lines.
  std::string String() const;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.ValidatorSigningInfo", a::Field(1, "address", &ValidatorSigningInfo::Address),
                     a::Field(2, "start_height", &ValidatorSigningInfo::StartHeight),
                     a::Field(3, "index_offset", &ValidatorSigningInfo::IndexOffset),
                     a::Field(4, "jailed_until", &ValidatorSigningInfo::JailedUntil),
                     a::Field(5, "tombstoned", &ValidatorSigningInfo::Tombstoned),
                     a::Field(6, "missed_blocks_counter", &ValidatorSigningInfo::MissedBlocksCounter));
  }
};
ValidatorSigningInfo NewValidatorSigningInfo(ConsAddress addr, int64_t startHeight, int64_t indexOffset,
                                             Time jailedUntil, bool tombstoned, int64_t missedBlocksCounter);

struct MissedBlock {
  int64_t Index = 0;
  bool Missed = false;
  bool operator==(const MissedBlock&) const = default;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.MissedBlock", a::Field(1, "index", &MissedBlock::Index),
                     a::Field(2, "missed", &MissedBlock::Missed));
  }
};

// Map keys are bech32 consensus addresses; a validator without flags has an empty (not absent)
// list, written as [].
struct GenesisState {
  types::Params Params;
  std::map<std::string, ValidatorSigningInfo> SigningInfos;
  std::map<std::string, std::optional<std::vector<MissedBlock>>> MissedBlocks;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.GenesisState", a::Field(1, "params", &GenesisState::Params),
                     a::Field(2, "signing_infos", &GenesisState::SigningInfos),
                     a::Field(3, "missed_blocks", &GenesisState::MissedBlocks));
  }
};
GenesisState DefaultGenesisState();
// The parameter bounds of a genesis file, stricter than the per-key checks; the first failure.
platform::Result<void> ValidateGenesis(const GenesisState& gs);

// --- store layout

inline constexpr uint8_t ValidatorSigningInfoKey = 0x01;
inline constexpr uint8_t ValidatorMissedBlockBitArrayKey = 0x02;
inline constexpr uint8_t AddrPubkeyRelationKey = 0x03;

platform::Bytes GetValidatorSigningInfoKey(const ConsAddress& v);
// Raises "unexpected key length" unless the key is the prefix byte and 20 address bytes.
ConsAddress GetValidatorSigningInfoAddress(platform::ByteView key);
platform::Bytes GetValidatorMissedBlockBitArrayPrefixKey(const ConsAddress& v);
// The prefix, the address, then the window position as 8 little-endian bytes.
platform::Bytes GetValidatorMissedBlockBitArrayKey(const ConsAddress& v, int64_t i);
platform::Bytes GetAddrPubkeyRelationKey(platform::ByteView address);

// --- the unjail message

class MsgUnjail final : public framework::types::Msg {
 public:
  ValAddress ValidatorAddr;

  std::string Route() const override { return RouterKey; }
  std::string Type() const override { return "unjail"; }
  // ErrBadValidatorAddr for an empty address; the length is not checked here.
  platform::Result<void> ValidateBasic() const override;
  platform::Bytes GetSignBytes() const override;
  std::vector<framework::types::AccAddress> GetSigners() const override;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.MsgUnjail", a::Field(1, "address", &MsgUnjail::ValidatorAddr));
  }
};
MsgUnjail NewMsgUnjail(ValAddress validatorAddr);

// --- query requests

struct QuerySigningInfoParams {
  framework::types::ConsAddress ConsAddress;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.QuerySigningInfoParams", a::Field(1, "ConsAddress", &QuerySigningInfoParams::ConsAddress));
  }
};

struct QuerySigningInfosParams {
  int64_t Page = 0;
  int64_t Limit = 0;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.QuerySigningInfosParams", a::Field(1, "Page", &QuerySigningInfosParams::Page),
                     a::Field(2, "Limit", &QuerySigningInfosParams::Limit));
  }
};

// --- errors (codespace "slashing")

extern const platform::Error ErrNoValidatorForAddress;         // 1
extern const platform::Error ErrBadValidatorAddr;              // 2
extern const platform::Error ErrValidatorJailed;               // 3
extern const platform::Error ErrValidatorNotJailed;            // 4
extern const platform::Error ErrMissingSelfDelegation;         // 5
extern const platform::Error ErrSelfDelegationTooLowToUnjail;  // 6
extern const platform::Error ErrNoSigningInfoFound;            // 7
// Enters the seven errors in the registry; later calls do nothing.
void RegisterErrors();

// --- codec

// Registers MsgUnjail as "framework/MsgUnjail".
void RegisterCodec(platform::amino::Codec& cdc);
// Builds and seals the module codec (the message and the key types); later calls do nothing.
void InitCodec();
// Raises "slashing ModuleCdc used before InitCodec" before InitCodec.
const platform::amino::Codec& ModuleCdc();

}  // namespace framework::x::slashing::types
