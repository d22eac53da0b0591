#include "framework/baseapp/baseapp.h"

#include <fmt/format.h>

#include <algorithm>

#include "engine/abci/types/types.h"
#include "engine/crypto/tmhash/tmhash.h"
#include "framework/store/rootmulti/store.h"
#include "framework/store/types/gas.h"
#include "framework/types/errors/errors.h"
#include "framework/types/tx_state.h"
#include "platform/encoding/hex.h"
#include "platform/encoding/varint.h"

namespace framework::baseapp {
namespace {

namespace errs = types::errors;
namespace st = store::types;

// Where InitChain keeps the consensus parameters, in the main store.
constexpr std::string_view kConsensusParamsKey = "consensus_params";

std::vector<std::string> SplitPath(const std::string& requestPath) {
  std::vector<std::string> path;
  size_t start = 0;
  while (true) {
    size_t slash = requestPath.find('/', start);
    if (slash == std::string::npos) {
      path.push_back(requestPath.substr(start));
      break;
    }
    path.push_back(requestPath.substr(start, slash - start));
    start = slash + 1;
  }
  // The leading slash gives an empty first element.
  if (!path.empty() && path.front().empty()) path.erase(path.begin());
  return path;
}

std::string JoinPath(const std::vector<std::string>& parts, size_t from) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += '/';
    out += parts[i];
  }
  return out;
}

// Go's %s rendering of a list of texts: "[a b c]".
std::string GoList(const std::vector<std::string>& parts) {
  std::string out = "[";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ' ';
    out += parts[i];
  }
  return out + "]";
}

abci::ResponseQuery QueryError(const platform::Error& err) { return errs::QueryResult(&err); }

}  // namespace

Option SetMinGasPrices(const std::string& gasPrices) {
  auto parsed = types::ParseDecCoins(gasPrices);
  if (!parsed) throw platform::Panic(fmt::format("invalid minimum gas prices: {}", parsed.error().Text()));
  return [prices = std::move(*parsed)](BaseApp& app) { app.SetMinGasPricesValue(prices); };
}

BaseApp::BaseApp(std::string name, types::Logger logger, std::shared_ptr<platform::kv::DB> db,
                 types::TxDecoder txDecoder, const std::vector<Option>& options)
    : name_(std::move(name)),
      logger_(std::move(logger)),
      db_(db),
      cms_(std::make_shared<store::rootmulti::Store>(std::move(db))),
      router_(NewRouter()),
      queryRouter_(NewQueryRouter()),
      txDecoder_(std::move(txDecoder)) {
  for (const auto& option : options) option(*this);
}

void BaseApp::CheckNotSealed(const char* what) const {
  if (sealed_) throw platform::Panic(fmt::format("{}() on sealed BaseApp", what));
}

void BaseApp::SetAppVersion(std::string v) {
  CheckNotSealed("SetAppVersion");
  appVersion_ = std::move(v);
}
void BaseApp::SetInitChainer(InitChainer fn) {
  CheckNotSealed("SetInitChainer");
  initChainer_ = std::move(fn);
}
void BaseApp::SetBeginBlocker(BeginBlocker fn) {
  CheckNotSealed("SetBeginBlocker");
  beginBlocker_ = std::move(fn);
}
void BaseApp::SetEndBlocker(EndBlocker fn) {
  CheckNotSealed("SetEndBlocker");
  endBlocker_ = std::move(fn);
}
void BaseApp::SetAnteHandler(types::AnteHandler fn) {
  CheckNotSealed("SetAnteHandler");
  anteHandler_ = std::move(fn);
}
void BaseApp::SetCommitMultiStoreTracer(st::TraceWriter w) { cms_->SetTracer(std::move(w)); }

baseapp::Router& BaseApp::Router() {
  // Routes changed after sealing would change how transactions already accepted are run.
  CheckNotSealed("Router");
  return *router_;
}
baseapp::QueryRouter& BaseApp::QueryRouter() {
  CheckNotSealed("QueryRouter");
  return *queryRouter_;
}

void BaseApp::MountKVStores(const std::map<std::string, std::shared_ptr<st::KVStoreKey>>& keys) {
  for (const auto& [name, key] : keys) MountStore(key, st::StoreType::IAVL);
}
void BaseApp::MountTransientStores(const std::map<std::string, std::shared_ptr<st::TransientStoreKey>>& keys) {
  for (const auto& [name, key] : keys) MountStore(key, st::StoreType::Transient);
}
void BaseApp::MountStore(std::shared_ptr<st::StoreKey> key, st::StoreType type) {
  cms_->MountStoreWithDB(std::move(key), type, nullptr);
}

