// The block store: the committed chain in the "blockstore" database, one block per height,
// kept as its meta record, its parts, the commit carried by the block above and the commit this
// node saw, plus a hash index and the height of the last saved block. Records are bare Amino
// binary by the engine's package codec; the height record is Amino JSON.
//
// Threads: Height and the loads may be called from any thread; loads read the database without
// the store's lock. SaveBlock has one writer at a time (fast sync, then consensus) and publishes
// the new height only after the block's records are on disk, so a reader that sees height h can
// load every record of h.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "engine/state/services.h"
#include "platform/amino/fields.h"
#include "platform/kv/db.h"

namespace engine::store {

// The store-height record.
struct BlockStoreStateJSON {
  int64_t Height = 0;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("store.BlockStoreStateJSON", a::Field(1, "height", &BlockStoreStateJSON::Height));
  }
};

// Writes `bsj` under "blockStore" ({"height":"<h>"}) with a synchronous write; a failing
// write raises platform::Panic.
void SaveBlockStoreStateJSON(platform::kv::DB& db, const BlockStoreStateJSON& bsj);
// Reads "blockStore"; an absent record gives height 0. A record that does not decode raises
// "Could not unmarshal bytes: %X".
BlockStoreStateJSON LoadBlockStoreStateJSON(platform::kv::DB& db);

// Keys of the records.
std::string calcBlockMetaKey(int64_t height);
std::string calcBlockPartKey(int64_t height, int64_t partIndex);
std::string calcBlockCommitKey(int64_t height);
std::string calcSeenCommitKey(int64_t height);
std::string calcBlockHashKey(platform::ByteView hash);
inline constexpr std::string_view blockStoreKey = "blockStore";

class BlockStore final : public state::BlockStore {
 public:
  // A store over the open database, its height read from the height record. Makes sure the
  // engine's package codec is built.
  explicit BlockStore(std::shared_ptr<platform::kv::DB> db);

  int64_t Height() const override;
  std::shared_ptr<types::BlockMeta> LoadBlockMeta(int64_t height) const override;
  std::shared_ptr<types::Block> LoadBlock(int64_t height) const override;
  std::shared_ptr<types::Block> LoadBlockByHash(platform::ByteView hash) const override;
  types::PartPtr LoadBlockPart(int64_t height, int64_t index) const override;
  types::CommitPtr LoadBlockCommit(int64_t height) const override;
  types::CommitPtr LoadSeenCommit(int64_t height) const override;

  // Checks, in this order, that the block is given ("BlockStore can only save a non-nil
  // block"), that it is the next height ("BlockStore can only save contiguous blocks. Wanted
  // %v, got %v") and that its part set is complete ("BlockStore can only save complete block
  // part sets"); then writes the meta, hash index, parts, the block's last commit (as the
  // commit of the height below), the seen commit, the height record and the flush marker in
  // one batch, synced to disk, and publishes the new height. Each broken rule, and a write
  // that the database refuses, raises platform::Panic; nothing is written then.
  void SaveBlock(const std::shared_ptr<types::Block>& block,
                 const std::shared_ptr<types::PartSet>& blockParts,
                 const types::CommitPtr& seenCommit) override;

 private:
  std::optional<platform::Bytes> get(const std::string& key) const;

  std::shared_ptr<platform::kv::DB> db_;
  mutable std::shared_mutex mtx_;
  int64_t height_ = 0;  // guarded by mtx_
};

std::shared_ptr<BlockStore> NewBlockStore(std::shared_ptr<platform::kv::DB> db);

}  // namespace engine::store
