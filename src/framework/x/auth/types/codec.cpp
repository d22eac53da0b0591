#include "framework/x/auth/types/codec.h"

#include <memory>
#include <mutex>

#include "engine/crypto/cryptoamino/codec.h"
#include "framework/x/module_codec.h"
#include "framework/x/auth/types/account.h"
#include "framework/x/auth/types/stdtx.h"

namespace framework::x::auth::types {

namespace {
ModuleCodec& Slot() {
  static ModuleCodec cdc("auth ModuleCdc");
  return cdc;
}
}  // namespace

void RegisterCodec(platform::amino::Codec& cdc) {
  cdc.RegisterInterface<Account>("exported.Account");
  cdc.RegisterConcrete<BaseAccount>("framework/Account");
  cdc.RegisterConcrete<StdTx>("framework/StdTx");
}

void InitCodec() {
  // Never sealed: the account kinds of other modules register on it at start.
  Slot().Init(
      [](platform::amino::Codec& cdc) {
        RegisterCodec(cdc);
        engine::crypto::cryptoamino::RegisterAmino(cdc);
      },
      false);
}

platform::amino::Codec& ModuleCdc() { return Slot().Get(); }

}  // namespace framework::x::auth::types