platform::Result<void> BaseApp::LoadLatestVersion(std::shared_ptr<st::KVStoreKey> mainKey) {
  if (auto r = cms_->LoadLatestVersion(); !r) return r;
  return InitFromMainStore(std::move(mainKey));
}

platform::Result<void> BaseApp::LoadVersion(int64_t height, std::shared_ptr<st::KVStoreKey> mainKey) {
  if (auto r = cms_->LoadVersion(height); !r) return r;
  return InitFromMainStore(std::move(mainKey));
}

platform::Result<void> BaseApp::InitFromMainStore(std::shared_ptr<st::KVStoreKey> mainKey) {
  if (!mainKey || !cms_->GetCommitKVStore(*mainKey)) {
    return platform::Err("baseapp expects MultiStore with 'main' KVStore");
  }
  if (baseKey_) throw platform::Panic("app.baseKey expected to be nil; duplicate init?");
  baseKey_ = std::move(mainKey);
  auto raw = cms_->GetKVStore(*baseKey_)->Get(platform::AsBytes(kConsensusParamsKey));
  if (raw) {
    auto params = std::make_shared<abci::ConsensusParams>();
    if (auto r = params->Unmarshal(*raw); !r) {
      return platform::Err(platform::Error::Wrap(r.error(), "failed to read the stored consensus parameters"));
    }
    consensusParams_ = std::move(params);
  }
  SetCheckState(abci::Header{});
  Seal();
  return {};
}

void BaseApp::SetCheckState(const abci::Header& header) {
  auto ms = cms_->CacheMultiStore();
  auto ctx = types::NewContext(ms, header, true, logger_).WithMinGasPrices(minGasPrices_);
  checkState_ = State{std::move(ms), std::move(ctx)};
}

void BaseApp::SetDeliverState(const abci::Header& header) {
  auto ms = cms_->CacheMultiStore();
  auto ctx = types::NewContext(ms, header, false, logger_);
  deliverState_ = State{std::move(ms), std::move(ctx)};
}

void BaseApp::StoreConsensusParams(const abci::ConsensusParams& params) {
  auto bz = params.Marshal();
  if (!bz) throw platform::Panic(bz.error().Text());
  cms_->GetKVStore(*baseKey_)->Set(platform::AsBytes(kConsensusParamsKey), *bz);
}

uint64_t BaseApp::MaximumBlockGas() const {
  if (!consensusParams_ || !consensusParams_->Block) return 0;
  int64_t maxGas = consensusParams_->Block->MaxGas;
  if (maxGas < -1) throw platform::Panic(fmt::format("invalid maximum block gas: {}", maxGas));
  if (maxGas == -1) return 0;
  return static_cast<uint64_t>(maxGas);
}

types::Context BaseApp::NewContext(bool isCheckTx, const abci::Header& header) const {
  if (isCheckTx) {
    if (!checkState_) throw platform::Panic("the check state is not set up: load a version first");
    return types::NewContext(checkState_->ms, header, true, logger_).WithMinGasPrices(minGasPrices_);
  }
  if (!deliverState_) throw platform::Panic("no block is being delivered");
  return types::NewContext(deliverState_->ms, header, false, logger_);
}

// ---- ABCI -------------------------------------------------------------------------------------

abci::ResponseInfo BaseApp::Info(const abci::RequestInfo&) {
  auto id = cms_->LastCommitID();
  abci::ResponseInfo res;
  res.Data = name_;
  res.LastBlockHeight = id.Version;
  res.LastBlockAppHash = id.Hash;
  return res;
}

abci::ResponseSetOption BaseApp::SetOption(const abci::RequestSetOption&) { return {}; }

