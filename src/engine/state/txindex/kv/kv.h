// The key-value transaction index over the "tx_index" database. Three kinds of record share one
// key space:
//   result  the 32 raw bytes of SHA-256 of the transaction -> the bare Amino TxResult
//   event   "<type>.<key>/<value>/<height>/<index>"         -> the hash
//   height  "tx.height/<height>/<height>/<index>"            -> the hash
// Event records are written for the composite keys chosen (or all), the height record when
// "tx.height" is chosen (or all). Entries are never changed or deleted.
//
// One writer (the indexer service) and any number of readers at once; reads take no lock and a
// block's records appear together, by one synced batch.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/state/txindex/indexer.h"
#include "platform/kv/db.h"

namespace engine::state::txindex::kv {

class TxIndex;
using Option = std::function<void(TxIndex&)>;

// Index the events of these composite keys (and the height when "tx.height" is among them).
Option IndexEvents(std::vector<std::string> compositeKeys);
// Index every event attribute and the height.
Option IndexAllEvents();

class TxIndex final : public TxIndexer {
 public:
  explicit TxIndex(std::shared_ptr<platform::kv::DB> store, std::vector<Option> options = {});

  platform::Result<void> AddBatch(const Batch& b) override;
  platform::Result<void> Index(const types::TxResult& result) override;
  // An empty hash is ErrorEmptyHash; a stored value that does not decode is "error reading
  // TxResult: <cause>"; a failing database raises platform::Panic.
  platform::Result<TxResultPtr> Get(platform::ByteView hash) override;
  // A "tx.hash" condition alone decides; otherwise range conditions are matched first, then
  // the others in query order, narrowed by a "tx.height" equality; matching stops once the set
  // of hashes is empty.
  platform::Result<std::vector<TxResultPtr>> Search(const libs::pubsub::query::Query& q) override;

 private:
  friend Option IndexEvents(std::vector<std::string> compositeKeys);
  friend Option IndexAllEvents();

  bool indexed(std::string_view compositeKey) const;
  platform::Result<void> write(platform::kv::Batch& batch, const types::TxResult& result);

  std::shared_ptr<platform::kv::DB> store_;
  std::vector<std::string> compositeKeysToIndex_;
  bool indexAllEvents_ = false;
};

std::shared_ptr<TxIndex> NewTxIndex(std::shared_ptr<platform::kv::DB> store,
                                    std::vector<Option> options = {});

// Keys, for tests and tools.
std::string keyForEvent(std::string_view compositeKey, platform::ByteView value, int64_t height,
                        uint32_t index);
std::string keyForHeight(int64_t height, uint32_t index);

}  // namespace engine::state::txindex::kv
