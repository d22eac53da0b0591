#include "engine/state/execution.h"

#include <chrono>
#include <string_view>

#include <fmt/format.h>

#include "engine/libs/fail/fail.h"
#include "engine/state/validation.h"
#include "engine/types/block_size.h"
#include "engine/types/protobuf.h"
#include "platform/encoding/hex.h"
#include "platform/metrics/histogram.h"

namespace engine::state {

namespace at = abci::types;
using platform::Result;

namespace {

constexpr std::string_view kCodespace = "state";
enum : uint32_t { kCodeInvalidBlock = 10, kCodeProxyAppConn = 11 };

platform::Error Wrapped(uint32_t code, const platform::Error& err) {
  return platform::Error(std::string(kCodespace), code, err.Text());
}

// Holds the mempool's lock from construction to destruction, on every path out.
class MempoolLock {
 public:
  explicit MempoolLock(mempool::Mempool& m) : m_(m) { m_.Lock(); }
  ~MempoolLock() { m_.Unlock(); }
  MempoolLock(const MempoolLock&) = delete;
  MempoolLock& operator=(const MempoolLock&) = delete;

 private:
  mempool::Mempool& m_;
};

template <class T, class Fn>
std::string ListText(const std::vector<T>& list, Fn&& text) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    out += text(list[i]);
  }
  return out + "]";
}

// The last commit's votes (one per validator of the previous height, in the set's order) and
// the block's evidence in the application's form.
std::pair<at::LastCommitInfo, std::vector<at::Evidence>> getBeginBlockValidatorInfo(
    types::Block& block, platform::kv::DB& stateDB) {
  at::LastCommitInfo info;
  const auto* lastCommit = block.LastCommit.get();
  if (lastCommit) {
    info.Round = static_cast<int32_t>(lastCommit->Round);
    info.Votes.resize(lastCommit->Signatures.size());
  }
  if (block.Header.Height > 1 && lastCommit) {
    auto lastValSet = LoadValidators(stateDB, block.Header.Height - 1);
    if (!lastValSet) throw platform::ErrorPanic(lastValSet.error());
    const auto& vals = (*lastValSet)->Validators;
    const size_t commitSize = lastCommit->Signatures.size();
    if (commitSize != vals.size()) {
      throw platform::Panic(fmt::format(
          "commit size ({}) doesn't match valset length ({}) at height {}\n\n{}\n\n{}", commitSize,
          vals.size(), block.Header.Height,
          ListText(lastCommit->Signatures, [](const types::CommitSig& s) { return s.String(); }),
          ListText(vals, [](const types::ValidatorPtr& v) { return types::ValidatorString(v.get()); })));
    }
    for (size_t i = 0; i < vals.size(); ++i) {
      info.Votes[i].Validator = types::tm2pb::Validator(*vals[i]);
      info.Votes[i].SignedLastBlock = !lastCommit->Signatures[i].Absent();
    }
  }
  std::vector<at::Evidence> byzVals;
  byzVals.reserve(block.Evidence.Evidence.size());
  for (const auto& ev : block.Evidence.Evidence) {
    auto valSet = LoadValidators(stateDB, ev->Height());
    if (!valSet) throw platform::ErrorPanic(valSet.error());
    byzVals.push_back(types::tm2pb::Evidence(*ev, **valSet, block.Header.Time));
  }
  return {std::move(info), std::move(byzVals)};
}

Result<void> validateValidatorUpdates(const std::vector<at::ValidatorUpdate>& updates,
                                      const types::ValidatorParams& params) {
  for (const auto& u : updates) {
    if (u.Power < 0) return platform::Err(fmt::format("voting power can't be negative {}", u.String()));
    if (u.Power == 0) continue;  // a removal
    if (!params.IsValidPubkeyType(u.PubKey.Type)) {
      return platform::Err(fmt::format("validator {} is using pubkey {}, which is unsupported for consensus",
                                       u.String(), u.PubKey.Type));
    }
  }
  return {};
}

