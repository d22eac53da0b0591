// The base application: the ABCI application that the chain application is built on. It owns
// the root multistore on the application database, keeps the check state (the mempool's view:
// a cache over the last committed state) and the deliver state (the block being executed: a
// cache written into the multistore at Commit), and runs transactions in four modes:
//   check      a new transaction offered to the mempool (ante chain only);
//   re-check   a mempool transaction checked again after a block (ante chain only);
//   simulate   the query "/app/simulate" (ante chain and messages on a throw-away copy of the
//              check state);
//   deliver    a transaction of a block (ante chain and messages on the block's state).
//
// The ante chain runs on a cache of the context's state that is written back when it passes,
// so fees and sequences stay even when a message then fails; the messages run on a further
// cache written back only in deliver mode and only when every message succeeded. A failure
// raised while a transaction runs (out of gas, or any other platform::Panic or exception) ends
// that transaction with an error; raised failures in begin-block, end-block, init-chain and
// commit pass out to the caller, as do those of queriers.
//
// Threads: the engine's application client calls in under its one lock, so an application is
// entered by one thread at a time; the setters are for the building thread, before `Seal`.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/abci/types/application.h"
#include "framework/baseapp/router.h"
#include "framework/store/types/store.h"
#include "framework/types/context.h"
#include "framework/types/dec_coin.h"
#include "framework/types/events.h"
#include "framework/types/tx_msg.h"
#include "platform/kv/db.h"

namespace framework::baseapp {

namespace abci = ::engine::abci::types;

enum class RunTxMode { Check = 0, ReCheck = 1, Simulate = 2, Deliver = 3 };

using InitChainer = std::function<abci::ResponseInitChain(types::Context, const abci::RequestInitChain&)>;
using BeginBlocker = std::function<abci::ResponseBeginBlock(types::Context, const abci::RequestBeginBlock&)>;
using EndBlocker = std::function<abci::ResponseEndBlock(types::Context, const abci::RequestEndBlock&)>;

class BaseApp;
using Option = std::function<void(BaseApp&)>;

// The outcome of running one transaction: gas figures always; the result on success, the error
// on failure.
struct RunTxResult {
  types::GasInfo gasInfo;
  std::optional<types::Result> result;
  std::optional<platform::Error> err;
};

// The option that sets the minimum gas prices from decimal-coin text (empty: no minimum). Text
// that does not parse raises "invalid minimum gas prices: <cause>".
Option SetMinGasPrices(const std::string& gasPrices);

class BaseApp : public abci::Application {
 public:
  // The application `name` over a new root multistore on `db`, decoding transactions with
  // `txDecoder`; `options` are applied in order.
  BaseApp(std::string name, types::Logger logger, std::shared_ptr<platform::kv::DB> db,
          types::TxDecoder txDecoder, const std::vector<Option>& options = {});

  const std::string& Name() const { return name_; }
  const std::string& AppVersion() const { return appVersion_; }
  const types::Logger& Logger() const { return logger_; }
  const std::shared_ptr<store::types::CommitMultiStore>& CommitMultiStore() const { return cms_; }

  // Setters for the building thread; each raises "<Name>() on sealed BaseApp" once sealed.
  void SetAppVersion(std::string v);
  void SetInitChainer(InitChainer fn);
  void SetBeginBlocker(BeginBlocker fn);
  void SetEndBlocker(EndBlocker fn);
  void SetAnteHandler(types::AnteHandler fn);
  void SetCommitMultiStoreTracer(store::types::TraceWriter w);
  void SetMinGasPricesValue(types::DecCoins prices) { minGasPrices_ = std::move(prices); }
  baseapp::Router& Router();
  baseapp::QueryRouter& QueryRouter();
  void Seal() { sealed_ = true; }
  bool IsSealed() const { return sealed_; }

  // Mounts each persistent key as an IAVL store, each transient key as a transient store, on
  // the application database. Call before loading.
  void MountKVStores(const std::map<std::string, std::shared_ptr<store::types::KVStoreKey>>& keys);
  void MountTransientStores(const std::map<std::string, std::shared_ptr<store::types::TransientStoreKey>>& keys);
  void MountStore(std::shared_ptr<store::types::StoreKey> key, store::types::StoreType type);

