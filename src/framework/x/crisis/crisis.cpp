#include "framework/x/crisis/crisis.h"

#include "framework/x/crisis/client/cli/cli.h"

#include <mutex>

#include <fmt/format.h>

#include "engine/crypto/cryptoamino/codec.h"
#include "framework/codec/codec.h"
#include "framework/x/module_base.h"
#include "framework/x/module_codec.h"
#include "framework/codec/json.h"
#include "framework/types/errors/errors.h"

namespace framework::x::crisis {

namespace errs = framework::types::errors;

const platform::Error ErrNoSender("crisis", 1, "sender address is empty");
const platform::Error ErrUnknownInvariant("crisis", 2, "unknown invariant");

void RegisterErrors() {
  static std::once_flag once;
  RegisterErrorsOnce(once, {&ErrNoSender, &ErrUnknownInvariant});
}

namespace {
ModuleCodec& Slot() {
  static ModuleCodec cdc("crisis ModuleCdc");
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
  Slot().Init(
      [](platform::amino::Codec& cdc) {
        RegisterCodec(cdc);
        engine::crypto::cryptoamino::RegisterAmino(cdc);
      },
      true);
}

const platform::amino::Codec& ModuleCdc() { return Slot().Get(); }

framework::types::module::Command AppModuleBasic::GetTxCmd(framework::types::module::Codec& cdc) const {
  return client::cli::GetTxCmd(cdc);
}

framework::types::module::RawJSON AppModuleBasic::DefaultGenesis() const {
  return ModuleCdc().MustMarshalJSON(DefaultGenesisState());
}

platform::Result<void> AppModuleBasic::ValidateGenesis(const framework::types::module::RawJSON& bz) const {
  auto data = DecodeGenesis<GenesisState>(ModuleCdc(), bz, ModuleName);
  if (!data) return std::unexpected(data.error());
  return crisis::ValidateGenesis(*data);
}

}  // namespace framework::x::crisis