Result<State> updateState(const State& state, const types::BlockID& blockID,
                          const types::Header& header, const ABCIResponses& responses,
                          const std::vector<types::ValidatorPtr>& validatorUpdates) {
  auto nValSet = state.NextValidators->Copy();
  int64_t lastHeightValsChanged = state.LastHeightValidatorsChanged;
  if (!validatorUpdates.empty()) {
    if (auto r = nValSet->UpdateWithChangeSet(validatorUpdates); !r) {
      return platform::Err(fmt::format("error changing validator set: {}", r.error().Text()));
    }
    // Changes returned at the end of block h apply from height h + 2.
    lastHeightValsChanged = header.Height + 1 + 1;
  }
  nValSet->IncrementProposerPriority(1);

  types::ConsensusParams nextParams = state.ConsensusParams;
  int64_t lastHeightParamsChanged = state.LastHeightConsensusParamsChanged;
  if (responses.EndBlock && responses.EndBlock->ConsensusParamUpdates) {
    nextParams = state.ConsensusParams.Update(&*responses.EndBlock->ConsensusParamUpdates);
    if (auto r = nextParams.Validate(); !r) {
      return platform::Err(fmt::format("error updating consensus params: {}", r.error().Text()));
    }
    lastHeightParamsChanged = header.Height + 1;
  }

  State next;
  next.Version = state.Version;
  next.ChainID = state.ChainID;
  next.LastBlockHeight = header.Height;
  next.LastBlockID = blockID;
  next.LastBlockTime = header.Time;
  next.NextValidators = std::move(nValSet);
  next.Validators = state.NextValidators->Copy();
  next.LastValidators = state.Validators->Copy();
  next.LastHeightValidatorsChanged = lastHeightValsChanged;
  next.ConsensusParams = std::move(nextParams);
  next.LastHeightConsensusParamsChanged = lastHeightParamsChanged;
  next.LastResultsHash = responses.ResultsHash();
  return next;
}

// Publish failures are ignored: the block stays applied whoever listens.
void fireEvents(types::BlockEventPublisher& bus, const std::shared_ptr<types::Block>& block,
                const ABCIResponses& responses,
                const std::vector<types::ValidatorPtr>& validatorUpdates) {
  const at::ResponseBeginBlock beginBlock = responses.BeginBlock.value_or(at::ResponseBeginBlock{});
  const at::ResponseEndBlock endBlock = responses.EndBlock.value_or(at::ResponseEndBlock{});
  types::EventDataNewBlock nb;
  nb.Block = block;
  nb.ResultBeginBlock = beginBlock;
  nb.ResultEndBlock = endBlock;
  (void)bus.PublishEventNewBlock(nb);

  types::EventDataNewBlockHeader nh;
  nh.Header = block->Header;
  nh.NumTxs = static_cast<int64_t>(block->Data.Txs.size());
  nh.ResultBeginBlock = beginBlock;
  nh.ResultEndBlock = endBlock;
  (void)bus.PublishEventNewBlockHeader(nh);

  for (size_t i = 0; i < block->Data.Txs.size(); ++i) {
    types::EventDataTx tx;
    tx.TxResult.Height = block->Header.Height;
    tx.TxResult.Index = static_cast<uint32_t>(i);
    tx.TxResult.Tx = block->Data.Txs[i];
    if (i < responses.DeliverTxs.size()) tx.TxResult.Result = responses.DeliverTxs[i];
    (void)bus.PublishEventTx(tx);
  }

  if (!validatorUpdates.empty()) {
    types::EventDataValidatorSetUpdates vu;
    vu.ValidatorUpdates = validatorUpdates;
    (void)bus.PublishEventValidatorSetUpdates(vu);
  }
}

}  // namespace

// --- Metrics ---------------------------------------------------------------------------------

Metrics PrometheusMetrics(const std::string& ns, std::vector<std::string> labelsAndValues) {
  if (labelsAndValues.size() % 2 != 0) labelsAndValues.push_back("unknown");
  Metrics m;
  std::vector<std::string> labels;
  for (size_t i = 0; i < labelsAndValues.size(); i += 2) {
    labels.push_back(labelsAndValues[i]);
    m.labelValues_.push_back(labelsAndValues[i + 1]);
  }
  m.blockProcessingTime_ = std::make_shared<platform::metrics::HistogramVec>(
      platform::metrics::Opts{ns, "state", "block_processing_time",
                              "Time between BeginBlock and EndBlock in ms.", {}},
      platform::metrics::LinearBuckets(1, 10, 10), std::move(labels));
  return m;
}

Metrics NopMetrics() { return Metrics(); }

void Metrics::ObserveBlockProcessingTime(double ms) const {
  if (blockProcessingTime_) {
    blockProcessingTime_->WithLabelValues(std::span<const std::string>(labelValues_)).Observe(ms);
  }
}

std::vector<std::shared_ptr<platform::metrics::Collector>> Metrics::Collectors() const {
  if (!blockProcessingTime_) return {};
  return {blockProcessingTime_};
}

// --- Errors ----------------------------------------------------------------------------------

platform::Error ErrInvalidBlock(const platform::Error& err) { return Wrapped(kCodeInvalidBlock, err); }
platform::Error ErrProxyAppConn(const platform::Error& err) { return Wrapped(kCodeProxyAppConn, err); }
bool IsErrInvalidBlock(const platform::Error& e) {
  return e.Codespace() == kCodespace && e.Code() == kCodeInvalidBlock;
}
bool IsErrProxyAppConn(const platform::Error& e) {
  return e.Codespace() == kCodespace && e.Code() == kCodeProxyAppConn;
}

