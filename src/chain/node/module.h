// The copyright module as the module manager drives it. The basic half registers the module's
// messages, gives and checks its genesis; the full module adds the message route and handler
// and the querier, all named "copyright". The only genesis state the module keeps is the
// network's complaint period (a genesis that lists account records is accepted and the records
// are dropped) and its own block hooks do nothing: the application's begin and end block do the
// module's periodic work.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chain/node/keeper/keeper.h"
#include "chain/node/types/records.h"
#include "framework/types/module/module.h"
#include "framework/x/bank/internal/keeper/keeper.h"
#include "framework/x/module_base.h"

namespace chain::node {

namespace module = framework::types::module;

// The module's genesis: a list of copyright accounts, "account_records", and the network's
// complaint period in seconds, "complain_period" (absent or 0: 24 hours; a local network made
// for tests may set a short one).
struct GenesisState {
  std::optional<std::vector<types::Account>> AccountRecords;
  int64_t ComplainPeriod = 0;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.GenesisState", a::Field(1, "account_records", &GenesisState::AccountRecords),
                     a::Field(2, "complain_period", &GenesisState::ComplainPeriod).OmitEmpty());
  }
};

class AppModuleBasic : public framework::x::ServerModuleBasic {
 public:
  std::string Name() const override { return types::ModuleName; }
  void RegisterCodec(module::Codec& cdc) const override;
  // Exactly {"account_records":[]}.
  module::RawJSON DefaultGenesis() const override;
  // The decoding error of the text, nothing else.
  platform::Result<void> ValidateGenesis(const module::RawJSON& bz) const override;
  // The copyright REST routes with the store name "copyright".
  void RegisterRESTRoutes(const module::CLIContext& ctx, platform::http::Router& rtr) const override;
  // The module's command groups with the store key "copyright" (no command tree of the program
  // adds them).
  module::Command GetQueryCmd(module::Codec& cdc) const override;
  module::Command GetTxCmd(module::Codec& cdc) const override;
};

class AppModule final : public framework::x::AppModuleWith<AppModuleBasic> {
 public:
  AppModule(std::shared_ptr<const keeper::Keeper> k, std::shared_ptr<const framework::x::bank::keeper::Keeper> bank)
      : keeper_(std::move(k)), bankKeeper_(std::move(bank)) {}

  std::string Route() const override { return types::RouterKey; }
  framework::types::Handler NewHandler() override;
  std::string QuerierRoute() const override { return types::QuerierRoute; }
  framework::types::Querier NewQuerierHandler() override;
  void RegisterInvariants(module::InvariantRegistry&) override {}
  // Decodes the section (raising on a decoding failure, or on a negative complaint period) and
  // stores only the complaint period, when one is set.
  module::ValidatorUpdates InitGenesis(framework::types::Context ctx, const module::RawJSON& data) override;
  // {"account_records":[]} beside the complaint period when the network set one.
  module::RawJSON ExportGenesis(framework::types::Context ctx) override;

 private:
  std::shared_ptr<const keeper::Keeper> keeper_;
  std::shared_ptr<const framework::x::bank::keeper::Keeper> bankKeeper_;
};

}  // namespace chain::node
