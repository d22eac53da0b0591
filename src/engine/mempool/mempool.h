// The pool of transactions that this node accepted and that no committed block holds yet, as its
// users see it: RPC handlers and peers submit with CheckTx, the block executor reaps proposals
// and, holding the pool's lock around the application's commit, calls Update; RPC lists, counts
// and flushes. Two implementations: CListMempool (clist_mempool.h) and the do-nothing
// mock::Mempool (mock/mempool.h).
//
// Lock order: the pool's lock first, then the application connection's lock, then the cache's
// own lock. Every operation may be called from any thread except where a comment says that the
// caller must hold the pool's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/abci/client/client.h"
#include "engine/abci/types/types.h"
#include "engine/types/tx.h"
#include "platform/concurrency/chan.h"
#include "platform/error.h"

namespace engine::mempool {

// The short number of "no peer": a transaction that came from RPC or from this node.
inline constexpr uint16_t UnknownPeerID = 0;

// Where a transaction given to CheckTx came from.
struct TxInfo {
  // The sending peer's short number (given by the mempool reactor), UnknownPeerID when none.
  uint16_t SenderID = UnknownPeerID;
  // The sending peer's node id, empty when not from a peer.
  std::string SenderP2PID;
};

// Runs before the application is asked; an error refuses the transaction.
using PreCheckFunc = std::function<platform::Result<void>(const types::Tx&)>;
// Runs on the application's answer; an error refuses the transaction.
using PostCheckFunc =
    std::function<platform::Result<void>(const types::Tx&, const abci::types::ResponseCheckTx&)>;
// Receives the application's answer to a first-time check.
using CheckTxCallback = std::function<void(const abci::client::ResponsePtr&)>;

using TxsAvailableChan = platform::concurrency::Chan<platform::concurrency::Empty>;

class Mempool {
 public:
  virtual ~Mempool() = default;

  // Admits or refuses `tx`. On no error `cb` (when given) is called exactly once with the
  // application's answer; on an error it is never called. A refusal by the application is not
  // an error: the callback sees the answer's code. Errors: ErrMempoolIsFull, ErrTxTooLarge,
  // ErrPreCheck, ErrTxInCache or the connection's error.
  virtual platform::Result<void> CheckTx(const types::Tx& tx, CheckTxCallback cb,
                                         const TxInfo& txInfo) = 0;
  // The longest prefix of the pool (arrival order) whose encoded sizes add up to at most
  // maxBytes and whose wanted gas adds up to at most maxGas; a negative limit is no limit.
  virtual types::Txs ReapMaxBytesMaxGas(int64_t maxBytes, int64_t maxGas) = 0;
  // At most `max` transactions from the front of the pool; a negative count means all.
  virtual types::Txs ReapMaxTxs(int max) = 0;
  // The pool's lock, held by the block executor around the application's commit and Update.
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
  // Called with the pool's lock held after a block of height `height` was committed: drops
  // `txs` (one answer per transaction in `deliverTxResponses`) and rechecks the rest. A given
  // pre- or post-check replaces the pool's own; an absent one leaves it. Always no error.
  virtual platform::Result<void> Update(
      int64_t height, const types::Txs& txs,
      const std::vector<abci::types::ResponseDeliverTx>& deliverTxResponses,
      PreCheckFunc newPreFn, PostCheckFunc newPostFn) = 0;
  // Synchronous flush of the mempool connection.
  virtual platform::Result<void> FlushAppConn() = 0;
  // Empties the pool and its cache.
  virtual void Flush() = 0;
  // The transactions-available signal: once per height when the pool is not empty. The nil
  // channel until EnableTxsAvailable.
  virtual TxsAvailableChan TxsAvailable() = 0;
  virtual void EnableTxsAvailable() = 0;
  // Number of pooled transactions.
  virtual int Size() = 0;
  // Sum of the pooled transactions' lengths.
  virtual int64_t TxsBytes() = 0;
  // Opens the write-ahead log; a folder or file that cannot be made raises platform::Panic.
  virtual void InitWAL() = 0;
  virtual void CloseWAL() = 0;
};

// --- Errors of CheckTx ---------------------------------------------------------------------

// "Tx too large. Max size is %d, but got %d".
platform::Error ErrTxTooLarge(int64_t max, int64_t actual);
// "mempool is full: number of txs %d (max: %d), total txs bytes %d (max: %d)".
platform::Error ErrMempoolIsFull(int64_t numTxs, int64_t maxTxs, int64_t txsBytes,
                                 int64_t maxTxsBytes);
// The reason's text.
platform::Error ErrPreCheck(const platform::Error& reason);
// "tx already exists in cache": one shared value; compare with Error::Is.
const platform::Error& ErrTxInCache();

bool IsErrTxTooLarge(const platform::Error& e);
bool IsErrMempoolIsFull(const platform::Error& e);
bool IsPreCheckError(const platform::Error& e);

// The answer that a CheckTx callback receives when the application accepted a transaction but
// the pool's post-check refused it: the application's answer with this code and codespace and
// the post-check's error as its log, so that no caller reads the refusal as acceptance.
inline constexpr uint32_t kCodeRefusedByPostCheck = 1;
inline constexpr std::string_view kCodespaceMempool = "mempool";

// --- Pre- and post-checks ------------------------------------------------------------------

// The size of `tx` inside a block's data: its length, the length's varint size and one tag byte.
int64_t AminoEncodedSize(const types::Tx& tx);
// Refuses a transaction whose encoded size exceeds maxBytes: "tx size (including amino overhead)
// is too big: %d, max: %d".
PreCheckFunc PreCheckAminoMaxBytes(int64_t maxBytes);
// With maxGas -1 every answer passes; else "gas wanted %d is negative" and "gas wanted %d is
// greater than max gas %d".
PostCheckFunc PostCheckMaxGas(int64_t maxGas);

}  // namespace engine::mempool