// --- Executor --------------------------------------------------------------------------------

BlockExecutorOption BlockExecutorWithMetrics(Metrics metrics) {
  return [m = std::move(metrics)](BlockExecutor& e) { e.metrics_ = m; };
}

BlockExecutor::BlockExecutor(DBPtr db, libs::log::LoggerPtr logger,
                             std::shared_ptr<proxy::AppConnConsensus> proxyApp,
                             std::shared_ptr<mempool::Mempool> mempool,
                             std::shared_ptr<EvidencePool> evpool,
                             std::vector<BlockExecutorOption> options)
    : db_(std::move(db)),
      proxyApp_(std::move(proxyApp)),
      eventBus_(std::make_shared<types::NopEventBus>()),
      mempool_(std::move(mempool)),
      evpool_(std::move(evpool)),
      logger_(logger ? std::move(logger) : libs::log::NewNopLogger()),
      metrics_(NopMetrics()) {
  for (auto& opt : options) opt(*this);
}

void BlockExecutor::SetEventBus(std::shared_ptr<types::BlockEventPublisher> eventBus) {
  eventBus_ = std::move(eventBus);
}

std::pair<std::shared_ptr<types::Block>, std::shared_ptr<types::PartSet>>
BlockExecutor::CreateProposalBlock(int64_t height, const State& state, types::CommitPtr commit,
                                   platform::Bytes proposerAddr) {
  const int64_t maxBytes = state.ConsensusParams.Block.MaxBytes;
  const int64_t maxGas = state.ConsensusParams.Block.MaxGas;
  auto evidence = evpool_->PendingEvidence(types::MaxEvidencePerBlock(maxBytes));
  const int64_t maxDataBytes = types::MaxDataBytes(maxBytes, state.Validators->Size(),
                                                   static_cast<int64_t>(evidence.size()));
  auto txs = mempool_->ReapMaxBytesMaxGas(maxDataBytes, maxGas);
  return state.MakeBlock(height, std::move(txs), std::move(commit), std::move(evidence),
                         std::move(proposerAddr));
}

Result<void> BlockExecutor::ValidateBlock(const State& state, types::Block& block) {
  return validateBlock(evpool_.get(), *db_, state, block);
}

Result<State> BlockExecutor::ApplyBlock(State state, const types::BlockID& blockID,
                                        const std::shared_ptr<types::Block>& block) {
  if (auto r = validateBlock(evpool_.get(), *db_, state, *block); !r) {
    return std::unexpected(ErrInvalidBlock(r.error()));
  }

  const auto start = std::chrono::steady_clock::now();
  auto responses = execBlockOnProxyApp(logger_, *proxyApp_, *block, *db_);
  const auto end = std::chrono::steady_clock::now();
  metrics_.ObserveBlockProcessingTime(
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) /
      1e6);
  if (!responses) return std::unexpected(ErrProxyAppConn(responses.error()));

  libs::fail::Fail();

  // Saved before the application commits, so a restart can replay what the application did.
  SaveABCIResponses(*db_, block->Header.Height, *responses);

  libs::fail::Fail();

  static const std::vector<at::ValidatorUpdate> kNoUpdates;
  const auto& abciValUpdates = responses->EndBlock ? responses->EndBlock->ValidatorUpdates : kNoUpdates;
  if (auto r = validateValidatorUpdates(abciValUpdates, state.ConsensusParams.Validator); !r) {
    return platform::Err(fmt::format("error in validator updates: {}", r.error().Text()));
  }
  auto validatorUpdates = types::pb2tm::ValidatorUpdates(abciValUpdates);
  if (!validatorUpdates) return std::unexpected(validatorUpdates.error());
  if (!validatorUpdates->empty()) {
    logger_->Info("Updates to validators", {"updates", types::ValidatorListString(*validatorUpdates)});
  }

  auto next = updateState(state, blockID, block->Header, *responses, *validatorUpdates);
  if (!next) {
    return platform::Err(fmt::format("commit failed for application: {}", next.error().Text()));
  }

  auto appHash = Commit(*next, *block, responses->DeliverTxs);
  if (!appHash) {
    return platform::Err(fmt::format("commit failed for application: {}", appHash.error().Text()));
  }

  evpool_->Update(*block, *next);

  libs::fail::Fail();

  next->AppHash = std::move(*appHash);
  SaveState(*db_, *next);

  libs::fail::Fail();

  fireEvents(*eventBus_, block, *responses, *validatorUpdates);
  return next;
}