abci::ResponseInitChain BaseApp::InitChain(const abci::RequestInitChain& req) {
  abci::Header initHeader;
  initHeader.ChainID = req.ChainId;
  initHeader.Time = req.Time;
  SetDeliverState(initHeader);
  SetCheckState(initHeader);
  if (req.ConsensusParams) {
    consensusParams_ = std::make_shared<abci::ConsensusParams>(*req.ConsensusParams);
    StoreConsensusParams(*req.ConsensusParams);
  }
  if (!initChainer_) return {};

  // Genesis transactions run without a block gas limit.
  deliverState_->ctx = deliverState_->ctx.WithBlockGasMeter(st::NewInfiniteGasMeter());
  abci::ResponseInitChain res = initChainer_(deliverState_->ctx, req);

  if (!req.Validators.empty()) {
    if (req.Validators.size() != res.Validators.size()) {
      throw platform::Panic(fmt::format("len(RequestInitChain.Validators) != len(GenesisValidators) ({} != {})",
                                        req.Validators.size(), res.Validators.size()));
    }
    abci::ValidatorUpdates want{req.Validators};
    abci::ValidatorUpdates got{res.Validators};
    want.Sort();
    got.Sort();
    for (size_t i = 0; i < got.items.size(); ++i) {
      if (!got.items[i].Equal(want.items[i])) {
        throw platform::Panic(fmt::format("genesisValidators[{}] != req.Validators[{}] ", i, i));
      }
    }
  }
  // Not committed here: block 1 starts from this deliver state.
  return res;
}

abci::ResponseBeginBlock BaseApp::BeginBlock(const abci::RequestBeginBlock& req) {
  if (cms_->TracingEnabled()) cms_->SetTracingContext({{"blockHeight", req.Header.Height}});
  // The first block continues the deliver state InitChain set up; later blocks start anew
  // (Commit drops the state).
  if (!deliverState_) {
    SetDeliverState(req.Header);
  } else {
    deliverState_->ctx = deliverState_->ctx.WithBlockHeader(req.Header).WithBlockHeight(req.Header.Height);
  }
  uint64_t maxGas = MaximumBlockGas();
  auto meter = maxGas > 0 ? st::NewGasMeter(maxGas) : st::NewInfiniteGasMeter();
  deliverState_->ctx = deliverState_->ctx.WithBlockGasMeter(std::move(meter));

  abci::ResponseBeginBlock res;
  if (beginBlocker_) res = beginBlocker_(deliverState_->ctx, req);
  voteInfos_ = req.LastCommitInfo.Votes;
  return res;
}

namespace {

// The answer for a transaction that ran to completion: its gas figures, log, data and events.
template <class Response>
Response SuccessResponse(const RunTxResult& r) {
  Response res;
  res.GasWanted = static_cast<int64_t>(r.gasInfo.GasWanted);
  res.GasUsed = static_cast<int64_t>(r.gasInfo.GasUsed);
  res.Log = r.result->Log;
  res.Data = r.result->Data;
  res.Events = types::ToABCIEvents(r.result->Events);
  return res;
}

}  // namespace

abci::ResponseCheckTx BaseApp::CheckTx(const abci::RequestCheckTx& req) {
  auto tx = txDecoder_(req.Tx);
  if (!tx) return errs::ResponseCheckTx(&tx.error(), 0, 0);
  RunTxMode mode;
  switch (req.Type) {
    case abci::CheckTxType::New:
      mode = RunTxMode::Check;
      break;
    case abci::CheckTxType::Recheck:
      mode = RunTxMode::ReCheck;
      break;
    default:
      throw platform::Panic(fmt::format("unknown RequestCheckTx type: {}", abci::CheckTxTypeString(req.Type)));
  }
  RunTxResult r = RunTx(mode, req.Tx, *tx);
  if (r.err) return errs::ResponseCheckTx(&*r.err, r.gasInfo.GasWanted, r.gasInfo.GasUsed);
  return SuccessResponse<abci::ResponseCheckTx>(r);
}

abci::ResponseDeliverTx BaseApp::DeliverTx(const abci::RequestDeliverTx& req) {
  auto tx = txDecoder_(req.Tx);
  if (!tx) return errs::ResponseDeliverTx(&tx.error(), 0, 0);
  RunTxResult r = RunTx(RunTxMode::Deliver, req.Tx, *tx);
  if (r.err) return errs::ResponseDeliverTx(&*r.err, r.gasInfo.GasWanted, r.gasInfo.GasUsed);
  return SuccessResponse<abci::ResponseDeliverTx>(r);
}

abci::ResponseEndBlock BaseApp::EndBlock(const abci::RequestEndBlock& req) {
  if (!deliverState_) throw platform::Panic("EndBlock called without a block being delivered");
  abci::ResponseEndBlock res;
  if (endBlocker_) res = endBlocker_(deliverState_->ctx, req);
  return res;
}

