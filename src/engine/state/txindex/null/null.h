// The index that keeps nothing, chosen when indexing is off: writes succeed and store nothing,
// searches find nothing, and Get tells the caller that indexing is disabled. Stateless.
#pragma once

#include "engine/state/txindex/indexer.h"

namespace engine::state::txindex::null {

class TxIndex final : public TxIndexer {
 public:
  platform::Result<void> AddBatch(const Batch&) override { return {}; }
  platform::Result<void> Index(const types::TxResult&) override { return {}; }
  // "indexing is disabled (set 'tx_index = "kv"' in config)".
  platform::Result<TxResultPtr> Get(platform::ByteView) override {
    return platform::Err(R"(indexing is disabled (set 'tx_index = "kv"' in config))");
  }
  platform::Result<std::vector<TxResultPtr>> Search(const libs::pubsub::query::Query&) override {
    return std::vector<TxResultPtr>{};
  }
};

}  // namespace engine::state::txindex::null
