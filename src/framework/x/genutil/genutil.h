// Genesis transactions: the "genutil" section of the genesis document (signed standard
// transactions, each carrying one create-validator message), their checks and their delivery
// through the application's whole transaction path at chain start, and the node files a first
// start creates (node key, validator key and state, genesis file).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/abci/types/types.h"
#include "engine/config/config.h"
#include "engine/crypto/crypto.h"
#include "engine/types/genesis.h"
#include "framework/types/module/module.h"
#include "framework/x/module_base.h"
#include "framework/x/staking/keeper/keeper.h"

namespace framework::x::genutil {

namespace module = framework::types::module;

inline constexpr const char* ModuleName = "genutil";

// One genesis transaction as the document holds it, byte for byte.
struct RawTx {
  std::string json;
  platform::Result<std::string> MarshalJSON() const { return json; }
  platform::Result<void> UnmarshalJSON(std::string_view text) {
    json = std::string(text);
    return {};
  }
};

struct GenesisState {
  std::optional<std::vector<RawTx>> GenTxs;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.GenesisState", a::Field(1, "gentxs", &GenesisState::GenTxs));
  }
};
// {"gentxs":[]}
GenesisState DefaultGenesisState();

// Staking types, auth types, the message and transaction interfaces and the engine's keys, in
// this order, then sealed. Runs once at start, after the codecs it draws on.
void InitCodec();
const platform::amino::Codec& ModuleCdc();

// The "genutil" entry decoded with `cdc` (raising on a decoding failure), or an empty state.
GenesisState GetGenesisStateFromAppState(const platform::amino::Codec& cdc, const module::GenesisMap& appState);
// Every entry decodes as a transaction holding exactly one create-validator message.
platform::Result<void> ValidateGenesis(const GenesisState& state);

using DeliverTxFn = std::function<engine::abci::types::ResponseDeliverTx(const engine::abci::types::RequestDeliverTx&)>;

// Delivers each transaction in order (raising with the delivery's log when one is refused), then
// returns the staking keeper's validator-set updates.
module::ValidatorUpdates DeliverGenTxs(const framework::types::Context& ctx, const platform::amino::Codec& cdc,
                                       const std::vector<RawTx>& genTxs, const staking::keeper::Keeper& stakingKeeper,
                                       const DeliverTxFn& deliverTx);

class AppModuleBasic : public ServerModuleBasic {
 public:
  std::string Name() const override { return ModuleName; }
  void RegisterCodec(module::Codec&) const override {}
  module::RawJSON DefaultGenesis() const override;
  platform::Result<void> ValidateGenesis(const module::RawJSON& bz) const override;
};

// Mounted as a genesis-only module.
class AppModule final : public module::AppModuleGenesis {
 public:
  AppModule(staking::keeper::Keeper stakingKeeper, DeliverTxFn deliverTx)
      : stakingKeeper_(std::move(stakingKeeper)), deliverTx_(std::move(deliverTx)) {}

  std::string Name() const override { return basic_.Name(); }
  void RegisterCodec(module::Codec& cdc) const override { basic_.RegisterCodec(cdc); }
  module::RawJSON DefaultGenesis() const override { return basic_.DefaultGenesis(); }
  platform::Result<void> ValidateGenesis(const module::RawJSON& bz) const override { return basic_.ValidateGenesis(bz); }
  void RegisterRESTRoutes(const module::CLIContext& c, platform::http::Router& r) const override {
    basic_.RegisterRESTRoutes(c, r);
  }
  module::Command GetTxCmd(module::Codec& c) const override { return basic_.GetTxCmd(c); }
  module::Command GetQueryCmd(module::Codec& c) const override { return basic_.GetQueryCmd(c); }
  module::ValidatorUpdates InitGenesis(framework::types::Context ctx, const module::RawJSON& data) override;
  // Nothing is exported for this module.
  module::RawJSON ExportGenesis(framework::types::Context) override { return {}; }

 private:
  genutil::AppModuleBasic basic_;
  staking::keeper::Keeper stakingKeeper_;
  DeliverTxFn deliverTx_;
};

// Completes and checks the document, then writes it (indented JSON, mode 0644).
platform::Result<void> ExportGenesisFile(engine::types::GenesisDoc& doc, const std::string& path);

struct NodeValidatorFiles {
  std::string nodeID;
  engine::crypto::PubKeyPtr valPubKey;
};
// Loads or creates the node key and the validator key and state files of the configuration.
platform::Result<NodeValidatorFiles> InitializeNodeValidatorFiles(const engine::config::Config& config);

}  // namespace framework::x::genutil
