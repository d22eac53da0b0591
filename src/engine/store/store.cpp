#include "engine/store/store.h"

#include <fmt/format.h>

#include <mutex>

#include "engine/types/codec.h"
#include "platform/amino/amino.h"
#include "platform/encoding/hex.h"
#include "platform/gotext/strconv.h"

namespace engine::store {

namespace {

using platform::Panic;

const platform::amino::Codec& cdc() { return types::Cdc(); }

// A value the database refuses to read is fatal for the caller.
template <class T>
T Must(platform::Result<T> r) {
  if (!r) throw Panic(r.error().Text());
  return std::move(*r);
}

template <class T>
platform::Bytes Encode(const T& v) {
  auto bz = cdc().MarshalBinaryBare(v);
  if (!bz) throw Panic(bz.error().Text());
  return std::move(*bz);
}

platform::ByteView View(const std::string& s) { return platform::AsBytes(s); }

}  // namespace

std::string calcBlockMetaKey(int64_t height) { return fmt::format("H:{}", height); }
std::string calcBlockPartKey(int64_t height, int64_t partIndex) {
  return fmt::format("P:{}:{}", height, partIndex);
}
std::string calcBlockCommitKey(int64_t height) { return fmt::format("C:{}", height); }
std::string calcSeenCommitKey(int64_t height) { return fmt::format("SC:{}", height); }
std::string calcBlockHashKey(platform::ByteView hash) {
  return "BH:" + platform::encoding::HexEncode(hash);
}

void SaveBlockStoreStateJSON(platform::kv::DB& db, const BlockStoreStateJSON& bsj) {
  auto text = types::PlainCdc().MarshalJSON(bsj);
  if (!text) throw Panic(fmt::format("Could not marshal state bytes: {}", text.error().Text()));
  if (auto r = db.SetSync(platform::AsBytes(blockStoreKey), View(*text)); !r) {
    throw Panic(fmt::format("BlockStore could not save its height {}: {}", bsj.Height,
                            r.error().Text()));
  }
}

BlockStoreStateJSON LoadBlockStoreStateJSON(platform::kv::DB& db) {
  auto bytes = Must(db.Get(platform::AsBytes(blockStoreKey)));
  if (!bytes) return BlockStoreStateJSON{};
  BlockStoreStateJSON bsj;
  if (!types::PlainCdc().UnmarshalJSON(platform::AsStringView(*bytes), bsj)) {
    throw Panic(fmt::format("Could not unmarshal bytes: {}",
                            platform::encoding::HexEncodeUpper(*bytes)));
  }
  return bsj;
}

BlockStore::BlockStore(std::shared_ptr<platform::kv::DB> db) : db_(std::move(db)) {
  types::InitCodec();
  height_ = LoadBlockStoreStateJSON(*db_).Height;
}

std::shared_ptr<BlockStore> NewBlockStore(std::shared_ptr<platform::kv::DB> db) {
  return std::make_shared<BlockStore>(std::move(db));
}

int64_t BlockStore::Height() const {
  std::shared_lock l(mtx_);
  return height_;
}

std::optional<platform::Bytes> BlockStore::get(const std::string& key) const {
  return Must(db_->Get(View(key)));
}

std::shared_ptr<types::BlockMeta> BlockStore::LoadBlockMeta(int64_t height) const {
  auto bz = get(calcBlockMetaKey(height));
  if (!bz) return nullptr;
  auto meta = std::make_shared<types::BlockMeta>();
  if (auto r = cdc().UnmarshalBinaryBare(*bz, *meta); !r) {
    throw Panic("Error reading block meta: " + r.error().Text());
  }
  return meta;
}

std::shared_ptr<types::Block> BlockStore::LoadBlock(int64_t height) const {
  auto meta = LoadBlockMeta(height);
  if (!meta) return nullptr;
  platform::Bytes buf;
  const int64_t total = meta->BlockID.PartsHeader.Total;
  for (int64_t i = 0; i < total; ++i) {
    auto part = LoadBlockPart(height, i);
    if (!part) {
      throw Panic(fmt::format("Error reading block: part {} of {} of block {} is missing", i,
                              total, height));
    }
    platform::Append(buf, part->Bytes);
  }
  auto block = std::make_shared<types::Block>();
  if (auto r = cdc().UnmarshalBinaryLengthPrefixed(buf, *block); !r) {
    throw Panic("Error reading block: " + r.error().Text());
  }
  // The first block's empty last commit was stored as nothing; put it back, as Block::Unmarshal
  // does, so that the block hashes as it did when it was committed.
  if (!block->LastCommit) block->LastCommit = std::make_shared<types::Commit>();
  return block;
}

std::shared_ptr<types::Block> BlockStore::LoadBlockByHash(platform::ByteView hash) const {
  auto bz = get(calcBlockHashKey(hash));
  if (!bz) return nullptr;
  const std::string s = platform::ToString(*bz);
  auto height = platform::gotext::ParseInt(s, 10, 64);
  if (!height) {
    throw Panic(fmt::format("failed to extract height from {}: {}", s, height.error().Text()));
  }
  return LoadBlock(*height);
}

types::PartPtr BlockStore::LoadBlockPart(int64_t height, int64_t index) const {
  auto bz = get(calcBlockPartKey(height, index));
  if (!bz) return nullptr;
  auto part = std::make_shared<types::Part>();
  if (auto r = cdc().UnmarshalBinaryBare(*bz, *part); !r) {
    throw Panic("Error reading block part: " + r.error().Text());
  }
  return part;
}

namespace {
types::CommitPtr LoadCommit(const platform::Bytes& bz, std::string_view what) {
  auto commit = std::make_shared<types::Commit>();
  if (auto r = cdc().UnmarshalBinaryBare(bz, *commit); !r) {
    throw Panic(fmt::format("{}: {}", what, r.error().Text()));
  }
  return commit;
}
}  // namespace

types::CommitPtr BlockStore::LoadBlockCommit(int64_t height) const {
  auto bz = get(calcBlockCommitKey(height));
  if (!bz) return nullptr;
  return LoadCommit(*bz, "Error reading block commit");
}

types::CommitPtr BlockStore::LoadSeenCommit(int64_t height) const {
  auto bz = get(calcSeenCommitKey(height));
  if (!bz) return nullptr;
  return LoadCommit(*bz, "Error reading block seen commit");
}

void BlockStore::SaveBlock(const std::shared_ptr<types::Block>& block,
                           const std::shared_ptr<types::PartSet>& blockParts,
                           const types::CommitPtr& seenCommit) {
  if (!block) throw Panic("BlockStore can only save a non-nil block");
  const int64_t height = block->Header.Height;
  const platform::Bytes hash = block->Hash();
  const int64_t want = Height() + 1;
  if (height != want) {
    throw Panic(fmt::format("BlockStore can only save contiguous blocks. Wanted {}, got {}", want,
                            height));
  }
  if (!blockParts || !blockParts->IsComplete()) {
    throw Panic("BlockStore can only save complete block part sets");
  }

  // Every record of the block goes into one batch that reaches the disk before the height is
  // published: a crash leaves either the whole block or none of it, and nobody is told of a
  // block that is not stored.
  auto batch = db_->NewBatch();
  auto set = [&](const std::string& key, platform::ByteView value) {
    if (auto r = batch->Set(View(key), value); !r) {
      throw Panic(fmt::format("BlockStore could not save block {}: {}", height, r.error().Text()));
    }
  };

  const types::BlockMeta meta = types::NewBlockMeta(*block, blockParts.get());
  set(calcBlockMetaKey(height), Encode(meta));
  set(calcBlockHashKey(hash), platform::AsBytes(std::to_string(height)));
  for (int64_t i = 0; i < blockParts->Total(); ++i) {
    set(calcBlockPartKey(height, i), Encode(*blockParts->GetPart(i)));
  }
  set(calcBlockCommitKey(height - 1), block->LastCommit ? Encode(*block->LastCommit)
                                                        : platform::Bytes{});
  set(calcSeenCommitKey(height), seenCommit ? Encode(*seenCommit) : platform::Bytes{});
  auto text = types::PlainCdc().MarshalJSON(BlockStoreStateJSON{height});
  if (!text) throw Panic(fmt::format("Could not marshal state bytes: {}", text.error().Text()));
  set(std::string(blockStoreKey), View(*text));
  set(std::string(), {});  // the flush marker
  if (auto r = batch->WriteSync(); !r) {
    throw Panic(fmt::format("BlockStore could not save block {}: {}", height, r.error().Text()));
  }

  std::unique_lock l(mtx_);
  height_ = height;
}

}  // namespace engine::store
