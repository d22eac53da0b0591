// The pool: transactions in arrival order in a concurrent list, found by key through a
// concurrent map, with the cache of seen transactions and an optional write-ahead log.
//
// Concurrency. The pool's lock (`proxyMtx_`) serialises CheckTx, the reaps, Flush, InitWAL,
// CloseWAL and, taken by the block executor through Lock, a whole commit with Update and its
// recheck pass. The in-process application connection answers on the calling thread, under its
// own lock, so the order is: the pool's lock, the application's lock, the cache's lock. The list
// and each transaction's senders may be read without the pool's lock (the mempool reactor walks
// the list from its per-peer threads); `txsBytes_` and `rechecking_` are atomics.
#pragma once

#include <atomic>
#include <memory>
#include <unordered_map>

#include "engine/config/config.h"
#include "engine/libs/autofile/autofile.h"
#include "engine/libs/clist/clist.h"
#include "engine/libs/log/logger.h"
#include "engine/mempool/cache.h"
#include "engine/mempool/mempool.h"
#include "engine/mempool/metrics.h"
#include "engine/proxy/app_conn.h"
#include "platform/concurrency/mutex.h"

namespace engine::mempool {

// One pooled transaction.
class mempoolTx {
 public:
  mempoolTx(int64_t height, int64_t gasWanted, types::Tx tx)
      : height_(height), gasWanted_(gasWanted), tx_(std::move(tx)) {}

  // The pool's height when the transaction was admitted.
  int64_t Height() const { return height_; }
  int64_t GasWanted() const { return gasWanted_; }
  const types::Tx& Tx() const { return tx_; }

  // The peers (short numbers) that sent this transaction; any thread.
  void AddSender(uint16_t id);
  bool HasSender(uint16_t id) const;

 private:
  const int64_t height_;
  const int64_t gasWanted_;
  const types::Tx tx_;
  mutable platform::concurrency::Mutex mtx_;
  std::vector<uint16_t> senders_ GUARDED_BY(mtx_);
};

using mempoolTxPtr = std::shared_ptr<mempoolTx>;

class CListMempool;
using CListMempoolOption = std::function<void(CListMempool&)>;

CListMempoolOption WithPreCheck(PreCheckFunc f);
CListMempoolOption WithPostCheck(PostCheckFunc f);
CListMempoolOption WithMetrics(Metrics m);

class CListMempool final : public Mempool {
 public:
  // A pool over `proxyAppConn` at `height`, whose check answers it receives from now on (it
  // installs the connection's response callback). `config` must outlive the pool.
  CListMempool(std::shared_ptr<const config::MempoolConfig> config,
               std::shared_ptr<proxy::AppConnMempool> proxyAppConn, int64_t height,
               std::vector<CListMempoolOption> options = {});
  ~CListMempool() override;

  void SetLogger(libs::log::LoggerPtr logger);

  platform::Result<void> CheckTx(const types::Tx& tx, CheckTxCallback cb,
                                 const TxInfo& txInfo) override;
  types::Txs ReapMaxBytesMaxGas(int64_t maxBytes, int64_t maxGas) override;
  types::Txs ReapMaxTxs(int max) override;
  void Lock() override ACQUIRE(proxyMtx_) { proxyMtx_.lock(); }
  void Unlock() override RELEASE(proxyMtx_) { proxyMtx_.unlock(); }
  platform::Result<void> Update(
      int64_t height, const types::Txs& txs,
      const std::vector<abci::types::ResponseDeliverTx>& deliverTxResponses,
      PreCheckFunc newPreFn, PostCheckFunc newPostFn) override;
  platform::Result<void> FlushAppConn() override;
  void Flush() override;
  TxsAvailableChan TxsAvailable() override;
  void EnableTxsAvailable() override;
  int Size() override;
  int64_t TxsBytes() override;
  void InitWAL() override;
  void CloseWAL() override;

  // The first element of the list (its Value is a mempoolTxPtr), or null.
  libs::clist::CElementPtr TxsFront() const;
  // Fires while the list is not empty.
  libs::clist::WaitSignal TxsWaitChan() const;

 private:
  friend CListMempoolOption WithPreCheck(PreCheckFunc f);
  friend CListMempoolOption WithPostCheck(PostCheckFunc f);
  friend CListMempoolOption WithMetrics(Metrics m);

  // The connection's response callback: handles recheck answers while a pass runs.
  void globalCb(const abci::client::RequestPtr& req, const abci::client::ResponsePtr& res);
  void resCbFirstTime(const types::Tx& tx, const TxKey& key, uint16_t peerID,
                      const std::string& peerP2PID, const abci::client::ResponsePtr& res,
                      const CheckTxCallback& externalCb);
  void resCbRecheck(const abci::client::RequestPtr& req, const abci::types::ResponseCheckTx& res);
  void addTx(const mempoolTxPtr& memTx, const TxKey& key);
  void removeTx(const libs::clist::CElementPtr& elem, const TxKey& key, bool removeFromCache);
  void recheckTxs();
  void notifyTxsAvailable();
  // Whether an info line would be written: the pool's info lines carry the transaction's hash
  // and the whole answer in text, too costly to build under the pool's lock for a line that a
  // level filter then drops.
  bool logging() const;

  std::shared_ptr<const config::MempoolConfig> config_;
  std::shared_ptr<proxy::AppConnMempool> proxyAppConn_;

  // The pool's lock; see the file comment.
  platform::concurrency::Mutex proxyMtx_;
  int64_t height_ GUARDED_BY(proxyMtx_);
  bool notifiedTxsAvailable_ GUARDED_BY(proxyMtx_) = false;
  PreCheckFunc preCheck_ GUARDED_BY(proxyMtx_);
  PostCheckFunc postCheck_ GUARDED_BY(proxyMtx_);
  libs::clist::CElementPtr recheckCursor_ GUARDED_BY(proxyMtx_);
  libs::clist::CElementPtr recheckEnd_ GUARDED_BY(proxyMtx_);
  std::unique_ptr<libs::autofile::AutoFile> wal_ GUARDED_BY(proxyMtx_);

  std::atomic<int64_t> txsBytes_{0};
  std::atomic<int32_t> rechecking_{0};

  mutable platform::concurrency::Mutex availMtx_;
  TxsAvailableChan txsAvailable_ GUARDED_BY(availMtx_);

  libs::clist::CList txs_;
  // Finds a pooled transaction's element by key. Writers hold the pool's lock as well.
  mutable platform::concurrency::Mutex mapMtx_;
  std::unordered_map<TxKey, libs::clist::CElementPtr, TxKeyHash> txsMap_ GUARDED_BY(mapMtx_);
  std::unique_ptr<txCache> cache_;

  libs::log::LoggerPtr logger_;
  Metrics metrics_;
};

// NewCListMempool: the pool as the node makes it.
std::shared_ptr<CListMempool> NewCListMempool(std::shared_ptr<const config::MempoolConfig> config,
                                              std::shared_ptr<proxy::AppConnMempool> proxyAppConn,
                                              int64_t height,
                                              std::vector<CListMempoolOption> options = {});

}  // namespace engine::mempool
