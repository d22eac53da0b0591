#include "framework/x/slashing/types/types.h"

#include <mutex>

#include <fmt/format.h>

#include "engine/crypto/cryptoamino/codec.h"
#include "framework/codec/codec.h"
#include "framework/x/module_codec.h"
#include "platform/gotext/duration.h"

namespace framework::x::slashing::types {

namespace ps = params::subspace;
using platform::Bytes;
using platform::ByteView;

// --- parameters

Dec DefaultMinSignedPerWindow() { return Dec::NewDecWithPrec(5, 1); }
Dec DefaultSlashFractionDoubleSign() { return Dec::NewDec(1).Quo(Dec::NewDec(20)); }
Dec DefaultSlashFractionDowntime() { return Dec::NewDec(1).Quo(Dec::NewDec(100)); }

Params NewParams(int64_t signedBlocksWindow, Dec minSignedPerWindow, int64_t downtimeJailDuration,
                 Dec slashFractionDoubleSign, Dec slashFractionDowntime) {
  Params p;
  p.SignedBlocksWindow = signedBlocksWindow;
  p.MinSignedPerWindow = std::move(minSignedPerWindow);
  p.DowntimeJailDuration = downtimeJailDuration;
  p.SlashFractionDoubleSign = std::move(slashFractionDoubleSign);
  p.SlashFractionDowntime = std::move(slashFractionDowntime);
  return p;
}

Params DefaultParams() {
  return NewParams(DefaultSignedBlocksWindow, DefaultMinSignedPerWindow(), DefaultDowntimeJailDuration,
                   DefaultSlashFractionDoubleSign(), DefaultSlashFractionDowntime());
}


platform::Result<void> validateSignedBlocksWindow(const std::any& v) {
  auto p = ps::ValueAs<int64_t>(v);
  if (!p) return std::unexpected(p.error());
  if (**p <= 0) return platform::Err(fmt::format("signed blocks window must be positive: {}", **p));
  return {};
}

platform::Result<void> validateMinSignedPerWindow(const std::any& v) {
  return ps::ValidateFraction(v, "min signed per window cannot be negative", "min signed per window too large");
}

platform::Result<void> validateDowntimeJailDuration(const std::any& v) {
  auto p = ps::ValueAs<int64_t>(v);
  if (!p) return std::unexpected(p.error());
  if (**p <= 0) {
    return platform::Err(
        fmt::format("downtime jail duration must be positive: {}", platform::gotext::FormatDuration(**p)));
  }
  return {};
}

platform::Result<void> validateSlashFractionDoubleSign(const std::any& v) {
  return ps::ValidateFraction(v, "double sign slash fraction cannot be negative", "double sign slash fraction too large");
}

platform::Result<void> validateSlashFractionDowntime(const std::any& v) {
  return ps::ValidateFraction(v, "downtime slash fraction cannot be negative", "downtime slash fraction too large");
}

ps::ParamSetPairs Params::GetParamSetPairs() {
  return {
      ps::NewParamSetPair(KeySignedBlocksWindow, &SignedBlocksWindow, validateSignedBlocksWindow),
      ps::NewParamSetPair(KeyMinSignedPerWindow, &MinSignedPerWindow, validateMinSignedPerWindow),
      ps::NewParamSetPair(KeyDowntimeJailDuration, &DowntimeJailDuration, validateDowntimeJailDuration),
      ps::NewParamSetPair(KeySlashFractionDoubleSign, &SlashFractionDoubleSign, validateSlashFractionDoubleSign),
      ps::NewParamSetPair(KeySlashFractionDowntime, &SlashFractionDowntime, validateSlashFractionDowntime),
  };
}

ps::KeyTable ParamKeyTable() {
  Params p;
  return ps::NewKeyTable(p.GetParamSetPairs());
}

std::string Params::String() const {
  return fmt::format(
      "Slashing Params:\n  SignedBlocksWindow:      {}\n  MinSignedPerWindow:      {}\n"
      "  DowntimeJailDuration:    {}\n  SlashFractionDoubleSign: {}\n  SlashFractionDowntime:   {}",
      SignedBlocksWindow, MinSignedPerWindow.String(), platform::gotext::FormatDuration(DowntimeJailDuration),
      SlashFractionDoubleSign.String(), SlashFractionDowntime.String());
}

// --- records

Time UnixEpoch() { return Time::Unix(0, 0); }

ValidatorSigningInfo NewValidatorSigningInfo(ConsAddress addr, int64_t startHeight, int64_t indexOffset,
                                             Time jailedUntil, bool tombstoned, int64_t missedBlocksCounter) {
  return ValidatorSigningInfo{std::move(addr), startHeight, indexOffset, std::move(jailedUntil), tombstoned,
                              missedBlocksCounter};
}

std::string ValidatorSigningInfo::String() const {
  return fmt::format(
      "Validator Signing Info:\n  Address:               {}\n  Start Height:          {}\n"
      "  Index Offset:          {}\n  Jailed Until:          {}\n  Tombstoned:            {}\n"
      "  Missed Blocks Counter: {}",
      Address.String(), StartHeight, IndexOffset, JailedUntil.String(), Tombstoned ? "true" : "false",
      MissedBlocksCounter);
}

GenesisState DefaultGenesisState() {
  GenesisState gs;
  gs.Params = DefaultParams();
  return gs;
}

platform::Result<void> ValidateGenesis(const GenesisState& gs) {
  const auto& p = gs.Params;
  auto outOfUnit = [](const Dec& d) { return d.IsNil() || d.IsNegative() || d.GT(Dec::OneDec()); };
  if (outOfUnit(p.SlashFractionDowntime)) {
    return platform::Err(fmt::format(
        "slashing fraction downtime should be less than or equal to one and greater than zero, is {}",
        p.SlashFractionDowntime.String()));
  }
  if (outOfUnit(p.SlashFractionDoubleSign)) {
    return platform::Err(fmt::format(
        "slashing fraction double sign should be less than or equal to one and greater than zero, is {}",
        p.SlashFractionDoubleSign.String()));
  }
  if (outOfUnit(p.MinSignedPerWindow)) {
    return platform::Err(
        fmt::format("min signed per window should be less than or equal to one and greater than zero, is {}",
                    p.MinSignedPerWindow.String()));
  }
  if (p.DowntimeJailDuration < int64_t{60} * 1'000'000'000) {
    return platform::Err(fmt::format("downtime unblond duration must be at least 1 minute, is {}",
                                     platform::gotext::FormatDuration(p.DowntimeJailDuration)));
  }
  if (p.SignedBlocksWindow < 10) {
    return platform::Err(fmt::format("signed blocks window must be at least 10, is {}", p.SignedBlocksWindow));
  }
  return {};
}

// --- store layout

Bytes GetValidatorSigningInfoKey(const ConsAddress& v) {
  Bytes out{ValidatorSigningInfoKey};
  auto b = v.Bytes();
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

ConsAddress GetValidatorSigningInfoAddress(ByteView key) {
  if (key.size() != 21) throw platform::Panic("unexpected key length");
  return ConsAddress(Bytes(key.begin() + 1, key.end()));
}

Bytes GetValidatorMissedBlockBitArrayPrefixKey(const ConsAddress& v) {
  Bytes out{ValidatorMissedBlockBitArrayKey};
  auto b = v.Bytes();
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

Bytes GetValidatorMissedBlockBitArrayKey(const ConsAddress& v, int64_t i) {
  Bytes out = GetValidatorMissedBlockBitArrayPrefixKey(v);
  auto u = static_cast<uint64_t>(i);
  for (int k = 0; k < 8; ++k) out.push_back(static_cast<uint8_t>(u >> (8 * k)));
  return out;
}

Bytes GetAddrPubkeyRelationKey(ByteView address) {
  Bytes out{AddrPubkeyRelationKey};
  out.insert(out.end(), address.begin(), address.end());
  return out;
}

// --- the unjail message

MsgUnjail NewMsgUnjail(ValAddress validatorAddr) {
  MsgUnjail m;
  m.ValidatorAddr = std::move(validatorAddr);
  return m;
}

platform::Result<void> MsgUnjail::ValidateBasic() const {
  if (ValidatorAddr.Empty()) return platform::Err(ErrBadValidatorAddr);
  return {};
}

platform::Bytes MsgUnjail::GetSignBytes() const {
  return platform::ToBytes(codec::MustSortJSON(ModuleCdc().MustMarshalJSON(*this)));
}

std::vector<framework::types::AccAddress> MsgUnjail::GetSigners() const {
  auto b = ValidatorAddr.Bytes();
  return {framework::types::AccAddress(Bytes(b.begin(), b.end()))};
}

// --- errors

const platform::Error ErrNoValidatorForAddress(DefaultCodespace, 1,
                                               "address is not associated with any known validator");
const platform::Error ErrBadValidatorAddr(DefaultCodespace, 2, "validator does not exist for that address");
const platform::Error ErrValidatorJailed(DefaultCodespace, 3, "validator still jailed; cannot be unjailed");
const platform::Error ErrValidatorNotJailed(DefaultCodespace, 4, "validator not jailed; cannot be unjailed");
const platform::Error ErrMissingSelfDelegation(DefaultCodespace, 5,
                                               "validator has no self-delegation; cannot be unjailed");
const platform::Error ErrSelfDelegationTooLowToUnjail(
    DefaultCodespace, 6, "validator's self delegation less than minimum; cannot be unjailed");
const platform::Error ErrNoSigningInfoFound(DefaultCodespace, 7, "no validator signing info found");

void RegisterErrors() {
  static std::once_flag once;
  RegisterErrorsOnce(once, {&ErrNoValidatorForAddress, &ErrBadValidatorAddr, &ErrValidatorJailed,
                            &ErrValidatorNotJailed, &ErrMissingSelfDelegation, &ErrSelfDelegationTooLowToUnjail,
                            &ErrNoSigningInfoFound});
}

// --- codec

namespace {
ModuleCodec& Slot() {
  static ModuleCodec cdc("slashing ModuleCdc");
  return cdc;
}
}  // namespace

void RegisterCodec(platform::amino::Codec& cdc) { cdc.RegisterConcrete<MsgUnjail>("framework/MsgUnjail"); }

void InitCodec() {
  Slot().Init(
      [](platform::amino::Codec& cdc) {
        RegisterCodec(cdc);
        engine::crypto::cryptoamino::RegisterAmino(cdc);
      },
      true);
}

const platform::amino::Codec& ModuleCdc() { return Slot().Get(); }

}  // namespace framework::x::slashing::types
