#include "chain/node/module.h"

#include "chain/node/client/cli/cli.h"
#include "chain/node/client/rest/rest.h"
#include "chain/node/handler.h"
#include "chain/node/keeper/querier.h"
#include "chain/node/types/codec.h"
#include "engine/abci/types/types.h"

namespace chain::node {

namespace {
std::string EmptyGenesis() {
  GenesisState state;
  state.AccountRecords.emplace();
  auto bz = types::ModuleCdc().MarshalJSON(state);
  if (!bz) throw platform::ErrorPanic(bz.error());
  return *bz;
}
}  // namespace

void AppModuleBasic::RegisterCodec(module::Codec& cdc) const { types::RegisterCodec(cdc); }

void AppModuleBasic::RegisterRESTRoutes(const module::CLIContext& ctx, platform::http::Router& rtr) const {
  client::rest::RegisterRoutes(ctx, rtr, "copyright");
}

module::Command AppModuleBasic::GetQueryCmd(module::Codec& cdc) const {
  return client::cli::GetQueryCmd("copyright", cdc);
}
module::Command AppModuleBasic::GetTxCmd(module::Codec& cdc) const { return client::cli::GetTxCmd("copyright", cdc); }

module::RawJSON AppModuleBasic::DefaultGenesis() const { return EmptyGenesis(); }

platform::Result<void> AppModuleBasic::ValidateGenesis(const module::RawJSON& bz) const {
  GenesisState state;
  if (auto r = types::ModuleCdc().UnmarshalJSON(bz, state); !r) return r;
  // The initialisation would raise on it; a genesis that cannot start a chain is refused first.
  if (state.ComplainPeriod < 0) {
    return platform::Err("copyright genesis: complain_period must not be negative: " +
                         std::to_string(state.ComplainPeriod));
  }
  return {};
}

framework::types::Handler AppModule::NewHandler() { return node::NewHandler(*keeper_); }

framework::types::Querier AppModule::NewQuerierHandler() { return keeper::NewQuerier(keeper_); }

module::ValidatorUpdates AppModule::InitGenesis(framework::types::Context ctx, const module::RawJSON& data) {
  GenesisState state;
  if (auto r = types::ModuleCdc().UnmarshalJSON(data, state); !r) throw platform::ErrorPanic(r.error());
  if (state.ComplainPeriod < 0) throw platform::Panic("copyright genesis: complain_period must not be negative");
  if (state.ComplainPeriod > 0) keeper_->SetComplainPeriod(ctx, state.ComplainPeriod);
  return {};
}

module::RawJSON AppModule::ExportGenesis(framework::types::Context ctx) {
  // The records stay out of the export; a complaint period the network set goes with it.
  const int64_t period = keeper_->GetComplainPeriod(ctx);
  if (period == keeper::VoteResultTimePerioad * 3600) return EmptyGenesis();
  GenesisState state;
  state.AccountRecords.emplace();
  state.ComplainPeriod = period;
  auto bz = types::ModuleCdc().MarshalJSON(state);
  if (!bz) throw platform::ErrorPanic(bz.error());
  return *bz;
}

}  // namespace chain::node
