// The transaction index as RPC and the indexer service see it: find an executed transaction by
// its hash, or transactions by a query over their events and height. Two kinds: the key-value
// index (kv/kv.h) and the null index (null/null.h), which keeps nothing.
#pragma once

#include <memory>
#include <vector>

#include "engine/libs/pubsub/query/query.h"
#include "engine/types/events.h"
#include "platform/error.h"

namespace engine::state::txindex {

using TxResultPtr = std::shared_ptr<const types::TxResult>;

// The results of one block, one slot per transaction, filled by position. Used by one thread.
class Batch {
 public:
  // `n` empty slots.
  explicit Batch(int64_t n) : Ops(static_cast<size_t>(n < 0 ? 0 : n)) {}
  // Puts `result` into the slot of its Index; an index without a slot is an error (the block
  // executor numbers a block's transactions 0 to n-1).
  platform::Result<void> Add(TxResultPtr result);
  int64_t Size() const { return static_cast<int64_t>(Ops.size()); }

  std::vector<TxResultPtr> Ops;
};

inline std::unique_ptr<Batch> NewBatch(int64_t n) { return std::make_unique<Batch>(n); }

// "transaction hash cannot be empty".
const platform::Error& ErrorEmptyHash();

// Implementations may be read from any number of threads while one thread writes.
class TxIndexer {
 public:
  virtual ~TxIndexer() = default;
  // Writes every result of the batch at once; empty slots are skipped.
  virtual platform::Result<void> AddBatch(const Batch& b) = 0;
  // Writes one result as AddBatch writes each of its results.
  virtual platform::Result<void> Index(const types::TxResult& result) = 0;
  // The result of the transaction with this SHA-256, or null when none is stored.
  virtual platform::Result<TxResultPtr> Get(platform::ByteView hash) = 0;
  // The results matching every condition of `q`, by height, then index.
  virtual platform::Result<std::vector<TxResultPtr>> Search(
      const libs::pubsub::query::Query& q) = 0;
};

}  // namespace engine::state::txindex
