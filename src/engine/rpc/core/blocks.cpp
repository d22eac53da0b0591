// Node, block, validator and consensus routes.
#include <fmt/format.h>

#include "engine/consensus/peer_state.h"
#include "engine/rpc/core/routes.h"
#include "engine/state/store.h"
#include "engine/types/peer_state.h"

namespace engine::rpc::core {

namespace {

// This node's validator at height h, if it is one there.
engine::types::ValidatorPtr validatorAtHeight(const Environment& env, int64_t h) {
  if (!env.PubKey || !env.ConsensusState) return nullptr;
  auto address = env.PubKey->Address();
  auto [lastBlockHeight, vals] = env.ConsensusState->GetValidators();
  if (h == lastBlockHeight) {
    for (const auto& v : vals) {
      if (v && v->Address == address) return v;
    }
    return nullptr;
  }
  if (h < lastBlockHeight) {
    auto set = state::LoadValidators(*env.StateDB, h);
    if (!set || !*set) return nullptr;
    return (*set)->GetByAddress(address).second;
  }
  return nullptr;
}

}  // namespace

Result<ctypes::ResultHealth> Health(const Environment&, const CallContext&) { return ctypes::ResultHealth{}; }

Result<ctypes::ResultStatus> Status(const Environment& env, const CallContext&) {
  int64_t latestHeight = 0;
  if (env.ConsensusReactorView && env.ConsensusReactorView->FastSync()) {
    latestHeight = env.BlockStore->Height();
  } else {
    latestHeight = env.ConsensusState->GetLastHeight();
  }
  ctypes::ResultStatus res;
  res.SyncInfo.LatestBlockTime = platform::gotext::Time::Unix(0, 0);
  if (latestHeight != 0) {
    if (auto meta = env.BlockStore->LoadBlockMeta(latestHeight)) {
      res.SyncInfo.LatestBlockHash = meta->BlockID.Hash;
      res.SyncInfo.LatestAppHash = meta->Header.AppHash;
      res.SyncInfo.LatestBlockTime = meta->Header.Time;
    }
  }
  res.SyncInfo.LatestBlockHeight = latestHeight;
  res.SyncInfo.CatchingUp = env.ConsensusReactorView && env.ConsensusReactorView->FastSync();
  int64_t votingPower = 0;
  if (auto v = validatorAtHeight(env, latestHeight)) votingPower = v->VotingPower;
  res.NodeInfo = env.P2PTransport->NodeInfo();
  if (env.PubKey) {
    res.ValidatorInfo.Address = env.PubKey->Address();
    res.ValidatorInfo.PubKey = env.PubKey;
  }
  res.ValidatorInfo.VotingPower = votingPower;
  return res;
}

Result<ctypes::ResultNetInfo> NetInfo(const Environment& env, const CallContext&) {
  ctypes::ResultNetInfo res;
  // Hold the list: a peer leaving meanwhile replaces the set's list, and a temporary would die
  // before the loop ends.
  const auto peers = env.P2PPeers->Peers().List();
  for (const auto& peer : *peers) {
    ctypes::Peer p;
    p.NodeInfo = peer->NodeInfo();
    p.IsOutbound = peer->IsOutbound();
    p.ConnectionStatus = ctypes::ConnectionStatus::From(peer->Status());
    p.RemoteIP = peer->RemoteIP().String();
    res.Peers.push_back(std::move(p));
  }
  res.Listening = env.P2PTransport->IsListening();
  res.Listeners = env.P2PTransport->Listeners();
  res.NPeers = static_cast<int64_t>(res.Peers.size());
  return res;
}

Result<ctypes::ResultGenesis> Genesis(const Environment& env, const CallContext&) {
  return ctypes::ResultGenesis{env.GenDoc};
}

Result<std::pair<int64_t, int64_t>> filterMinMax(int64_t height, int64_t minHeight, int64_t maxHeight,
                                                 int64_t limit) {
  if (minHeight < 0 || maxHeight < 0) return platform::Err("heights must be non-negative");
  if (maxHeight == 0) maxHeight = height;
  maxHeight = std::min(height, maxHeight);
  if (minHeight == 0) minHeight = 1;
  minHeight = std::max(minHeight, maxHeight - limit + 1);
  if (minHeight > maxHeight) {
    return platform::Err(fmt::format("min height {} can't be greater than max height {}", minHeight, maxHeight));
  }
  return std::pair{minHeight, maxHeight};
}

Result<ctypes::ResultBlockchainInfo> BlockchainInfo(const Environment& env, const CallContext&, int64_t minHeight,
                                                    int64_t maxHeight) {
  constexpr int64_t limit = 20;
  auto mm = filterMinMax(env.BlockStore->Height(), minHeight, maxHeight, limit);
  if (!mm) return std::unexpected(mm.error());
  std::tie(minHeight, maxHeight) = *mm;
  env.Logger->Debug("BlockchainInfoHandler", {"maxHeight", maxHeight, "minHeight", minHeight});
  ctypes::ResultBlockchainInfo res;
  for (int64_t h = maxHeight; h >= minHeight; --h) {
    if (auto meta = env.BlockStore->LoadBlockMeta(h)) res.BlockMetas.push_back(*meta);
  }
  res.LastHeight = env.BlockStore->Height();
  return res;
}

Result<ctypes::ResultBlock> Block(const Environment& env, const CallContext&, std::optional<int64_t> height) {
  auto h = getHeight(env.BlockStore->Height(), height);
  if (!h) return std::unexpected(h.error());
  ctypes::ResultBlock res;
  // An empty store has no block at its height 0: the answer is empty.
  if (auto meta = env.BlockStore->LoadBlockMeta(*h)) {
    res.BlockID = meta->BlockID;
    res.Block = env.BlockStore->LoadBlock(*h);
  }
  return res;
}

Result<ctypes::ResultBlock> BlockByHash(const Environment& env, const CallContext&, platform::ByteView hash) {
  ctypes::ResultBlock res;
  // An unknown hash gives an empty answer, never a height read from a missing block.
  auto block = env.BlockStore->LoadBlockByHash(hash);
  if (!block) return res;
  if (auto meta = env.BlockStore->LoadBlockMeta(block->Header.Height)) res.BlockID = meta->BlockID;
  res.Block = block;
  return res;
}

Result<ctypes::ResultCommit> Commit(const Environment& env, const CallContext&, std::optional<int64_t> height) {
  int64_t storeHeight = env.BlockStore->Height();
  auto h = getHeight(storeHeight, height);
  if (!h) return std::unexpected(h.error());
  ctypes::ResultCommit res;
  auto meta = env.BlockStore->LoadBlockMeta(*h);
  if (!meta) return res;
  res.SignedHeader.Header = std::make_shared<engine::types::Header>(meta->Header);
  if (*h == storeHeight) {
    res.SignedHeader.Commit = env.BlockStore->LoadSeenCommit(*h);
    res.CanonicalCommit = false;
  } else {
    res.SignedHeader.Commit = env.BlockStore->LoadBlockCommit(*h);
    res.CanonicalCommit = true;
  }
  return res;
}

Result<ctypes::ResultBlockResults> BlockResults(const Environment& env, const CallContext&,
                                                std::optional<int64_t> height) {
  auto h = getHeight(env.BlockStore->Height(), height);
  if (!h) return std::unexpected(h.error());
  auto results = state::LoadABCIResponses(*env.StateDB, *h);
  if (!results) return std::unexpected(results.error());
  ctypes::ResultBlockResults res;
  res.Height = *h;
  res.TxsResults = results->DeliverTxs;
  if (results->BeginBlock) res.BeginBlockEvents = results->BeginBlock->Events;
  if (results->EndBlock) {
    res.EndBlockEvents = results->EndBlock->Events;
    res.ValidatorUpdates = results->EndBlock->ValidatorUpdates;
    res.ConsensusParamUpdates = results->EndBlock->ConsensusParamUpdates;
  }
  return res;
}

Result<ctypes::ResultValidators> Validators(const Environment& env, const CallContext&,
                                            std::optional<int64_t> height, int64_t page, int64_t perPage) {
  // The validators of the next height are already known.
  int64_t current = env.ConsensusState->GetState().LastBlockHeight + 1;
  auto h = getHeight(current, height);
  if (!h) return std::unexpected(h.error());
  auto set = state::LoadValidators(*env.StateDB, *h);
  if (!set) return std::unexpected(set.error());
  const auto& vals = (*set)->Validators;
  int64_t total = static_cast<int64_t>(vals.size());
  perPage = validatePerPage(perPage);
  auto p = validatePage(page, perPage, total);
  if (!p) return std::unexpected(p.error());
  int64_t skip = validateSkipCount(*p, perPage);
  ctypes::ResultValidators res;
  res.BlockHeight = *h;
  for (int64_t i = skip; i < total && i < skip + perPage; ++i) res.Validators.push_back(vals[i]);
  return res;
}

Result<ctypes::ResultConsensusParams> ConsensusParams(const Environment& env, const CallContext&,
                                                      std::optional<int64_t> height) {
  int64_t current = env.ConsensusState->GetState().LastBlockHeight + 1;
  auto h = getHeight(current, height);
  if (!h) return std::unexpected(h.error());
  auto params = state::LoadConsensusParams(*env.StateDB, *h);
  if (!params) return std::unexpected(params.error());
  return ctypes::ResultConsensusParams{*h, *params};
}

Result<ctypes::ResultDumpConsensusState> DumpConsensusState(const Environment& env, const CallContext&) {
  ctypes::ResultDumpConsensusState res;
  // Hold the list: a peer leaving meanwhile replaces the set's list, and a temporary would die
  // before the loop ends.
  const auto peers = env.P2PPeers->Peers().List();
  for (const auto& peer : *peers) {
    ctypes::PeerStateInfo info;
    if (auto v = peer->Get(engine::types::PeerStateKey)) {
      auto reader = std::any_cast<engine::types::PeerStatePtr>(&*v);
      auto ps = reader ? std::dynamic_pointer_cast<consensus::PeerState>(*reader) : nullptr;
      if (ps) {
        auto json = ps->ToJSON();
        if (!json) return std::unexpected(json.error());
        info.NodeAddress = peer->SocketAddr() ? peer->SocketAddr()->String() : "";
        info.PeerState.text = *json;
      }
    }
    res.Peers.push_back(std::move(info));
  }
  auto rs = env.ConsensusState->GetRoundStateJSON();
  if (!rs) return std::unexpected(rs.error());
  res.RoundState.text = *rs;
  return res;
}

Result<ctypes::ResultConsensusState> ConsensusState(const Environment& env, const CallContext&) {
  auto rs = env.ConsensusState->GetRoundStateSimpleJSON();
  if (!rs) return std::unexpected(rs.error());
  return ctypes::ResultConsensusState{ctypes::RawJSON{*rs}};
}

}  // namespace engine::rpc::core
