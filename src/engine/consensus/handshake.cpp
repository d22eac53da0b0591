#include "engine/consensus/handshake.h"

#include <fmt/format.h>

#include "engine/abci/client/local_client.h"
#include "engine/mempool/mock/mempool.h"
#include "engine/state/store.h"
#include "engine/types/protobuf.h"

namespace engine::consensus {

using platform::Err;
using platform::Error;
using platform::Result;

namespace {
std::string Hex(platform::ByteView b) { return fmt::format("{:02X}", fmt::join(b, "")); }

class MockProxyApp final : public abci::types::BaseApplication {
 public:
  MockProxyApp(platform::Bytes appHash, state::ABCIResponses r) : appHash_(std::move(appHash)), responses_(std::move(r)) {}
  abci::types::ResponseDeliverTx DeliverTx(const abci::types::RequestDeliverTx&) override {
    // The stored results describe exactly the block's transactions; one more means the stored
    // data does not belong to this block.
    if (txCount_ >= responses_.DeliverTxs.size()) {
      throw platform::Panic(fmt::format("stored results hold {} transaction results, the block has more",
                                        responses_.DeliverTxs.size()));
    }
    return responses_.DeliverTxs[txCount_++];
  }
  abci::types::ResponseEndBlock EndBlock(const abci::types::RequestEndBlock&) override {
    txCount_ = 0;
    return responses_.EndBlock ? *responses_.EndBlock : abci::types::ResponseEndBlock{};
  }
  abci::types::ResponseCommit Commit() override {
    abci::types::ResponseCommit c;
    c.Data = appHash_;
    return c;
  }

