#include "framework/types/module/module.h"

#include <CLI/CLI.hpp>

#include "engine/abci/types/types.h"

namespace framework::types::module {

ValidatorUpdates GenesisOnlyAppModule::InitGenesis(Context ctx, const RawJSON& data) {
  return amg_->InitGenesis(std::move(ctx), data);
}

ValidatorUpdates GenesisOnlyAppModule::EndBlock(Context, const engine::abci::types::RequestEndBlock&) {
  return {};
}

std::shared_ptr<GenesisOnlyAppModule> NewGenesisOnlyAppModule(std::shared_ptr<AppModuleGenesis> amg) {
  return std::make_shared<GenesisOnlyAppModule>(std::move(amg));
}

BasicManager NewBasicManager(const std::vector<std::shared_ptr<AppModuleBasic>>& modules) {
  BasicManager m;
  for (const auto& mod : modules) m[mod->Name()] = mod;
  return m;
}

void BasicManager::RegisterCodec(Codec& cdc) const {
  for (const auto& [name, b] : *this) b->RegisterCodec(cdc);
}

GenesisMap BasicManager::DefaultGenesis() const {
  GenesisMap genesis;
  for (const auto& [name, b] : *this) genesis[name] = b->DefaultGenesis();
  return genesis;
}

platform::Result<void> BasicManager::ValidateGenesis(const GenesisMap& genesis) const {
  static const RawJSON kNone;
  for (const auto& [name, b] : *this) {
    auto it = genesis.find(name);
    if (auto ok = b->ValidateGenesis(it == genesis.end() ? kNone : it->second); !ok) return ok;
  }
  return {};
}

void BasicManager::RegisterRESTRoutes(const CLIContext& ctx, platform::http::Router& rtr) const {
  for (const auto& [name, b] : *this) b->RegisterRESTRoutes(ctx, rtr);
}

void BasicManager::AddTxCommands(CLI::App& rootTxCmd, Codec& cdc) const {
  for (const auto& [name, b] : *this) {
    if (Command cmd = b->GetTxCmd(cdc)) rootTxCmd.add_subcommand(std::move(cmd));
  }
}

void BasicManager::AddQueryCommands(CLI::App& rootQueryCmd, Codec& cdc) const {
  for (const auto& [name, b] : *this) {
    if (Command cmd = b->GetQueryCmd(cdc)) rootQueryCmd.add_subcommand(std::move(cmd));
  }
}

Manager NewManager(const std::vector<std::shared_ptr<AppModule>>& modules) {
  Manager m;
  std::vector<std::string> names;
  names.reserve(modules.size());
  for (const auto& mod : modules) {
    std::string name = mod->Name();
    m.Modules[name] = mod;
    names.push_back(std::move(name));
  }
  m.OrderInitGenesis = names;
  m.OrderExportGenesis = names;
  m.OrderBeginBlockers = names;
  m.OrderEndBlockers = std::move(names);
  return m;
}

void Manager::SetOrderInitGenesis(std::vector<std::string> moduleNames) {
  OrderInitGenesis = std::move(moduleNames);
}
void Manager::SetOrderExportGenesis(std::vector<std::string> moduleNames) {
  OrderExportGenesis = std::move(moduleNames);
}
void Manager::SetOrderBeginBlockers(std::vector<std::string> moduleNames) {
  OrderBeginBlockers = std::move(moduleNames);
}
void Manager::SetOrderEndBlockers(std::vector<std::string> moduleNames) {
  OrderEndBlockers = std::move(moduleNames);
}

void Manager::RegisterInvariants(InvariantRegistry& ir) {
  for (const auto& [name, m] : Modules) m->RegisterInvariants(ir);
}

void Manager::RegisterRoutes(Router& router, QueryRouter& queryRouter) {
  for (const auto& [name, m] : Modules) {
    if (std::string route = m->Route(); !route.empty()) router.AddRoute(route, m->NewHandler());
    if (std::string route = m->QuerierRoute(); !route.empty()) {
      queryRouter.AddRoute(route, m->NewQuerierHandler());
    }
  }
}

engine::abci::types::ResponseInitChain Manager::InitGenesis(Context ctx,
                                                            const GenesisMap& genesisData) {
  ValidatorUpdates validatorUpdates;
  for (const std::string& name : OrderInitGenesis) {
    auto entry = genesisData.find(name);
    if (entry == genesisData.end()) continue;
    ValidatorUpdates updates = Modules.at(name)->InitGenesis(ctx, entry->second);
    if (!updates.empty()) {
      if (!validatorUpdates.empty()) {
        throw platform::Panic("validator InitGenesis updates already set by a previous module");
      }
      validatorUpdates = std::move(updates);
    }
  }
  engine::abci::types::ResponseInitChain res;
  res.Validators = std::move(validatorUpdates);
  return res;
}

GenesisMap Manager::ExportGenesis(Context ctx) {
  GenesisMap genesis;
  for (const std::string& name : OrderExportGenesis) {
    genesis[name] = Modules.at(name)->ExportGenesis(ctx);
  }
  return genesis;
}

engine::abci::types::ResponseBeginBlock Manager::BeginBlock(
    Context ctx, const engine::abci::types::RequestBeginBlock& req) {
  ctx = ctx.WithEventManager(std::make_shared<types::EventManager>());
  for (const std::string& name : OrderBeginBlockers) Modules.at(name)->BeginBlock(ctx, req);
  engine::abci::types::ResponseBeginBlock res;
  res.Events = ctx.EventManager()->ABCIEvents();
  return res;
}

engine::abci::types::ResponseEndBlock Manager::EndBlock(
    Context ctx, const engine::abci::types::RequestEndBlock& req) {
  ctx = ctx.WithEventManager(std::make_shared<types::EventManager>());
  ValidatorUpdates validatorUpdates;
  for (const std::string& name : OrderEndBlockers) {
    ValidatorUpdates updates = Modules.at(name)->EndBlock(ctx, req);
    if (!updates.empty()) {
      if (!validatorUpdates.empty()) {
        throw platform::Panic("validator EndBlock updates already set by a previous module");
      }
      validatorUpdates = std::move(updates);
    }
  }
  engine::abci::types::ResponseEndBlock res;
  res.ValidatorUpdates = std::move(validatorUpdates);
  res.Events = ctx.EventManager()->ABCIEvents();
  return res;
}

}  // namespace framework::types::module
