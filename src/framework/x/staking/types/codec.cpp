#include "framework/x/staking/types/codec.h"

#include "engine/crypto/cryptoamino/codec.h"
#include "framework/x/module_codec.h"
#include "framework/x/staking/types/msgs.h"
#include "platform/amino/amino.h"

namespace framework::x::staking::types {

namespace {
ModuleCodec& Slot() {
  static ModuleCodec cdc("staking ModuleCdc");
  return cdc;
}
}  // namespace

void RegisterCodec(platform::amino::Codec& cdc) {
  cdc.RegisterConcrete<MsgCreateValidator>("framework/MsgCreateValidator");
  cdc.RegisterConcrete<MsgEditValidator>("framework/MsgEditValidator");
  cdc.RegisterConcrete<MsgDelegate>("framework/MsgDelegate");
  cdc.RegisterConcrete<MsgUndelegate>("framework/MsgUndelegate");
  cdc.RegisterConcrete<MsgBeginRedelegate>("framework/MsgBeginRedelegate");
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

}  // namespace framework::x::staking::types
