// The auth module's face in the module manager: codec registrations, the genesis of parameters
// and accounts, and the account query route "acc". It handles no messages and has no block work.
// The ante chain and the signature gas consumer are offered here under the module's name too.
#pragma once

#include <memory>

#include "framework/x/auth/ante/ante.h"
#include "framework/x/auth/keeper/keeper.h"
#include "framework/x/auth/types/codec.h"
#include "framework/x/auth/types/genesis.h"
#include "framework/x/auth/types/keys.h"
#include "framework/x/module_base.h"

namespace framework::x::auth {

namespace module = framework::types::module;
using ante::DefaultSigVerificationGasConsumer;
using ante::NewAnteHandler;
using keeper::AccountKeeper;

// Writes the parameters, then each account (ordered by its number in the file) with the next
// number of the counter.
void InitGenesis(const framework::types::Context& ctx, const AccountKeeper& ak, const types::GenesisState& data);
// The parameters and every stored account in address order (none: an absent list).
types::GenesisState ExportGenesis(const framework::types::Context& ctx, const AccountKeeper& ak);

class AppModuleBasic : public ServerModuleBasic {
 public:
  std::string Name() const override { return types::ModuleName; }
  void RegisterCodec(module::Codec& cdc) const override { types::RegisterCodec(cdc); }
  module::RawJSON DefaultGenesis() const override;
  // "failed to unmarshal auth genesis state: <error>", then the genesis checks.
  platform::Result<void> ValidateGenesis(const module::RawJSON& bz) const override;
  // GET /auth/accounts/{address}.
  void RegisterRESTRoutes(const module::CLIContext& ctx, platform::http::Router& rtr) const override;
  // "auth" with "account"; "auth" with "multisign" and "sign".
  module::Command GetQueryCmd(module::Codec& cdc) const override;
  module::Command GetTxCmd(module::Codec& cdc) const override;
};

class AppModule final : public AppModuleWith<AppModuleBasic> {
 public:
  explicit AppModule(AccountKeeper accountKeeper) : accountKeeper_(std::move(accountKeeper)) {}

  void RegisterInvariants(module::InvariantRegistry&) override {}
  std::string Route() const override { return {}; }
  framework::types::Handler NewHandler() override { return {}; }
  std::string QuerierRoute() const override { return types::QuerierRoute; }
  framework::types::Querier NewQuerierHandler() override { return keeper::NewQuerier(accountKeeper_); }
  // A section that does not decode, or parameters that do not validate, raise.
  module::ValidatorUpdates InitGenesis(framework::types::Context ctx, const module::RawJSON& data) override;
  module::RawJSON ExportGenesis(framework::types::Context ctx) override;

 private:
  AccountKeeper accountKeeper_;
};

}  // namespace framework::x::auth
