#include "framework/x/genutil/genutil.h"

#include <filesystem>

#include <fmt/format.h>

#include "engine/crypto/cryptoamino/codec.h"
#include "engine/libs/os/os.h"
#include "engine/p2p/key.h"
#include "engine/privval/file_pv.h"
#include "framework/codec/codec.h"
#include "framework/server/upgrade_old_priv_val.h"
#include "framework/types/codec.h"
#include "framework/x/auth/types/codec.h"
#include "framework/x/auth/types/stdtx.h"
#include "framework/x/module_codec.h"
#include "framework/x/staking/types/codec.h"
#include "framework/x/staking/types/msgs.h"
#include "platform/amino/amino.h"

namespace framework::x::genutil {

namespace ft = framework::types;

namespace {
ModuleCodec& Slot() {
  static ModuleCodec cdc("genutil ModuleCdc");
  return cdc;
}

platform::Result<auth::types::StdTx> DecodeTx(const platform::amino::Codec& cdc, const RawTx& raw) {
  auth::types::StdTx tx;
  if (auto r = cdc.UnmarshalJSON(raw.json, tx); !r) return std::unexpected(r.error());
  return tx;
}
}  // namespace

GenesisState DefaultGenesisState() { return GenesisState{std::vector<RawTx>{}}; }

void InitCodec() {
  Slot().Init(
      [](platform::amino::Codec& cdc) {
        staking::types::RegisterCodec(cdc);
        auth::types::RegisterCodec(cdc);
        ft::RegisterCodec(cdc);
        engine::crypto::cryptoamino::RegisterAmino(cdc);
      },
      true);
}

const platform::amino::Codec& ModuleCdc() { return Slot().Get(); }

GenesisState GetGenesisStateFromAppState(const platform::amino::Codec& cdc, const module::GenesisMap& appState) {
  GenesisState state;
  auto it = appState.find(ModuleName);
  if (it == appState.end()) return state;
  if (auto r = cdc.UnmarshalJSON(it->second, state); !r) throw platform::ErrorPanic(r.error());
  return state;
}

platform::Result<void> ValidateGenesis(const GenesisState& state) {
  if (!state.GenTxs) return {};
  for (size_t i = 0; i < state.GenTxs->size(); ++i) {
    auto tx = DecodeTx(ModuleCdc(), (*state.GenTxs)[i]);
    if (!tx) return std::unexpected(tx.error());
    if (tx->Msgs.size() != 1) return platform::Err("must provide genesis StdTx with exactly 1 CreateValidator message");
    if (!dynamic_cast<const staking::types::MsgCreateValidator*>(tx->Msgs[0].get())) {
      return platform::Err(fmt::format("genesis transaction {} does not contain a MsgCreateValidator", i));
    }
  }
  return {};
}

module::ValidatorUpdates DeliverGenTxs(const ft::Context& ctx, const platform::amino::Codec& cdc,
                                       const std::vector<RawTx>& genTxs, const staking::keeper::Keeper& stakingKeeper,
                                       const DeliverTxFn& deliverTx) {
  for (const auto& raw : genTxs) {
    auto tx = DecodeTx(cdc, raw);
    if (!tx) throw platform::ErrorPanic(tx.error());
    auto bz = cdc.MarshalBinaryLengthPrefixed(*tx);
    if (!bz) throw platform::ErrorPanic(bz.error());
    engine::abci::types::RequestDeliverTx req;
    req.Tx = std::move(*bz);
    auto res = deliverTx(req);
    if (res.Code != 0) throw platform::Panic(res.Log);
  }
  return stakingKeeper.ApplyAndReturnValidatorSetUpdates(ctx);
}

module::RawJSON AppModuleBasic::DefaultGenesis() const { return ModuleCdc().MustMarshalJSON(DefaultGenesisState()); }

platform::Result<void> AppModuleBasic::ValidateGenesis(const module::RawJSON& bz) const {
  auto state = DecodeGenesis<GenesisState>(ModuleCdc(), bz, ModuleName);
  if (!state) return std::unexpected(state.error());
  return genutil::ValidateGenesis(*state);
}

module::ValidatorUpdates AppModule::InitGenesis(ft::Context ctx, const module::RawJSON& data) {
  GenesisState state;
  if (auto r = ModuleCdc().UnmarshalJSON(data, state); !r) throw platform::ErrorPanic(r.error());
  if (!state.GenTxs || state.GenTxs->empty()) return {};
  return DeliverGenTxs(ctx, ModuleCdc(), *state.GenTxs, stakingKeeper_, deliverTx_);
}

platform::Result<void> ExportGenesisFile(engine::types::GenesisDoc& doc, const std::string& path) {
  if (auto r = doc.ValidateAndComplete(); !r) return r;
  return doc.SaveAs(path);
}

platform::Result<NodeValidatorFiles> InitializeNodeValidatorFiles(const engine::config::Config& config) {
  auto nodeKey = engine::p2p::LoadOrGenNodeKey(config.NodeKeyFile());
  if (!nodeKey) return std::unexpected(nodeKey.error());
  NodeValidatorFiles out;
  out.nodeID = nodeKey->ID();
  server::UpgradeOldPrivValFile(config);
  for (const auto& file : {config.PrivValidatorKeyFile(), config.PrivValidatorStateFile()}) {
    const std::string dir = std::filesystem::path(file).parent_path().string();
    if (auto r = engine::libs::os::EnsureDir(dir, 0777); !r) return std::unexpected(r.error());
  }
  auto pv = engine::privval::LoadOrGenFilePV(config.PrivValidatorKeyFile(), config.PrivValidatorStateFile());
  out.valPubKey = pv.GetPubKey();
  return out;
}

}  // namespace framework::x::genutil
