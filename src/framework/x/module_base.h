// A module's full form built on its basic form: the basic operations are answered by a `Basic`
// value, the rest is left to the module.
#pragma once

#include "framework/types/module/module.h"

namespace framework::x {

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

 protected:
  Basic basic_;
};

}  // namespace framework::x
