#include "framework/x/auth/types/codec.h"

#include <memory>
#include <mutex>

#include "engine/crypto/cryptoamino/codec.h"
#include "framework/codec/codec.h"
#include "framework/x/auth/types/account.h"
#include "framework/x/auth/types/stdtx.h"

namespace framework::x::auth::types {

namespace {
std::unique_ptr<platform::amino::Codec>& Slot() {
  static std::unique_ptr<platform::amino::Codec> cdc;
  return cdc;
}
}  // namespace

void RegisterCodec(platform::amino::Codec& cdc) {
  cdc.RegisterInterface<Account>("exported.Account");
  cdc.RegisterConcrete<BaseAccount>("framework/Account");
  cdc.RegisterConcrete<StdTx>("framework/StdTx");
}

void InitCodec() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto cdc = framework::codec::New();
    RegisterCodec(*cdc);
    engine::crypto::cryptoamino::RegisterAmino(*cdc);
    Slot() = std::move(cdc);
  });
}

platform::amino::Codec& ModuleCdc() {
  auto& cdc = Slot();
  if (!cdc) throw platform::Panic("auth ModuleCdc used before InitCodec");
  return *cdc;
}

}  // namespace framework::x::auth::types