  // Loads the latest committed version (or `height`), reads the stored consensus parameters
  // from the main store, sets up the check state and seals the application.
  platform::Result<void> LoadLatestVersion(std::shared_ptr<store::types::KVStoreKey> mainKey);
  platform::Result<void> LoadVersion(int64_t height, std::shared_ptr<store::types::KVStoreKey> mainKey);
  store::types::CommitID LastCommitID() const { return cms_->LastCommitID(); }
  int64_t LastBlockHeight() const { return cms_->LastCommitID().Version; }

  // A context on the check state (with the minimum gas prices) or on the deliver state, for
  // `header`. The deliver state exists between InitChain/BeginBlock and Commit.
  types::Context NewContext(bool isCheckTx, const abci::Header& header) const;

  // Runs a decoded transaction in check, simulate (with its bytes) or deliver mode.
  RunTxResult Check(const types::TxPtr& tx);
  RunTxResult Simulate(platform::ByteView txBytes, const types::TxPtr& tx);
  RunTxResult Deliver(const types::TxPtr& tx);

  // ABCI.
  abci::ResponseInfo Info(const abci::RequestInfo& req) override;
  abci::ResponseSetOption SetOption(const abci::RequestSetOption& req) override;
  abci::ResponseQuery Query(const abci::RequestQuery& req) override;
  abci::ResponseCheckTx CheckTx(const abci::RequestCheckTx& req) override;
  abci::ResponseInitChain InitChain(const abci::RequestInitChain& req) override;
  abci::ResponseBeginBlock BeginBlock(const abci::RequestBeginBlock& req) override;
  abci::ResponseDeliverTx DeliverTx(const abci::RequestDeliverTx& req) override;
  abci::ResponseEndBlock EndBlock(const abci::RequestEndBlock& req) override;
  abci::ResponseCommit Commit() override;

 private:
  struct State {
    std::shared_ptr<store::types::CacheMultiStore> ms;
    types::Context ctx;
  };

  void CheckNotSealed(const char* what) const;
  platform::Result<void> InitFromMainStore(std::shared_ptr<store::types::KVStoreKey> mainKey);
  void SetCheckState(const abci::Header& header);
  void SetDeliverState(const abci::Header& header);
  void StoreConsensusParams(const abci::ConsensusParams& params);
  uint64_t MaximumBlockGas() const;
  State& GetState(RunTxMode mode);
  types::Context GetContextForTx(RunTxMode mode, platform::ByteView txBytes);
  std::pair<types::Context, std::shared_ptr<store::types::CacheMultiStore>> CacheTxContext(
      const types::Context& ctx, platform::ByteView txBytes) const;
  RunTxResult RunTx(RunTxMode mode, platform::ByteView txBytes, const types::TxPtr& tx);
  platform::Result<types::Result> RunMsgs(const types::Context& ctx,
                                          const std::vector<types::MsgPtr>& msgs, RunTxMode mode);

  abci::ResponseQuery HandleQueryApp(const std::vector<std::string>& path, const abci::RequestQuery& req);
  abci::ResponseQuery HandleQueryStore(const std::vector<std::string>& path, abci::RequestQuery req);
  abci::ResponseQuery HandleQueryCustom(const std::vector<std::string>& path, abci::RequestQuery req);

  std::string name_;
  types::Logger logger_;
  std::shared_ptr<platform::kv::DB> db_;
  std::shared_ptr<store::types::CommitMultiStore> cms_;
  std::unique_ptr<baseapp::Router> router_;
  std::unique_ptr<baseapp::QueryRouter> queryRouter_;
  types::TxDecoder txDecoder_;
  std::shared_ptr<store::types::KVStoreKey> baseKey_;

  types::AnteHandler anteHandler_;
  InitChainer initChainer_;
  BeginBlocker beginBlocker_;
  EndBlocker endBlocker_;

  std::optional<State> checkState_;
  std::optional<State> deliverState_;
  std::vector<abci::VoteInfo> voteInfos_;
  std::shared_ptr<abci::ConsensusParams> consensusParams_;
  types::DecCoins minGasPrices_;
  bool sealed_ = false;
  std::string appVersion_;
};

}  // namespace framework::baseapp