 private:
  platform::Bytes appHash_;
  state::ABCIResponses responses_;
  size_t txCount_ = 0;
};
}  // namespace

std::shared_ptr<proxy::AppConnConsensus> NewMockProxyApp(platform::Bytes appHash, state::ABCIResponses responses) {
  auto app = std::make_shared<MockProxyApp>(std::move(appHash), std::move(responses));
  auto client = std::make_shared<abci::client::LocalClient>(nullptr, app);
  if (auto r = client->Start(); !r) throw platform::Panic(r.error().Text());
  return std::make_shared<proxy::AppConnConsensus>(client);
}

Handshaker::Handshaker(std::shared_ptr<platform::kv::DB> stateDB, state::State initialState,
                       std::shared_ptr<state::BlockStore> store, engine::types::GenesisDoc genDoc)
    : stateDB_(std::move(stateDB)),
      initialState_(std::move(initialState)),
      store_(std::move(store)),
      eventBus_(std::make_shared<engine::types::NopEventBus>()),
      genDoc_(std::move(genDoc)),
      logger_(libs::log::NewNopLogger()) {}

Result<void> Handshaker::Handshake(proxy::AppConnQuery& query, std::shared_ptr<proxy::AppConnConsensus> consensus) {
  abci::types::RequestInfo req;
  req.Version = "0.33.0";
  req.BlockVersion = 10;
  req.P2PVersion = 7;
  auto res = query.InfoSync(req);
  if (!res) return Err(fmt::format("error calling Info: {}", res.error().Text()));
  int64_t blockHeight = res->LastBlockHeight;
  if (blockHeight < 0) return Err(fmt::format("got a negative last block height ({}) from the app", blockHeight));
  platform::Bytes appHash = res->LastBlockAppHash;
  logger_->Info("ABCI Handshake App Info", {"height", blockHeight, "hash", Hex(appHash), "software-version",
                                            res->Version, "protocol-version", res->AppVersion});
  if (initialState_.Version.Consensus.App != res->AppVersion) {
    initialState_.Version.Consensus.App = res->AppVersion;
    state::SaveState(*stateDB_, initialState_);
  }
  auto replayed = ReplayBlocks(initialState_.Copy(), appHash, blockHeight, std::move(consensus));
  if (!replayed) return Err(fmt::format("error on replay: {}", replayed.error().Text()));
  logger_->Info("Completed ABCI Handshake - Zidudodaro and App are synced",
                {"appHeight", blockHeight, "appHash", Hex(appHash)});
  return {};
}

Result<platform::Bytes> Handshaker::ReplayBlocks(state::State st, platform::Bytes appHash, int64_t appBlockHeight,
                                                 std::shared_ptr<proxy::AppConnConsensus> consensus) {
  int64_t storeBlockHeight = store_->Height();
  int64_t stateBlockHeight = st.LastBlockHeight;
  logger_->Info("ABCI Replay Blocks",
                {"appHeight", appBlockHeight, "storeHeight", storeBlockHeight, "stateHeight", stateBlockHeight});

  if (appBlockHeight == 0) {
    std::vector<engine::types::ValidatorPtr> vals;
    for (const auto& g : genDoc_.Validators) vals.push_back(engine::types::Validator::New(g.PubKey, g.Power));
    auto valSet = engine::types::ValidatorSet::New(vals);
    abci::types::RequestInitChain req;
    req.Time = platform::proto::Time::Unix(genDoc_.GenesisTime.UnixSeconds(), genDoc_.GenesisTime.Nanosecond());
    req.ChainId = genDoc_.ChainID;
    if (genDoc_.ConsensusParams) req.ConsensusParams = engine::types::tm2pb::ConsensusParams(*genDoc_.ConsensusParams);
    req.Validators = engine::types::tm2pb::ValidatorUpdates(*valSet);
    req.AppStateBytes = platform::ToBytes(genDoc_.AppState.text);
    auto res = consensus->InitChainSync(req);
    if (!res) return std::unexpected(res.error());
    if (stateBlockHeight == 0) {
      if (!res->Validators.empty()) {
        auto v = engine::types::pb2tm::ValidatorUpdates(res->Validators);
        if (!v) return std::unexpected(v.error());
        st.Validators = engine::types::ValidatorSet::New(*v);
        st.NextValidators = engine::types::ValidatorSet::New(*v);
      } else if (genDoc_.Validators.empty()) {
        return Err("validator set is nil in genesis and still empty after InitChain");
      }
      if (res->ConsensusParams) st.ConsensusParams = st.ConsensusParams.Update(&*res->ConsensusParams);
      state::SaveState(*stateDB_, st);
    }
  }

  auto checkState = [&](const platform::Bytes& h) {
    if (h != platform::Bytes(st.AppHash)) {
      throw platform::Panic(fmt::format(
          "state.AppHash does not match AppHash after replay. Got\n{}, expected {}.\n\nState: {}\n\nDid you reset "
          "Zidudodaro without resetting your application's data?",
          Hex(h), Hex(st.AppHash), st.LastBlockHeight));
    }
  };

  if (storeBlockHeight == 0) {
    checkState(appHash);
    return appHash;
  }
  if (storeBlockHeight < appBlockHeight) {
    return Err(fmt::format("App block height ({}) is higher than core ({})", appBlockHeight, storeBlockHeight));
  }
  if (storeBlockHeight < stateBlockHeight) {
    throw platform::Panic(
        fmt::format("StateBlockHeight ({}) > StoreBlockHeight ({})", stateBlockHeight, storeBlockHeight));
  }
  if (storeBlockHeight > stateBlockHeight + 1) {
    throw platform::Panic(
        fmt::format("StoreBlockHeight ({}) > StateBlockHeight + 1 ({})", storeBlockHeight, stateBlockHeight + 1));
  }
  if (storeBlockHeight == stateBlockHeight) {
    if (appBlockHeight < storeBlockHeight) return replayBlocks(st, consensus, appBlockHeight, storeBlockHeight, false);
    checkState(appHash);
    return appHash;
  }
  // storeBlockHeight == stateBlockHeight + 1
  if (appBlockHeight < stateBlockHeight) return replayBlocks(st, consensus, appBlockHeight, storeBlockHeight, true);
  if (appBlockHeight == stateBlockHeight) {
    logger_->Info("Replay last block using real app");
    auto next = replayBlock(st, storeBlockHeight, consensus);
    if (!next) return std::unexpected(next.error());
    return platform::Bytes(next->AppHash);
  }
  if (appBlockHeight == storeBlockHeight) {
    auto responses = state::LoadABCIResponses(*stateDB_, storeBlockHeight);
    if (!responses) return std::unexpected(responses.error());
    auto mock = NewMockProxyApp(appHash, std::move(*responses));
    logger_->Info("Replay last block using mock app");
    auto next = replayBlock(st, storeBlockHeight, mock);
    if (!next) return std::unexpected(next.error());
    return platform::Bytes(next->AppHash);
  }
  throw platform::Panic(fmt::format("uncovered case! appHeight: {}, storeHeight: {}, stateHeight: {}", appBlockHeight,
                                    storeBlockHeight, stateBlockHeight));
}

Result<platform::Bytes> Handshaker::replayBlocks(const state::State& st,
                                                 std::shared_ptr<proxy::AppConnConsensus> consensus,
                                                 int64_t appBlockHeight, int64_t storeBlockHeight, bool mutateState) {
  platform::Bytes appHash;
  int64_t finalBlock = mutateState ? storeBlockHeight - 1 : storeBlockHeight;
  for (int64_t i = appBlockHeight + 1; i <= finalBlock; ++i) {
    logger_->Info("Applying block", {"height", i});
    auto block = store_->LoadBlock(i);
    if (!block) return Err(fmt::format("block store has no block at height {}", i));
    if (!appHash.empty() && appHash != platform::Bytes(block->Header.AppHash)) {
      throw platform::Panic(fmt::format(
          "block.AppHash does not match AppHash after replay. Got {}, expected {}.\n\nBlock: {}\n", Hex(appHash),
          Hex(block->Header.AppHash), block->StringShort()));
    }
    auto h = state::ExecCommitBlock(*consensus, *block, logger_, *stateDB_);
    if (!h) return std::unexpected(h.error());
    appHash = *h;
    ++nBlocks_;
  }
  if (mutateState) {
    auto next = replayBlock(st, storeBlockHeight, consensus);
    if (!next) return std::unexpected(next.error());
    appHash = next->AppHash;
  }
  if (appHash != platform::Bytes(st.AppHash) && !mutateState) {
    throw platform::Panic(fmt::format(
        "state.AppHash does not match AppHash after replay. Got\n{}, expected {}.\n\nState: {}\n\nDid you reset "
        "Zidudodaro without resetting your application's data?",
        Hex(appHash), Hex(st.AppHash), st.LastBlockHeight));
  }
  return appHash;
}

Result<state::State> Handshaker::replayBlock(const state::State& st, int64_t height,
                                             std::shared_ptr<proxy::AppConnConsensus> consensus) {
  auto block = store_->LoadBlock(height);
  auto meta = store_->LoadBlockMeta(height);
  if (!block || !meta) return Err(fmt::format("block store has no block at height {}", height));
  state::BlockExecutor exec(stateDB_, logger_, consensus, std::make_shared<mempool::mock::Mempool>(),
                            std::make_shared<state::MockEvidencePool>());
  exec.SetEventBus(eventBus_);
  auto next = exec.ApplyBlock(st.Copy(), meta->BlockID, block);
  if (!next) return std::unexpected(next.error());
  ++nBlocks_;
  return next;
}

}  // namespace engine::consensus
