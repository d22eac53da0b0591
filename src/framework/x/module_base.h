// A module's full form built on its basic form: the basic operations are answered by a `Basic`
// value, the rest is left to the module.
#pragma once

#include <string_view>

#include <fmt/format.h>

#include "engine/abci/types/types.h"
#include "framework/types/module/module.h"
#include "platform/amino/amino.h"

namespace framework::x {

// A basic form whose client half (REST routes and commands) is not mounted yet: the hooks are in
// place and add nothing.
class ServerModuleBasic : public framework::types::module::AppModuleBasic {
 public:
  void RegisterRESTRoutes(const framework::types::module::CLIContext&, platform::http::Router&) const override {}
  framework::types::module::Command GetTxCmd(framework::types::module::Codec&) const override { return nullptr; }
  framework::types::module::Command GetQueryCmd(framework::types::module::Codec&) const override { return nullptr; }
};

// A module's genesis section decoded with its codec; the error reads "failed to unmarshal
// <module> genesis state: <cause>".
template <class State>
platform::Result<State> DecodeGenesis(const platform::amino::Codec& cdc, const std::string& bz, std::string_view module) {
  State state;
  if (auto r = cdc.UnmarshalJSON(bz, state); !r) {
    return platform::Err(platform::Error::Wrap(r.error(), fmt::format("failed to unmarshal {} genesis state", module)));
  }
  return state;
}

template <class Basic>
class AppModuleWith : public framework::types::module::AppModule {
 public:
  using Codec = framework::types::module::Codec;
  using RawJSON = framework::types::module::RawJSON;
  using Command = framework::types::module::Command;

  std::string Name() const override { return basic_.Name(); }
  void RegisterCodec(Codec& cdc) const override { basic_.RegisterCodec(cdc); }
  RawJSON DefaultGenesis() const override { return basic_.DefaultGenesis(); }
  platform::Result<void> ValidateGenesis(const RawJSON& bz) const override { return basic_.ValidateGenesis(bz); }
  void RegisterRESTRoutes(const framework::types::module::CLIContext& c, platform::http::Router& r) const override {
    basic_.RegisterRESTRoutes(c, r);
  }
  Command GetTxCmd(Codec& c) const override { return basic_.GetTxCmd(c); }
  Command GetQueryCmd(Codec& c) const override { return basic_.GetQueryCmd(c); }
  // No block work unless the module says otherwise.
  void BeginBlock(framework::types::Context, const engine::abci::types::RequestBeginBlock&) override {}
  framework::types::module::ValidatorUpdates EndBlock(framework::types::Context,
                                                      const engine::abci::types::RequestEndBlock&) override {
    return {};
  }

 protected:
  Basic basic_;
};

}  // namespace framework::x
