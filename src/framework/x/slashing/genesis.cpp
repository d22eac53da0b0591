#include "framework/x/slashing/genesis.h"

#include <fmt/format.h>

namespace framework::x::slashing {

namespace ft = framework::types;
namespace st = slashing::types;

std::string MarshalGenesis(const st::GenesisState& gs) { return st::ModuleCdc().MustMarshalJSON(gs); }

platform::Result<st::GenesisState> UnmarshalGenesis(std::string_view json) {
  st::GenesisState gs;
  if (auto r = st::ModuleCdc().UnmarshalJSON(json, gs); !r) {
    return platform::Err(fmt::format("failed to unmarshal {} genesis state: {}", st::ModuleName, r.error().Text()));
  }
  return gs;
}

namespace {

ft::ConsAddress MustConsAddress(const std::string& text) {
  auto addr = ft::ConsAddressFromBech32(text);
  if (!addr) throw platform::ErrorPanic(addr.error());
  // An empty key would be stored under a key that no walk of the store can read back.
  if (addr->Empty()) throw platform::Panic("empty consensus address in the slashing genesis state");
  return *addr;
}

}  // namespace

void InitGenesis(const ft::Context& ctx, const keeper::Keeper& k, const staking::keeper::Keeper& stakingKeeper,
                 const st::GenesisState& gs) {
  stakingKeeper.IterateValidators(ctx, [&](int64_t, const staking::types::ValidatorIPtr& v) {
    k.AddPubkey(ctx, v->GetConsPubKey());
    return false;
  });
  for (const auto& [text, info] : gs.SigningInfos) k.SetValidatorSigningInfo(ctx, MustConsAddress(text), info);
  for (const auto& [text, list] : gs.MissedBlocks) {
    auto addr = MustConsAddress(text);
    if (!list) continue;
    for (const auto& mb : *list) k.SetValidatorMissedBlockBitArray(ctx, addr, mb.Index, mb.Missed);
  }
  k.SetParams(ctx, gs.Params);
}

st::GenesisState ExportGenesis(const ft::Context& ctx, const keeper::Keeper& k) {
  st::GenesisState gs;
  gs.Params = k.GetParams(ctx);
  k.IterateValidatorSigningInfos(ctx, [&](const ft::ConsAddress& addr, const st::ValidatorSigningInfo& info) {
    const std::string text = addr.String();
    gs.SigningInfos[text] = info;
    std::vector<st::MissedBlock> flags;
    k.IterateValidatorMissedBlockBitArray(ctx, addr, [&](int64_t index, bool missed) {
      flags.push_back(st::MissedBlock{index, missed});
      return false;
    });
    gs.MissedBlocks[text] = std::move(flags);
    return false;
  });
  return gs;
}

}  // namespace framework::x::slashing
