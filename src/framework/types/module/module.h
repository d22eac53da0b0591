// Modules and the two managers that drive them.
//
// `AppModuleBasic` is a module's application-independent half (name, codec registration, default
// and validated genesis, REST routes, command-line commands); `BasicManager` holds them by name.
// `AppModuleGenesis` adds genesis import and export, `AppModule` block hooks, handlers and routes;
// `Manager` holds the full modules by name with four ordered name lists that fix the order of
// genesis initialisation, genesis export, begin block and end block. A name in a list must be a
// key of `Modules`: the lists are set by the application from its own module names.
//
// Managers hold no lock: the basic manager is filled before other threads use it, and the
// manager's genesis and block operations run under the application's one lock. Failures raised by
// modules or routers pass to the caller unchanged.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/types/context.h"
#include "framework/types/tx_msg.h"

namespace CLI {
class App;
}  // namespace CLI
namespace platform::amino {
class Codec;
}  // namespace platform::amino
namespace platform::http {
class Router;
}  // namespace platform::http
namespace framework::client::context {
class CLIContext;
}  // namespace framework::client::context
namespace engine::abci::types {
struct ValidatorUpdate;
struct RequestBeginBlock;
struct RequestEndBlock;
struct ResponseInitChain;
struct ResponseBeginBlock;
struct ResponseEndBlock;
}  // namespace engine::abci::types

namespace framework::types::module {

using Codec = platform::amino::Codec;
using CLIContext = framework::client::context::CLIContext;
using Command = std::shared_ptr<CLI::App>;
// One JSON value, kept unparsed.
using RawJSON = std::string;
// Module name to the module's genesis state.
using GenesisMap = std::map<std::string, RawJSON>;
using ValidatorUpdates = std::vector<engine::abci::types::ValidatorUpdate>;

// A check of the state: a message and whether the invariant is broken.
using Invariant = std::function<std::pair<std::string, bool>(Context ctx)>;

class InvariantRegistry {
 public:
  virtual ~InvariantRegistry() = default;
  virtual void RegisterRoute(const std::string& moduleName, const std::string& route,
                             Invariant invariant) = 0;
};

class AppModuleBasic {
 public:
  virtual ~AppModuleBasic() = default;
  virtual RawJSON DefaultGenesis() const = 0;
  // The module's query command for a command line, or null.
  virtual Command GetQueryCmd(Codec& cdc) const = 0;
  // The module's transaction command for a command line, or null.
  virtual Command GetTxCmd(Codec& cdc) const = 0;
  virtual std::string Name() const = 0;
  virtual void RegisterCodec(Codec& cdc) const = 0;
  virtual void RegisterRESTRoutes(const CLIContext& ctx, platform::http::Router& rtr) const = 0;
  virtual platform::Result<void> ValidateGenesis(const RawJSON& bz) const = 0;
};

class AppModuleGenesis : public AppModuleBasic {
 public:
  virtual RawJSON ExportGenesis(Context ctx) = 0;
  // The validator set the genesis state defines, or an empty list.
  virtual ValidatorUpdates InitGenesis(Context ctx, const RawJSON& data) = 0;
};

class AppModule : public AppModuleGenesis {
 public:
  virtual void BeginBlock(Context ctx, const engine::abci::types::RequestBeginBlock& req) = 0;
  // Non-empty when the module changes the validator set.
  virtual ValidatorUpdates EndBlock(Context ctx, const engine::abci::types::RequestEndBlock& req) = 0;
  // The handler of the module's messages, or an empty function.
  virtual Handler NewHandler() = 0;
  // The answerer of the module's custom queries, or an empty function.
  virtual Querier NewQuerierHandler() = 0;
  // Empty when the module answers no queries.
  virtual std::string QuerierRoute() const = 0;
  virtual void RegisterInvariants(InvariantRegistry& ir) = 0;
  // Empty when the module handles no messages.
  virtual std::string Route() const = 0;
};

// A module that takes part in genesis only: no routes, no handlers, no invariants, and block
// hooks that do nothing.
class GenesisOnlyAppModule final : public AppModule {
 public:
  explicit GenesisOnlyAppModule(std::shared_ptr<AppModuleGenesis> amg) : amg_(std::move(amg)) {}