abci::ResponseCommit BaseApp::Commit() {
  if (!deliverState_) throw platform::Panic("Commit called without a block being delivered");
  abci::Header header = deliverState_->ctx.BlockHeader();
  // The block's writes reach the root multistore only here, so a commit is all or nothing.
  deliverState_->ms->Write();
  st::CommitID commitID = cms_->Commit();
  logger_->Debug("Commit synced", {{"commit", commitID.String()}});
  // The mempool's view restarts from the state just committed.
  SetCheckState(header);
  deliverState_.reset();
  abci::ResponseCommit res;
  res.Data = commitID.Hash;
  return res;
}

// ---- Transactions -----------------------------------------------------------------------------

RunTxResult BaseApp::Check(const types::TxPtr& tx) { return RunTx(RunTxMode::Check, {}, tx); }
RunTxResult BaseApp::Simulate(platform::ByteView txBytes, const types::TxPtr& tx) {
  return RunTx(RunTxMode::Simulate, txBytes, tx);
}
RunTxResult BaseApp::Deliver(const types::TxPtr& tx) { return RunTx(RunTxMode::Deliver, {}, tx); }

BaseApp::State& BaseApp::GetState(RunTxMode mode) {
  if (mode == RunTxMode::Deliver) {
    if (!deliverState_) throw platform::Panic("no block is being delivered");
    return *deliverState_;
  }
  if (!checkState_) throw platform::Panic("the check state is not set up: load a version first");
  return *checkState_;
}

types::Context BaseApp::GetContextForTx(RunTxMode mode, platform::ByteView txBytes) {
  types::Context ctx = GetState(mode)
                           .ctx.WithTxBytes(platform::Bytes(txBytes.begin(), txBytes.end()))
                           .WithVoteInfos(voteInfos_)
                           .WithConsensusParams(consensusParams_);
  if (mode == RunTxMode::Check || mode == RunTxMode::ReCheck) {
    // Nothing reads the events of a check (its answer carries only the messages' events, and no
    // message runs), so a check emits into a manager that keeps nothing: on the check state's
    // shared one, every transaction checked (refused ones included) would stay in memory until
    // the next commit, and the steps that see it need not build their events at all.
    ctx = ctx.WithEventManager(types::EventManager::Discarding());
  }
  if (mode != RunTxMode::Simulate) ctx = ctx.WithValue(types::kTxStateStore, std::shared_ptr<st::MultiStore>(GetState(mode).ms));
  if (mode == RunTxMode::ReCheck) ctx = ctx.WithIsReCheckTx(true);
  if (mode == RunTxMode::Simulate) ctx = ctx.CacheContext().first;
  return ctx;
}

std::pair<types::Context, std::shared_ptr<st::CacheMultiStore>> BaseApp::CacheTxContext(
    const types::Context& ctx, platform::ByteView txBytes) const {
  auto msCache = ctx.MultiStore()->CacheMultiStore();
  if (msCache->TracingEnabled()) {
    msCache->SetTracingContext(
        {{"txHash", platform::encoding::HexEncodeUpper(engine::crypto::tmhash::Sum(txBytes))}});
  }
  return {ctx.WithMultiStore(msCache), msCache};
}

