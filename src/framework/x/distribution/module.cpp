#include "framework/x/distribution/module.h"

#include "framework/x/distribution/abci.h"
#include "framework/x/distribution/handler.h"
#include "framework/x/distribution/keeper/invariants.h"
#include "framework/x/distribution/keeper/querier.h"
#include "framework/x/distribution/types/msgs.h"
#include "framework/x/distribution/client/cli/cli.h"
#include "framework/x/distribution/client/rest/rest.h"

namespace framework::x::distribution {

namespace ft = framework::types;

void AppModuleBasic::RegisterCodec(module::Codec& cdc) const { dt::RegisterCodec(cdc); }

module::Command AppModuleBasic::GetQueryCmd(module::Codec& cdc) const {
  return client::cli::GetQueryCmd(dt::QuerierRoute, cdc);
}

module::Command AppModuleBasic::GetTxCmd(module::Codec& cdc) const {
  return client::cli::GetTxCmd(dt::StoreKey, cdc);
}

platform::Result<void> AppModuleBasic::ValidateGenesis(const module::RawJSON& bz) const {
  auto gs = UnmarshalGenesis(bz);
  if (!gs) return std::unexpected(gs.error());
  return distribution::ValidateGenesis(*gs);
}

ft::Handler AppModule::NewHandler() { return distribution::NewHandler(keeper_); }
ft::Querier AppModule::NewQuerierHandler() { return keeper::NewQuerier(keeper_); }
void AppModule::RegisterInvariants(module::InvariantRegistry& ir) { keeper::RegisterInvariants(ir, keeper_); }

module::ValidatorUpdates AppModule::InitGenesis(ft::Context ctx, const module::RawJSON& data) {
  auto gs = UnmarshalGenesis(data);
  if (!gs) throw platform::ErrorPanic(gs.error());
  distribution::InitGenesis(ctx, keeper_, *gs);
  return {};
}

module::RawJSON AppModule::ExportGenesis(ft::Context ctx) {
  return MarshalGenesis(distribution::ExportGenesis(ctx, keeper_));
}

void AppModule::BeginBlock(ft::Context ctx, const engine::abci::types::RequestBeginBlock& req) {
  BeginBlocker(ctx, req, keeper_);
}

void AppModuleBasic::RegisterRESTRoutes(const module::CLIContext& ctx, platform::http::Router& rtr) const {
  client::rest::RegisterRoutes(ctx, rtr, dt::QuerierRoute);
}

}  // namespace framework::x::distribution