  RawJSON DefaultGenesis() const override { return amg_->DefaultGenesis(); }
  Command GetQueryCmd(Codec& cdc) const override { return amg_->GetQueryCmd(cdc); }
  Command GetTxCmd(Codec& cdc) const override { return amg_->GetTxCmd(cdc); }
  std::string Name() const override { return amg_->Name(); }
  void RegisterCodec(Codec& cdc) const override { amg_->RegisterCodec(cdc); }
  void RegisterRESTRoutes(const CLIContext& ctx, platform::http::Router& rtr) const override {
    amg_->RegisterRESTRoutes(ctx, rtr);
  }
  platform::Result<void> ValidateGenesis(const RawJSON& bz) const override {
    return amg_->ValidateGenesis(bz);
  }
  RawJSON ExportGenesis(Context ctx) override { return amg_->ExportGenesis(std::move(ctx)); }
  ValidatorUpdates InitGenesis(Context ctx, const RawJSON& data) override;

  void BeginBlock(Context, const engine::abci::types::RequestBeginBlock&) override {}
  ValidatorUpdates EndBlock(Context ctx, const engine::abci::types::RequestEndBlock& req) override;
  Handler NewHandler() override { return {}; }
  Querier NewQuerierHandler() override { return {}; }
  std::string QuerierRoute() const override { return {}; }
  void RegisterInvariants(InvariantRegistry&) override {}
  std::string Route() const override { return {}; }

 private:
  std::shared_ptr<AppModuleGenesis> amg_;
};

std::shared_ptr<GenesisOnlyAppModule> NewGenesisOnlyAppModule(std::shared_ptr<AppModuleGenesis> amg);

// The basic halves of the modules by name. Operations visit the modules in name order.
class BasicManager : public std::map<std::string, std::shared_ptr<AppModuleBasic>> {
 public:
  void RegisterCodec(Codec& cdc) const;
  GenesisMap DefaultGenesis() const;
  // Each module's check of its entry (an empty value when the map has none); the first error.
  platform::Result<void> ValidateGenesis(const GenesisMap& genesis) const;
  void RegisterRESTRoutes(const CLIContext& ctx, platform::http::Router& rtr) const;
  // Adds each module's command (when it has one) as a child of `rootTxCmd`.
  void AddTxCommands(CLI::App& rootTxCmd, Codec& cdc) const;
  void AddQueryCommands(CLI::App& rootQueryCmd, Codec& cdc) const;
};

// Holds each module under its name; of two with the same name the later one wins.
BasicManager NewBasicManager(const std::vector<std::shared_ptr<AppModuleBasic>>& modules);

class Manager {
 public:
  std::map<std::string, std::shared_ptr<AppModule>> Modules;
  std::vector<std::string> OrderInitGenesis;
  std::vector<std::string> OrderExportGenesis;
  std::vector<std::string> OrderBeginBlockers;
  std::vector<std::string> OrderEndBlockers;

  // Each replaces its list.
  void SetOrderInitGenesis(std::vector<std::string> moduleNames);
  void SetOrderExportGenesis(std::vector<std::string> moduleNames);
  void SetOrderBeginBlockers(std::vector<std::string> moduleNames);
  void SetOrderEndBlockers(std::vector<std::string> moduleNames);

  void RegisterInvariants(InvariantRegistry& ir);
  // Adds each module's message route and query route when it names one.
  void RegisterRoutes(Router& router, QueryRouter& queryRouter);
  // Runs the modules' InitGenesis in order with the caller's context, skipping modules without
  // an entry. A second module that returns validator updates raises
  // "validator InitGenesis updates already set by a previous module".
  engine::abci::types::ResponseInitChain InitGenesis(Context ctx, const GenesisMap& genesisData);
  GenesisMap ExportGenesis(Context ctx);
  // Runs the modules' begin-block hooks with a fresh event manager; answers its events.
  engine::abci::types::ResponseBeginBlock BeginBlock(Context ctx,
                                                     const engine::abci::types::RequestBeginBlock& req);
  // Runs the modules' end-block hooks with a fresh event manager and the same request (and so the
  // same transaction status map); answers the one module's validator updates and the events. A
  // second non-empty update list raises "validator EndBlock updates already set by a previous
  // module".
  engine::abci::types::ResponseEndBlock EndBlock(Context ctx,
                                                 const engine::abci::types::RequestEndBlock& req);
};

// The modules by name, and every order list set to all names in the given order (a repeated
// name included as often as it occurs).
Manager NewManager(const std::vector<std::shared_ptr<AppModule>>& modules);

}  // namespace framework::types::module
