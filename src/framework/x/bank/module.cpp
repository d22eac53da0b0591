#include "framework/x/bank/module.h"

#include <fmt/format.h>

#include "engine/abci/types/types.h"
#include "framework/types/errors/errors.h"
#include "framework/types/events.h"
#include "framework/x/bank/client/rest/rest.h"
#include "framework/x/bank/client/cli/tx.h"

namespace framework::x::bank {

namespace errs = framework::types::errors;
namespace ft = framework::types;

namespace {

platform::Error NotAllowed(const ft::AccAddress& addr) {
  return errs::Wrap(errs::ErrUnauthorized, fmt::format("{} is not allowed to receive transactions", addr.String()));
}

platform::Result<ft::Result> HandleMsgSend(const ft::Context& ctx, const Keeper& k, const types::MsgSend& msg) {
  if (!k.GetSendEnabled(ctx)) return platform::Err(types::ErrSendDisabled);
  if (k.BlacklistedAddr(msg.ToAddress)) return platform::Err(NotAllowed(msg.ToAddress));
  if (auto r = k.SendCoins(ctx, msg.FromAddress, msg.ToAddress, msg.Amount); !r) return std::unexpected(r.error());
  ctx.EventManager()->EmitEvent(ft::NewEvent(ft::EventTypeMessage, {{ft::AttributeKeyModule, types::AttributeValueCategory}}));
  return ft::Result{{}, {}, ctx.EventManager()->events()};
}

platform::Result<ft::Result> HandleMsgMultiSend(const ft::Context& ctx, const Keeper& k, const types::MsgMultiSend& msg) {
  if (!k.GetSendEnabled(ctx)) return platform::Err(types::ErrSendDisabled);
  for (const auto& out : msg.Outputs) {
    if (k.BlacklistedAddr(out.Address)) return platform::Err(NotAllowed(out.Address));
  }
  if (auto r = k.InputOutputCoins(ctx, msg.Inputs, msg.Outputs); !r) return std::unexpected(r.error());
  ctx.EventManager()->EmitEvent(ft::NewEvent(ft::EventTypeMessage, {{ft::AttributeKeyModule, types::AttributeValueCategory}}));
  return ft::Result{{}, {}, ctx.EventManager()->events()};
}

}  // namespace

ft::Handler NewHandler(std::shared_ptr<const Keeper> k) {
  return [k](ft::Context ctx, const ft::MsgPtr& msg) -> platform::Result<ft::Result> {
    ctx = ctx.WithEventManager(std::make_shared<ft::EventManager>());
    if (const auto* send = dynamic_cast<const types::MsgSend*>(msg.get())) return HandleMsgSend(ctx, *k, *send);
    if (const auto* multi = dynamic_cast<const types::MsgMultiSend*>(msg.get())) return HandleMsgMultiSend(ctx, *k, *multi);
    const auto& m = *msg;
    return platform::Err(errs::Wrap(errs::ErrUnknownRequest, fmt::format("unrecognized bank message type: {}", typeid(m).name())));
  };
}

module::RawJSON AppModuleBasic::DefaultGenesis() const {
  return types::ModuleCdc().MustMarshalJSON(types::DefaultGenesisState());
}

platform::Result<void> AppModuleBasic::ValidateGenesis(const module::RawJSON& bz) const {
  auto data = DecodeGenesis<types::GenesisState>(types::ModuleCdc(), bz, types::ModuleName);
  if (!data) return std::unexpected(data.error());
  return types::ValidateGenesis(*data);
}

module::ValidatorUpdates AppModule::InitGenesis(ft::Context ctx, const module::RawJSON& data) {
  types::GenesisState state;
  if (auto r = types::ModuleCdc().UnmarshalJSON(data, state); !r) throw platform::ErrorPanic(r.error());
  keeper_->SetSendEnabled(ctx, state.SendEnabled);
  return {};
}

module::RawJSON AppModule::ExportGenesis(ft::Context ctx) {
  return types::ModuleCdc().MustMarshalJSON(types::NewGenesisState(keeper_->GetSendEnabled(ctx)));
}

void AppModuleBasic::RegisterRESTRoutes(const module::CLIContext& ctx, platform::http::Router& rtr) const {
  client::rest::RegisterRoutes(ctx, rtr);
}

module::Command AppModuleBasic::GetTxCmd(module::Codec& cdc) const { return client::cli::GetTxCmd(cdc); }

}  // namespace framework::x::bank
