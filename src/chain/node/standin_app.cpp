#include "chain/node/standin_app.h"

#include <nlohmann/json.hpp>

#include "engine/types/protobuf.h"
#include "framework/x/auth/types/stdtx.h"
#include "framework/x/genutil/genutil.h"
#include "framework/x/staking/types/msgs.h"

namespace chain::node {

engine::abci::types::ResponseInitChain StandInApp::InitChain(const engine::abci::types::RequestInitChain& req) {
  engine::abci::types::ResponseInitChain res;
  if (!req.Validators.empty()) return res;
  auto state = nlohmann::json::parse(req.AppStateBytes.begin(), req.AppStateBytes.end(), nullptr, false);
  if (state.is_discarded() || !state.contains("genutil")) return res;
  const auto& gentxs = state["genutil"]["gentxs"];
  if (!gentxs.is_array()) return res;
  for (const auto& raw : gentxs) {
    framework::x::auth::types::StdTx tx;
    if (auto r = framework::x::genutil::ModuleCdc().UnmarshalJSON(raw.dump(), tx); !r) {
      throw platform::ErrorPanic(r.error());
    }
    for (const auto& m : tx.Msgs) {
      auto cv = std::dynamic_pointer_cast<const framework::x::staking::types::MsgCreateValidator>(m);
      if (!cv) continue;
      engine::abci::types::ValidatorUpdate vu;
      vu.PubKey = engine::types::tm2pb::PubKey(*cv->PubKey);
      auto power = cv->Value.Amount.Quo(framework::types::Int::NewInt(1000000));
      vu.Power = power.Int64();
      res.Validators.push_back(std::move(vu));
    }
  }
  return res;
}

engine::abci::types::ResponseInfo StandInApp::Info(const engine::abci::types::RequestInfo& req) {
  auto res = KVStoreApplication::Info(req);
  res.LastBlockAppHash.clear();
  return res;
}

engine::abci::types::ResponseCommit StandInApp::Commit() {
  auto res = KVStoreApplication::Commit();
  res.Data.clear();
  return res;
}

platform::Result<std::shared_ptr<engine::abci::types::Application>> NewStandInApp(
    engine::libs::log::LoggerPtr, std::shared_ptr<platform::kv::DB>) {
  framework::x::genutil::InitCodec();
  return std::make_shared<StandInApp>();
}

}  // namespace chain::node