RunTxResult BaseApp::RunTx(RunTxMode mode, platform::ByteView txBytes, const types::TxPtr& tx) {
  RunTxResult out;
  uint64_t gasWanted = 0;
  types::Context ctx = GetContextForTx(mode, txBytes);
  auto ms = ctx.MultiStore();

  // Only run the transaction while the block has gas left.
  if (mode == RunTxMode::Deliver && ctx.BlockGasMeter()->IsOutOfGas()) {
    out.gasInfo.GasUsed = ctx.BlockGasMeter()->GasConsumed();
    out.err = errs::Wrap(errs::ErrOutOfGas, "no block gas left to run tx");
    return out;
  }
  uint64_t startingGas = mode == RunTxMode::Deliver ? ctx.BlockGasMeter()->GasConsumed() : 0;

  auto recovered = [&](std::string_view what, const st::ErrorOutOfGas* oog) {
    if (oog) {
      out.err = errs::Wrap(errs::ErrOutOfGas,
                           fmt::format("out of gas in location: {}; gasWanted: {}, gasUsed: {}",
                                       oog->Descriptor, gasWanted, ctx.GasMeter()->GasConsumed()));
    } else {
      // No portable stack trace is at hand; the text of the failure says where it came from.
      out.err = errs::Wrap(errs::ErrPanic, fmt::format("recovered: {}\nstack:\n", what));
    }
    out.result.reset();
  };

  // The body of the transaction; raised failures are turned into errors below.
  auto body = [&]() {
    std::vector<types::MsgPtr> msgs = tx->GetMsgs();
    if (msgs.empty()) {
      out.err = errs::Wrap(errs::ErrInvalidRequest, "must contain at least one message");
      return;
    }
    for (const auto& msg : msgs) {
      if (auto r = msg->ValidateBasic(); !r) {
        out.err = r.error();
        return;
      }
    }

    if (anteHandler_) {
      // The ante chain runs on a cache of its own, so a refused transaction leaves nothing.
      auto [anteCtx, msCache] = CacheTxContext(ctx, txBytes);
      types::AnteResult ante = anteHandler_(std::move(anteCtx), tx, mode == RunTxMode::Simulate);
      // The ante chain may have installed a gas meter; keep it (gas is reported even on a
      // refusal) but go on with the original multistore, not the ante chain's cache.
      if (!ante.ctx.IsZero()) ctx = ante.ctx.WithMultiStore(ms);
      gasWanted = ctx.GasMeter()->Limit();
      if (ante.err) {
        out.err = std::move(ante.err);
        return;
      }
      msCache->Write();
    }

    // A check runs no message, so it needs no cache layer for them.
    if (mode == RunTxMode::Check || mode == RunTxMode::ReCheck) {
      auto result = RunMsgs(ctx, msgs, mode);
      if (!result) {
        out.err = result.error();
        return;
      }
      out.result = std::move(*result);
      return;
    }
    // The messages run on a further cache, written only when every message succeeded and only
    // in deliver mode.
    auto [runMsgCtx, msCache] = CacheTxContext(ctx, txBytes);
    auto result = RunMsgs(runMsgCtx, msgs, mode);
    if (!result) {
      out.err = result.error();
      return;
    }
    if (mode == RunTxMode::Deliver) msCache->Write();
    out.result = std::move(*result);
  };

  auto guarded = [&](auto&& fn) {
    try {
      fn();
    } catch (const st::ErrorOutOfGas& e) {
      recovered(e.what(), &e);
    } catch (const std::exception& e) {
      recovered(e.what(), nullptr);
    } catch (...) {
      // Whatever a handler throws ends only its own transaction, never the node.
      recovered("unknown failure", nullptr);
    }
  };

  guarded(body);
  // In deliver mode the transaction's gas, up to its limit, counts against the block; that
  // charge may itself run the block out of gas, which fails the transaction.
  if (mode == RunTxMode::Deliver) {
    guarded([&] {
      ctx.BlockGasMeter()->ConsumeGas(ctx.GasMeter()->GasConsumedToLimit(), "block gas meter");
      if (ctx.BlockGasMeter()->GasConsumed() < startingGas) throw st::ErrorGasOverflow("tx gas summation");
    });
  }
  out.gasInfo = types::GasInfo{gasWanted, ctx.GasMeter()->GasConsumed()};
  return out;
}

platform::Result<types::Result> BaseApp::RunMsgs(const types::Context& ctx, const std::vector<types::MsgPtr>& msgs,
                                                 RunTxMode mode) {
  std::vector<types::ABCIMessageLog> msgLogs;
  platform::Bytes data;
  types::Events events;
  for (size_t i = 0; i < msgs.size(); ++i) {
    // The mempool check runs no handler.
    if (mode == RunTxMode::Check || mode == RunTxMode::ReCheck) break;
    const auto& msg = msgs[i];
    std::string route = msg->Route();
    types::Handler handler = router_->Route(ctx, route);
    if (!handler) {
      return platform::Err(errs::Wrap(
          errs::ErrUnknownRequest, fmt::format("unrecognized message route: {}; message index: {}", route, i)));
    }
    auto msgResult = handler(ctx, msg);
    if (!msgResult) {
      return platform::Err(errs::Wrap(msgResult.error(), fmt::format("failed to execute message; message index: {}", i)));
    }
    types::Events msgEvents{types::NewEvent(types::EventTypeMessage, {types::Attribute{types::AttributeKeyAction, msg->Type()}})};
    msgEvents.insert(msgEvents.end(), msgResult->Events.begin(), msgResult->Events.end());
    events.insert(events.end(), msgEvents.begin(), msgEvents.end());
    platform::Append(data, msgResult->Data);
    msgLogs.push_back(types::NewABCIMessageLog(static_cast<uint16_t>(i), msgResult->Log, msgEvents));
  }
  types::Result result;
  result.Data = std::move(data);
  std::string log = types::ABCIMessageLogsString(std::move(msgLogs));
  // Trim surrounding white space, as the log is shown to users.
  size_t b = log.find_first_not_of(" \t\n\r\v\f");
  size_t e = log.find_last_not_of(" \t\n\r\v\f");
  result.Log = b == std::string::npos ? std::string() : log.substr(b, e - b + 1);
  result.Events = std::move(events);
  return result;
}