Result<platform::Bytes> BlockExecutor::Commit(
    const State& state, const types::Block& block,
    const std::vector<at::ResponseDeliverTx>& deliverTxResponses) {
  // No check reaches the application between its commit and the mempool's recheck against the
  // new state.
  MempoolLock lock(*mempool_);
  if (auto r = mempool_->FlushAppConn(); !r) {
    logger_->Error("Client error during mempool.FlushAppConn", {"err", r.error()});
    return std::unexpected(r.error());
  }
  auto res = proxyApp_->CommitSync();
  if (!res) {
    logger_->Error("Client error during proxyAppConn.CommitSync", {"err", res.error()});
    return std::unexpected(res.error());
  }
  logger_->Info("Committed state", {"height", block.Header.Height, "txs",
                                    static_cast<int64_t>(block.Data.Txs.size()), "appHash",
                                    platform::encoding::HexEncodeUpper(res->Data)});
  auto up = mempool_->Update(block.Header.Height, block.Data.Txs, deliverTxResponses,
                             TxPreCheck(state), TxPostCheck(state));
  if (!up) return std::unexpected(up.error());
  return std::move(res->Data);
}

Result<ABCIResponses> execBlockOnProxyApp(const libs::log::LoggerPtr& logger,
                                          proxy::AppConnConsensus& proxyApp,
                                          types::Block& block, platform::kv::DB& stateDB) {
  int64_t validTxs = 0;
  int64_t invalidTxs = 0;
  size_t txIndex = 0;
  ABCIResponses responses = NewABCIResponses(block);
  auto status = std::make_shared<at::StatusMap>();

  // Runs on this thread inside each DeliverTxAsync, so the counters, the index, the results and
  // the map are touched by this thread alone.
  proxyApp.SetResponseCallback([&](const abci::client::RequestPtr&,
                                   const abci::client::ResponsePtr& res) {
    const at::ResponseDeliverTx* r = res ? res->GetDeliverTx() : nullptr;
    if (r == nullptr || txIndex >= block.Data.Txs.size()) return;
    // Keyed by the block's own bytes at this position, never by anything in the answer.
    at::RecordTxStatus(*status, block.Data.Txs[txIndex], r->Code);
    if (r->Code == 0) {
      ++validTxs;
    } else {
      logger->Info("Invalid tx", {"code", r->Code, "log", r->Log});
      ++invalidTxs;
    }
    responses.DeliverTxs[txIndex] = *r;
    ++txIndex;
  });

  auto [commitInfo, byzVals] = getBeginBlockValidatorInfo(block, stateDB);

  at::RequestBeginBlock bb;
  bb.Hash = block.Hash();
  bb.Header = types::tm2pb::Header(block.Header);
  bb.LastCommitInfo = std::move(commitInfo);
  bb.ByzantineValidators = std::move(byzVals);
  auto begin = proxyApp.BeginBlockSync(bb);
  if (!begin) {
    logger->Error("Error in proxyAppConn.BeginBlock", {"err", begin.error()});
    return std::unexpected(begin.error());
  }
  responses.BeginBlock = std::move(*begin);

  for (const auto& tx : block.Data.Txs) {
    at::RequestDeliverTx req;
    req.Tx = tx;
    proxyApp.DeliverTxAsync(req);
    if (auto e = proxyApp.Error(); !e) return std::unexpected(e.error());
  }

  at::RequestEndBlock eb;
  eb.Height = block.Header.Height;
  eb.Status = status;
  auto end = proxyApp.EndBlockSync(eb);
  if (!end) {
    logger->Error("Error in proxyAppConn.EndBlock", {"err", end.error()});
    return std::unexpected(end.error());
  }
  responses.EndBlock = std::move(*end);

  logger->Info("Executed block", {"height", block.Header.Height, "validTxs", validTxs,
                                  "invalidTxs", invalidTxs});
  return responses;
}

Result<platform::Bytes> ExecCommitBlock(proxy::AppConnConsensus& proxyApp, types::Block& block,
                                        const libs::log::LoggerPtr& logger,
                                        platform::kv::DB& stateDB) {
  auto responses = execBlockOnProxyApp(logger, proxyApp, block, stateDB);
  if (!responses) {
    logger->Error("Error executing block on proxy app",
                  {"height", block.Header.Height, "err", responses.error()});
    return std::unexpected(responses.error());
  }
  auto res = proxyApp.CommitSync();
  if (!res) {
    logger->Error("Client error during proxyAppConn.CommitSync", {"err", res.error()});
    return std::unexpected(res.error());
  }
  return std::move(res->Data);
}

mempool::PreCheckFunc TxPreCheck(const State& state) {
  const int64_t maxDataBytes = types::MaxDataBytesUnknownEvidence(
      state.ConsensusParams.Block.MaxBytes, state.Validators ? state.Validators->Size() : 0);
  return mempool::PreCheckAminoMaxBytes(maxDataBytes);
}

mempool::PostCheckFunc TxPostCheck(const State& state) {
  return mempool::PostCheckMaxGas(state.ConsensusParams.Block.MaxGas);
}

}  // namespace engine::state
