#include "framework/x/crisis/crisis.h"

#include <mutex>

#include <fmt/format.h>

#include "engine/crypto/cryptoamino/codec.h"
#include "framework/codec/codec.h"
#include "framework/codec/json.h"
#include "framework/types/errors/errors.h"

namespace framework::x::crisis {

namespace errs = framework::types::errors;

const platform::Error ErrNoSender("crisis", 1, "sender address is empty");
const platform::Error ErrUnknownInvariant("crisis", 2, "unknown invariant");

void RegisterErrors() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const auto* e : {&ErrNoSender, &ErrUnknownInvariant}) errs::Register(e->Codespace(), e->Code(), e->Message());
  });
}

namespace {
std::unique_ptr<platform::amino::Codec>& Slot() {
  static std::unique_ptr<platform::amino::Codec> cdc;
  return cdc;
}
}  // namespace

MsgVerifyInvariant NewMsgVerifyInvariant(framework::types::AccAddress sender, std::string module, std::string route) {
  MsgVerifyInvariant m;
  m.Sender = std::move(sender);
  m.InvariantModuleName = std::move(module);
  m.InvariantRoute = std::move(route);
  return m;
}

platform::Bytes MsgVerifyInvariant::GetSignBytes() const {
  return platform::ToBytes(codec::MustSortJSON(ModuleCdc().MustMarshalJSON(*this)));
}

platform::Result<void> MsgVerifyInvariant::ValidateBasic() const {
  if (Sender.Empty()) return platform::Err(ErrNoSender);
  return {};
}

GenesisState DefaultGenesisState() { return GenesisState{framework::types::NewInt64Coin("kqz", 1000)}; }

platform::Result<void> ValidateGenesis(const GenesisState& data) {
  if (!data.ConstantFee.IsPositive()) {
    return platform::Err(fmt::format("constant fee must be positive: {}", data.ConstantFee.String()));
  }
  return {};
}

void RegisterCodec(platform::amino::Codec& cdc) {
  cdc.RegisterConcrete<MsgVerifyInvariant>("framework/MsgVerifyInvariant");
}

void InitCodec() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto cdc = codec::New();
    RegisterCodec(*cdc);
    engine::crypto::cryptoamino::RegisterAmino(*cdc);
    cdc->Seal();
    Slot() = std::move(cdc);
  });
}

const platform::amino::Codec& ModuleCdc() {
  auto& cdc = Slot();
  if (!cdc) throw platform::Panic("crisis ModuleCdc used before InitCodec");
  return *cdc;
}

framework::types::module::RawJSON AppModuleBasic::DefaultGenesis() const {
  return ModuleCdc().MustMarshalJSON(DefaultGenesisState());
}

platform::Result<void> AppModuleBasic::ValidateGenesis(const framework::types::module::RawJSON& bz) const {
  GenesisState data;
  if (auto r = ModuleCdc().UnmarshalJSON(bz, data); !r) {
    return platform::Err(platform::Error::Wrap(r.error(), fmt::format("failed to unmarshal {} genesis state", ModuleName)));
  }
  return crisis::ValidateGenesis(data);
}

}  // namespace framework::x::crisis
