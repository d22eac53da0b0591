// The block executor: the only place where committed blocks reach the application and where the
// chain state moves forward. For a block it validates, runs begin block, one delivery per
// transaction and end block (handing the application the transaction success map), saves the
// answers, computes the next state, commits the application with the mempool locked and updated,
// tells the evidence pool, saves the state and publishes the events. It also assembles proposal
// blocks and offers the bare execute-and-commit of the handshake's replay.
//
// One thread at a time applies blocks (the handshake, then fast sync, then consensus); nothing in
// the executor is locked and it relies on that. `SetEventBus` is called before blocks are applied.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/libs/log/logger.h"
#include "engine/mempool/mempool.h"
#include "engine/proxy/app_conn.h"
#include "engine/state/state.h"
#include "engine/state/store.h"
#include "engine/types/block.h"
#include "engine/types/event_bus.h"
#include "engine/types/evidence.h"
#include "platform/kv/db.h"

namespace platform::metrics {
class HistogramVec;
class Collector;
}  // namespace platform::metrics

namespace engine::state {

// The evidence pool as block execution and validation use it. Implementations are safe to call
// from any thread.
class EvidencePool {
 public:
  virtual ~EvidencePool() = default;
  virtual platform::Result<void> AddEvidence(const types::EvidencePtr& evidence) = 0;
  // Whether a committed block already holds the evidence.
  virtual bool IsCommitted(const types::Evidence& evidence) = 0;
  // Pending evidence for a proposal, at most maxNum pieces (-1: no limit).
  virtual types::EvidenceList PendingEvidence(int64_t maxNum) = 0;
  // Told after each applied block with the state after it.
  virtual void Update(const types::Block& block, const State& state) = 0;
};

// Holds nothing, adds nothing, commits nothing.
class MockEvidencePool final : public EvidencePool {
 public:
  platform::Result<void> AddEvidence(const types::EvidencePtr&) override { return {}; }
  bool IsCommitted(const types::Evidence&) override { return false; }
  types::EvidenceList PendingEvidence(int64_t) override { return {}; }
  void Update(const types::Block&, const State&) override {}
};

// Block-processing time: begin block, every delivery and end block, in milliseconds.
class Metrics {
 public:
  // Discards every observation.
  Metrics() = default;
  void ObserveBlockProcessingTime(double ms) const;
  std::vector<std::shared_ptr<platform::metrics::Collector>> Collectors() const;

 private:
  friend Metrics PrometheusMetrics(const std::string& ns,
                                   std::vector<std::string> labelsAndValues);
  std::vector<std::string> labelValues_;
  std::shared_ptr<platform::metrics::HistogramVec> blockProcessingTime_;
};

// NAMESPACE_state_block_processing_time, buckets 1, 11, ..., 91; `labelsAndValues` alternates
// label names and their values ("unknown" completes an odd list).
Metrics PrometheusMetrics(const std::string& ns, std::vector<std::string> labelsAndValues);
Metrics NopMetrics();

// A rejected block (the validation error) and a failure of the application connection: the
// messages are the wrapped errors' own.
platform::Error ErrInvalidBlock(const platform::Error& err);
platform::Error ErrProxyAppConn(const platform::Error& err);
bool IsErrInvalidBlock(const platform::Error& e);
bool IsErrProxyAppConn(const platform::Error& e);

class BlockExecutor;
using BlockExecutorOption = std::function<void(BlockExecutor&)>;
BlockExecutorOption BlockExecutorWithMetrics(Metrics metrics);

class BlockExecutor {
 public:
  BlockExecutor(DBPtr db, libs::log::LoggerPtr logger, std::shared_ptr<proxy::AppConnConsensus> proxyApp,
                std::shared_ptr<mempool::Mempool> mempool, std::shared_ptr<EvidencePool> evpool,
                std::vector<BlockExecutorOption> options = {});

  const DBPtr& DB() const { return db_; }
  void SetEventBus(std::shared_ptr<types::BlockEventPublisher> eventBus);

  // The proposal block of `height` with pending evidence and as many pooled transactions as fit.
  std::pair<std::shared_ptr<types::Block>, std::shared_ptr<types::PartSet>> CreateProposalBlock(
      int64_t height, const State& state, types::CommitPtr commit, platform::Bytes proposerAddr);

  platform::Result<void> ValidateBlock(const State& state, types::Block& block);

  // Validates and executes `block`, commits the application and returns the next state. A
  // rejected block is ErrInvalidBlock; a failing application connection ErrProxyAppConn. On an
  // error the returned state is not to be used.
  platform::Result<State> ApplyBlock(State state, const types::BlockID& blockID,
                                     const std::shared_ptr<types::Block>& block);

  // Commits the application with the mempool locked, then updates the mempool with the block's
  // transactions and the next state's checks; the application hash.
  platform::Result<platform::Bytes> Commit(
      const State& state, const types::Block& block,
      const std::vector<abci::types::ResponseDeliverTx>& deliverTxResponses);

 private:
  friend BlockExecutorOption BlockExecutorWithMetrics(Metrics metrics);

  DBPtr db_;
  std::shared_ptr<proxy::AppConnConsensus> proxyApp_;
  std::shared_ptr<types::BlockEventPublisher> eventBus_;
  std::shared_ptr<mempool::Mempool> mempool_;
  std::shared_ptr<EvidencePool> evpool_;
  libs::log::LoggerPtr logger_;
  Metrics metrics_;
};

// Runs `block` on the application (begin block, deliveries with the success map, end block);
// the answers, or the first error. Nothing is saved.
platform::Result<ABCIResponses> execBlockOnProxyApp(const libs::log::LoggerPtr& logger,
                                                    proxy::AppConnConsensus& proxyApp,
                                                    types::Block& block,
                                                    platform::kv::DB& stateDB);

// Executes a stored block and commits the application, without validation, state, mempool or
// events (the handshake's replay); the application hash.
platform::Result<platform::Bytes> ExecCommitBlock(proxy::AppConnConsensus& proxyApp,
                                                  types::Block& block,
                                                  const libs::log::LoggerPtr& logger,
                                                  platform::kv::DB& stateDB);

// The mempool's checks derived from a state: the byte limit of a transaction in a block of its
// parameters and validators, and its gas limit.
mempool::PreCheckFunc TxPreCheck(const State& state);
mempool::PostCheckFunc TxPostCheck(const State& state);

}  // namespace engine::state
