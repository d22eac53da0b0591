// What block execution, consensus, fast sync and RPC need of the stores they share with this
// package. The block store (engine/store) implements BlockStore.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/types/block.h"
#include "engine/types/commit.h"
#include "engine/types/part_set.h"
#include "platform/bytes.h"

namespace engine::state {

// The committed chain on disk, by height. Loads return null exactly when the record is absent;
// a record that is present but does not decode, or a failing database, raises platform::Panic.
// Loads and Height may be called from any thread; SaveBlock has one writer at a time.
class BlockStore {
 public:
  virtual ~BlockStore() = default;

  // Height of the last saved block; 0 for an empty store.
  virtual int64_t Height() const = 0;

  virtual std::shared_ptr<types::BlockMeta> LoadBlockMeta(int64_t height) const = 0;
  virtual std::shared_ptr<types::Block> LoadBlock(int64_t height) const = 0;
  virtual std::shared_ptr<types::Block> LoadBlockByHash(platform::ByteView hash) const = 0;
  virtual types::PartPtr LoadBlockPart(int64_t height, int64_t index) const = 0;
  // The commit for block `height`, as carried by block height+1.
  virtual types::CommitPtr LoadBlockCommit(int64_t height) const = 0;
  // The commit this node saw for block `height`.
  virtual types::CommitPtr LoadSeenCommit(int64_t height) const = 0;

  // Stores `block` (height Height()+1, complete part set) with the commit this node saw for
  // it. On return the block is on disk and Height() names it. Broken preconditions and write
  // failures raise platform::Panic.
  virtual void SaveBlock(const std::shared_ptr<types::Block>& block,
                         const std::shared_ptr<types::PartSet>& blockParts,
                         const types::CommitPtr& seenCommit) = 0;
};

}  // namespace engine::state
