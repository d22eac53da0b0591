#include "engine/mempool/clist_mempool.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "engine/libs/os/os.h"
#include "platform/encoding/hex.h"

namespace engine::mempool {

namespace abcitypes = engine::abci::types;
using libs::clist::CElementPtr;
using platform::concurrency::ScopedLock;

namespace {
const mempoolTxPtr& MemTx(const CElementPtr& e) {
  return *std::any_cast<mempoolTxPtr>(&e->Value);
}
}  // namespace

// --- mempoolTx --------------------------------------------------------------------------------

void mempoolTx::AddSender(uint16_t id) {
  ScopedLock l(mtx_);
  if (std::find(senders_.begin(), senders_.end(), id) == senders_.end()) senders_.push_back(id);
}

bool mempoolTx::HasSender(uint16_t id) const {
  ScopedLock l(mtx_);
  return std::find(senders_.begin(), senders_.end(), id) != senders_.end();
}

// --- options ----------------------------------------------------------------------------------

CListMempoolOption WithPreCheck(PreCheckFunc f) {
  return [f = std::move(f)](CListMempool& mem) {
    ScopedLock l(mem.proxyMtx_);
    mem.preCheck_ = f;
  };
}

CListMempoolOption WithPostCheck(PostCheckFunc f) {
  return [f = std::move(f)](CListMempool& mem) {
    ScopedLock l(mem.proxyMtx_);
    mem.postCheck_ = f;
  };
}

CListMempoolOption WithMetrics(Metrics m) {
  return [m = std::move(m)](CListMempool& mem) { mem.metrics_ = m; };
}

// --- construction -----------------------------------------------------------------------------

CListMempool::CListMempool(std::shared_ptr<const config::MempoolConfig> config,
                           std::shared_ptr<proxy::AppConnMempool> proxyAppConn, int64_t height,
                           std::vector<CListMempoolOption> options)
    : config_(std::move(config)),
      proxyAppConn_(std::move(proxyAppConn)),
      height_(height),
      logger_(libs::log::NewNopLogger()) {
  if (config_->CacheSize > 0) {
    cache_ = std::make_unique<mapTxCache>(config_->CacheSize);
  } else {
    cache_ = std::make_unique<nopTxCache>();
  }
  proxyAppConn_->SetResponseCallback(
      [this](const abci::client::RequestPtr& req, const abci::client::ResponsePtr& res) {
        globalCb(req, res);
      });
  for (auto& opt : options) opt(*this);
}

CListMempool::~CListMempool() {
  // The connection may outlive the pool; its callback must not reach a destroyed one.
  proxyAppConn_->SetResponseCallback(nullptr);
  ScopedLock l(proxyMtx_);
  if (wal_) (void)wal_->Close();
}

std::shared_ptr<CListMempool> NewCListMempool(std::shared_ptr<const config::MempoolConfig> config,
                                              std::shared_ptr<proxy::AppConnMempool> proxyAppConn,
                                              int64_t height,
                                              std::vector<CListMempoolOption> options) {
  return std::make_shared<CListMempool>(std::move(config), std::move(proxyAppConn), height,
                                        std::move(options));
}

void CListMempool::SetLogger(libs::log::LoggerPtr logger) {
  ScopedLock l(proxyMtx_);
  logger_ = logger ? std::move(logger) : libs::log::NewNopLogger();
}

bool CListMempool::logging() const NO_THREAD_SAFETY_ANALYSIS {
  return logger_->Enabled(libs::log::kLevelInfo);
}

// --- write-ahead log --------------------------------------------------------------------------

void CListMempool::InitWAL() {
  const std::string walDir = config_->WalDir();
  if (auto r = libs::os::EnsureDir(walDir, 0700); !r) {
    throw platform::Panic("Error ensuring WAL dir: " + r.error().Text());
  }
  auto af = libs::autofile::AutoFile::Open(walDir + "/wal");
  if (!af) throw platform::Panic("Error opening WAL file: " + af.error().Text());
  ScopedLock l(proxyMtx_);
  if (wal_) (void)wal_->Close();
  wal_ = std::move(*af);
}

void CListMempool::CloseWAL() {
  ScopedLock l(proxyMtx_);
  if (!wal_) return;
  if (auto r = wal_->Close(); !r) logger_->Error("Error closing WAL", {"err", r.error()});
  wal_.reset();
}

// --- reading ----------------------------------------------------------------------------------

int CListMempool::Size() { return static_cast<int>(txs_.Len()); }

int64_t CListMempool::TxsBytes() { return txsBytes_.load(std::memory_order_acquire); }

CElementPtr CListMempool::TxsFront() const { return txs_.Front(); }

libs::clist::WaitSignal CListMempool::TxsWaitChan() const { return txs_.WaitChan(); }

platform::Result<void> CListMempool::FlushAppConn() { return proxyAppConn_->FlushSync(); }

TxsAvailableChan CListMempool::TxsAvailable() {
  ScopedLock l(availMtx_);
  return txsAvailable_;
}

void CListMempool::EnableTxsAvailable() {
  ScopedLock l(availMtx_);
  txsAvailable_ = TxsAvailableChan::Make(1);
}

// --- admission --------------------------------------------------------------------------------

platform::Result<void> CListMempool::CheckTx(const types::Tx& tx, CheckTxCallback cb,
                                             const TxInfo& txInfo) {
  const TxKey key = txKey(tx);
  // What the application can do for the check without its lock (verifying the signatures) is
  // done here first, on the offering thread and beside other offers, so the check below, which
  // holds the pool's lock and the application's, finds it done. A transaction that the checks
  // below are about to refuse unasked (too large, no room, seen before) is not worth it; the
  // reads here are hints, the decisions are taken under the lock as before.
  if (static_cast<int64_t>(tx.size()) <= config_->MaxTxBytes && Size() < config_->Size && !cache_->Has(key)) {
    proxyAppConn_->PreVerifyTx(tx);
  }

  ScopedLock lock(proxyMtx_);

  const int64_t memSize = Size();
  const int64_t txsBytes = TxsBytes();
  const auto txSize = static_cast<int64_t>(tx.size());
  if (memSize >= config_->Size || txSize + txsBytes > config_->MaxTxsBytes) {
    return platform::Err(ErrMempoolIsFull(memSize, config_->Size, txsBytes, config_->MaxTxsBytes));
  }
  if (txSize > config_->MaxTxBytes) {
    return platform::Err(ErrTxTooLarge(config_->MaxTxBytes, txSize));
  }
  if (preCheck_) {
    if (auto r = preCheck_(tx); !r) return platform::Err(ErrPreCheck(r.error()));
  }

  if (!cache_->Push(key)) {
    // Seen before: remember that this peer has it, so it is not sent back there.
    CElementPtr e;
    {
      ScopedLock m(mapMtx_);
      if (auto it = txsMap_.find(key); it != txsMap_.end()) e = it->second;
    }
    if (e) MemTx(e)->AddSender(txInfo.SenderID);
    return platform::Err(ErrTxInCache());
  }

  if (wal_) {
    std::string line(tx.begin(), tx.end());
    line.push_back('\n');
    if (auto r = wal_->Write(line); !r) logger_->Error("Error writing to WAL", {"err", r.error()});
  }

  if (auto r = proxyAppConn_->Error(); !r) return r;

  abcitypes::RequestCheckTx req;
  req.Tx = tx;
  req.Type = abcitypes::CheckTxType::New;
  auto reqRes = proxyAppConn_->CheckTxAsync(req);
  reqRes->SetCallback([this, tx, key, senderID = txInfo.SenderID,
                       peerP2PID = txInfo.SenderP2PID, cb = std::move(cb)](
                          const abci::client::ResponsePtr& res) {
    resCbFirstTime(tx, key, senderID, peerP2PID, res, cb);
  });
  return {};
}

// The in-process connection answers on the thread that asked, which holds the pool's lock.
void CListMempool::resCbFirstTime(const types::Tx& tx, const TxKey& key, uint16_t peerID,
                                  const std::string& peerP2PID,
                                  const abci::client::ResponsePtr& res,
                                  const CheckTxCallback& externalCb) {
  proxyMtx_.AssertHeld();
  if (recheckCursor_) throw platform::Panic("recheck cursor is not nil in reqResCb");

  abci::client::ResponsePtr answer = res;
  if (const abcitypes::ResponseCheckTx* r = res ? res->GetCheckTx() : nullptr) {
    platform::Result<void> postCheckErr;
    if (postCheck_) postCheckErr = postCheck_(tx, *r);
    if (r->Code == 0 && postCheckErr) {
      auto memTx = std::make_shared<mempoolTx>(height_, r->GasWanted, tx);
      memTx->AddSender(peerID);
      addTx(memTx, key);
      if (logging()) {
        logger_->Info("Added good transaction",
                      {"tx", txID(tx), "res", r->String(), "height", memTx->Height(), "total",
                       Size()});
      }
      notifyTxsAvailable();
    } else {
      if (logging()) {
        logger_->Info("Rejected bad transaction",
                      {"tx", txID(tx), "peerID", peerP2PID, "res", r->String(), "err",
                       postCheckErr ? libs::log::Value() : libs::log::Value(postCheckErr.error())});
      }
      metrics_.FailedTxsAdd(1);
      cache_->Remove(key);
      if (r->Code == 0) {
        // The application accepted what the pool's own check refused: the caller must not be
        // told that the transaction was kept.
        abcitypes::ResponseCheckTx refused = *r;
        refused.Code = kCodeRefusedByPostCheck;
        refused.Codespace = std::string(kCodespaceMempool);
        refused.Log = postCheckErr.error().Text();
        answer = std::make_shared<const abcitypes::Response>(
            abcitypes::ToResponseCheckTx(std::move(refused)));
      }
    }
  }
  metrics_.SizeSet(Size());
  if (externalCb) externalCb(answer);
}

void CListMempool::addTx(const mempoolTxPtr& memTx, const TxKey& key) {
  CElementPtr e = txs_.PushBack(memTx);
  {
    ScopedLock m(mapMtx_);
    txsMap_[key] = e;
  }
  txsBytes_.fetch_add(static_cast<int64_t>(memTx->Tx().size()), std::memory_order_acq_rel);
  metrics_.TxSizeBytesObserve(static_cast<double>(memTx->Tx().size()));
}

void CListMempool::removeTx(const CElementPtr& elem, const TxKey& key, bool removeFromCache) {
  txs_.Remove(elem);
  elem->DetachPrev();
  {
    ScopedLock m(mapMtx_);
    // A transaction pooled twice (its cache entry was evicted in between) is mapped to its
    // newer element; removing the older one must not orphan the newer.
    if (auto it = txsMap_.find(key); it != txsMap_.end() && it->second == elem) txsMap_.erase(it);
  }
  txsBytes_.fetch_sub(static_cast<int64_t>(MemTx(elem)->Tx().size()), std::memory_order_acq_rel);
  if (removeFromCache) cache_->Remove(key);
}

void CListMempool::notifyTxsAvailable() {
  proxyMtx_.AssertHeld();
  if (Size() == 0) throw platform::Panic("notified txs available but mempool is empty!");
  ScopedLock l(availMtx_);
  if (txsAvailable_ && !notifiedTxsAvailable_) {
    notifiedTxsAvailable_ = true;
    (void)txsAvailable_.TrySend(platform::concurrency::Empty{});
  }
}

// --- recheck ----------------------------------------------------------------------------------

// Runs on the thread that asked, under the pool's lock (see resCbFirstTime).
void CListMempool::globalCb(const abci::client::RequestPtr& req,
                            const abci::client::ResponsePtr& res) {
  proxyMtx_.AssertHeld();
  if (!recheckCursor_) return;
  metrics_.RecheckTimesAdd(1);
  if (const abcitypes::ResponseCheckTx* r = res ? res->GetCheckTx() : nullptr) {
    resCbRecheck(req, *r);
  }
  metrics_.SizeSet(Size());
}

void CListMempool::resCbRecheck(const abci::client::RequestPtr& req,
                                const abcitypes::ResponseCheckTx& res) {
  proxyMtx_.AssertHeld();
  const abcitypes::RequestCheckTx* creq = req ? req->GetCheckTx() : nullptr;
  static const platform::Bytes kNone;
  const platform::Bytes& tx = creq ? creq->Tx : kNone;
  const mempoolTxPtr& memTx = MemTx(recheckCursor_);
  if (tx != memTx->Tx()) {
    throw platform::Panic(fmt::format(
        "Unexpected tx response from proxy during recheck\nExpected {}, got {}",
        platform::encoding::HexEncodeUpper(memTx->Tx()), platform::encoding::HexEncodeUpper(tx)));
  }
  platform::Result<void> postCheckErr;
  if (postCheck_) postCheckErr = postCheck_(tx, res);
  if (res.Code != 0 || !postCheckErr) {
    if (logging()) {
      logger_->Info("Tx is no longer valid",
                    {"tx", txID(tx), "res", res.String(), "err",
                     postCheckErr ? libs::log::Value() : libs::log::Value(postCheckErr.error())});
    }
    removeTx(recheckCursor_, txKey(tx), true);
  }
  if (recheckCursor_ == recheckEnd_) {
    recheckCursor_ = nullptr;
  } else {
    recheckCursor_ = recheckCursor_->Next();
  }
  if (!recheckCursor_) {
    recheckEnd_ = nullptr;
    rechecking_.store(0, std::memory_order_release);
    logger_->Info("Done rechecking txs");
    if (Size() > 0) notifyTxsAvailable();
  }
}

void CListMempool::recheckTxs() {
  proxyMtx_.AssertHeld();
  if (Size() == 0) throw platform::Panic("recheckTxs is called, but the mempool is empty");
  rechecking_.store(1, std::memory_order_release);
  recheckCursor_ = txs_.Front();
  recheckEnd_ = txs_.Back();
  // Answers arrive through globalCb, which moves the cursor and may remove the element just
  // asked about; a removed element still leads to its successor.
  for (CElementPtr e = txs_.Front(); e; e = e->Next()) {
    abcitypes::RequestCheckTx req;
    req.Tx = MemTx(e)->Tx();
    req.Type = abcitypes::CheckTxType::Recheck;
    proxyAppConn_->CheckTxAsync(req);
  }
  proxyAppConn_->FlushAsync();
}

// --- block commit -----------------------------------------------------------------------------

platform::Result<void> CListMempool::Update(
    int64_t height, const types::Txs& txs,
    const std::vector<abcitypes::ResponseDeliverTx>& deliverTxResponses, PreCheckFunc newPreFn,
    PostCheckFunc newPostFn) {
  proxyMtx_.AssertHeld();
  if (deliverTxResponses.size() < txs.size()) {
    throw platform::Panic(fmt::format("mempool update: {} transactions but {} answers", txs.size(),
                                      deliverTxResponses.size()));
  }
  height_ = height;
  notifiedTxsAvailable_ = false;
  if (newPreFn) preCheck_ = std::move(newPreFn);
  if (newPostFn) postCheck_ = std::move(newPostFn);

  for (size_t i = 0; i < txs.size(); ++i) {
    const TxKey key = txKey(txs[i]);
    if (deliverTxResponses[i].Code == 0) {
      // Committed: refuse it from now on as already seen.
      (void)cache_->Push(key);
    } else {
      // Refused by the block: it may become valid later.
      cache_->Remove(key);
    }
    CElementPtr e;
    {
      ScopedLock m(mapMtx_);
      if (auto it = txsMap_.find(key); it != txsMap_.end()) e = it->second;
    }
    if (e) removeTx(e, key, false);
  }

  if (Size() > 0) {
    if (config_->Recheck) {
      if (logging()) logger_->Info("Recheck txs", {"numtxs", Size(), "height", height});
      recheckTxs();
    } else {
      notifyTxsAvailable();
    }
  }
  metrics_.SizeSet(Size());
  return {};
}

// --- reaping ----------------------------------------------------------------------------------

types::Txs CListMempool::ReapMaxBytesMaxGas(int64_t maxBytes, int64_t maxGas) {
  ScopedLock lock(proxyMtx_);
  while (rechecking_.load(std::memory_order_acquire) > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int64_t totalBytes = 0, totalGas = 0;
  types::Txs out;
  out.reserve(static_cast<size_t>(txs_.Len()));
  for (CElementPtr e = txs_.Front(); e; e = e->Next()) {
    const mempoolTxPtr& memTx = MemTx(e);
    const int64_t size = AminoEncodedSize(memTx->Tx());
    if (maxBytes > -1 && totalBytes + size > maxBytes) break;
    totalBytes += size;
    const int64_t newTotalGas = totalGas + memTx->GasWanted();
    if (maxGas > -1 && newTotalGas > maxGas) break;
    totalGas = newTotalGas;
    out.push_back(memTx->Tx());
  }
  return out;
}

types::Txs CListMempool::ReapMaxTxs(int max) {
  ScopedLock lock(proxyMtx_);
  if (max < 0) max = Size();
  while (rechecking_.load(std::memory_order_acquire) > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  types::Txs out;
  out.reserve(static_cast<size_t>(std::min<int64_t>(txs_.Len(), max)));
  for (CElementPtr e = txs_.Front(); e && static_cast<int>(out.size()) < max; e = e->Next()) {
    out.push_back(MemTx(e)->Tx());
  }
  return out;
}

void CListMempool::Flush() {
  ScopedLock lock(proxyMtx_);
  cache_->Reset();
  for (CElementPtr e = txs_.Front(); e; e = e->Next()) {
    txs_.Remove(e);
    e->DetachPrev();
  }
  {
    ScopedLock m(mapMtx_);
    txsMap_.clear();
  }
  txsBytes_.store(0, std::memory_order_release);
}

}  // namespace engine::mempool