// ---- Queries ----------------------------------------------------------------------------------

abci::ResponseQuery BaseApp::Query(const abci::RequestQuery& req) {
  std::vector<std::string> path = SplitPath(req.Path);
  if (path.empty()) return QueryError(errs::Wrap(errs::ErrUnknownRequest, "no query path provided"));
  if (path[0] == "app") return HandleQueryApp(path, req);
  if (path[0] == "store") return HandleQueryStore(path, req);
  if (path[0] == "custom") return HandleQueryCustom(path, req);
  return QueryError(errs::Wrap(errs::ErrUnknownRequest, "unknown query path"));
}

abci::ResponseQuery BaseApp::HandleQueryApp(const std::vector<std::string>& path, const abci::RequestQuery& req) {
  if (path.size() >= 2 && path[1] == "simulate") {
    auto tx = txDecoder_(req.Data);
    if (!tx) return QueryError(errs::Wrap(tx.error(), "failed to decode tx"));
    RunTxResult r = Simulate(req.Data, *tx);
    // The gas used, as an Amino length-prefixed unsigned integer, whatever the outcome.
    platform::Bytes body;
    platform::encoding::PutUvarint(body, r.gasInfo.GasUsed);
    abci::ResponseQuery res;
    platform::encoding::PutUvarint(res.Value, body.size());
    platform::Append(res.Value, body);
    res.Codespace = "sdk";
    res.Height = req.Height;
    return res;
  }
  return QueryError(errs::Wrap(errs::ErrUnknownRequest, fmt::format("unknown query: {}", GoList(path))));
}

abci::ResponseQuery BaseApp::HandleQueryStore(const std::vector<std::string>& path, abci::RequestQuery req) {
  auto* root = dynamic_cast<store::rootmulti::Store*>(cms_.get());
  if (!root) return QueryError(errs::Wrap(errs::ErrUnknownRequest, "multistore doesn't support queries"));
  req.Path = "/" + JoinPath(path, 1);
  if (req.Height == 0) req.Height = LastBlockHeight();
  if (req.Height <= 1 && req.Prove) {
    return QueryError(errs::Wrap(errs::ErrInvalidRequest,
                                 "cannot query with proof when height <= 1; please provide a valid height"));
  }
  abci::ResponseQuery res = root->Query(req);
  res.Height = req.Height;
  return res;
}

abci::ResponseQuery BaseApp::HandleQueryCustom(const std::vector<std::string>& path, abci::RequestQuery req) {
  if (path.size() < 2 || path[1].empty()) {
    return QueryError(errs::Wrap(errs::ErrUnknownRequest, "no route for custom query specified"));
  }
  types::Querier querier = queryRouter_->Route(path[1]);
  if (!querier) {
    return QueryError(errs::Wrap(errs::ErrUnknownRequest, fmt::format("no custom querier found for route {}", path[1])));
  }
  if (req.Height == 0) req.Height = LastBlockHeight();
  if (req.Height <= 1 && req.Prove) {
    return QueryError(errs::Wrap(errs::ErrInvalidRequest,
                                 "cannot query with proof when height <= 1; please provide a valid height"));
  }
  auto cacheMS = cms_->CacheMultiStoreWithVersion(req.Height);
  if (!cacheMS) {
    return QueryError(errs::Wrap(errs::ErrInvalidRequest,
                                 fmt::format("failed to load state at height {}; {} (latest height: {})", req.Height,
                                             cacheMS.error().Text(), LastBlockHeight())));
  }
  // The querier reads a cache over the committed state that is never written back.
  abci::Header header = checkState_ ? checkState_->ctx.BlockHeader() : abci::Header{};
  types::Context ctx = types::NewContext(*cacheMS, header, true, logger_).WithMinGasPrices(minGasPrices_);
  std::vector<std::string> rest(path.begin() + 2, path.end());
  auto bytes = querier(ctx, rest, req);
  abci::ResponseQuery res;
  res.Height = req.Height;
  if (!bytes) {
    auto info = errs::ABCIInfo(&bytes.error(), false);
    res.Code = info.code;
    res.Codespace = info.codespace;
    res.Log = info.log;
    return res;
  }
  res.Value = std::move(*bytes);
  return res;
}

}  // namespace framework::baseapp
