// The HAMT shard: a directory with many entries stored as a hash array mapped trie of dag-pb
// nodes whose records have type HAMTShard. Entry names are hashed with Murmur3 (x64 128, seed
// 0, first half, big-endian); each level takes log2(width) bits of the hash to pick a bucket;
// a bucket holds one entry (a link named bucket prefix + entry name) or a deeper shard (a link
// named by the prefix alone). Children load lazily from the DAG service and stay loaded; Node
// writes every loaded shard again. One caller at a time uses a trie; EnumLinksAsync reads only
// stored nodes and runs on a task of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipfs/unixfs/linkstream.h"
#include "platform/blockstore/dagservice.h"
#include "platform/ipld/protobuf.h"

namespace ipfs::unixfs {
// "file does not exist": the answer for a name a directory does not hold.
const platform::Error& ErrNotExist();
}  // namespace ipfs::unixfs

namespace ipfs::unixfs::hamt {

using platform::Bytes;
using platform::ByteView;
using platform::Error;
using platform::Result;
using platform::blockstore::DAGService;
namespace ipld = platform::ipld;
namespace cid = platform::cid;
namespace cc = platform::concurrency;

// The multicodec code of Murmur3 x64 128, the only hash function of shards.
inline constexpr uint64_t HashMurmur3 = 0x22;

// The first 64 bits of the Murmur3 hash of `name`, most significant byte first.
Bytes hash(std::string_view name);

// The bits of a hash, taken from the front.
struct hashBits {
  Bytes b;
  int consumed = 0;
  // The next n bits as a number; "sharded directory too deep" when fewer than n remain.
  Result<int> Next(int n);
};

// "hamt size should be a power of two" for anything else.
Result<int> logtwo(int v);

enum class linkType { invalidLink = 0, shardLink = 1, shardValueLink = 2 };

class Shard {
 public:
  static Result<std::shared_ptr<Shard>> NewShard(std::shared_ptr<DAGService> ds, int size);
  // Opens a stored shard node; its children stay unloaded.
  static Result<std::shared_ptr<Shard>> NewHamtFromDag(std::shared_ptr<DAGService> ds,
                                                       const std::shared_ptr<ipld::Node>& nd);

  void SetCidBuilder(std::optional<cid::Prefix> b) { builder_ = std::move(b); }
  const std::optional<cid::Prefix>& CidBuilder() const { return builder_; }

  // Stores `node` and adds or replaces the entry `name`.
  Result<void> Set(const cc::Context& ctx, const std::string& name, const ipld::Node& node);
  Result<void> Remove(const cc::Context& ctx, const std::string& name);
  // With `read`, also the CIDs of the shard nodes below this one that the look-up stepped
  // through, in order, as they were loaded from the store (an answer remembered from a look-up
  // stands on them).
  Result<ipld::Link> Find(const cc::Context& ctx, const std::string& name,
                          std::vector<cid::Cid>* read = nullptr);

  // Serialises and stores this shard and every loaded shard below it.
  Result<std::shared_ptr<ipld::ProtoNode>> Node();
  // A value node's link, or a link to this shard stored again.
  Result<ipld::Link> Link();

  // The entries of the trie stored under this shard's CID, named by entry name, in no fixed
  // order; a failure ends the listing with one result that holds it.
  std::unique_ptr<LinkStream> EnumLinksAsync(const cc::Context& ctx);
  Result<std::vector<ipld::Link>> EnumLinks(const cc::Context& ctx);
  // Every entry of the in-memory trie, depth first in bucket order, named by entry name.
  Result<void> ForEachLink(const cc::Context& ctx,
                           const std::function<Result<void>(const ipld::Link&)>& f);

  int TableSize() const { return tableSize_; }
  const cid::Cid& StoredCid() const { return cid_; }

 private:
  Shard() = default;
  static Result<std::shared_ptr<Shard>> makeShard(std::shared_ptr<DAGService> ds, int size);

  bool isValueNode() const { return !key_.empty() && val_.has_value(); }
  std::string linkNamePrefix(int i) const;
  Result<linkType> childLinkType(const ipld::Link& l) const;
  Result<std::shared_ptr<Shard>> makeShardValue(const ipld::Link& l) const;
  Result<void> modifyValue(const cc::Context& ctx, hashBits& hv, const std::string& key,
                           const std::optional<ipld::Link>& val);
  Result<void> getValue(const cc::Context& ctx, hashBits& hv, const std::string& key,
                        const std::function<Result<void>(Shard&)>& cb,
                        std::vector<cid::Cid>* read = nullptr);
  Result<void> walkTrie(const cc::Context& ctx, const std::function<Result<void>(Shard&)>& cb,
                        int depth = 0);
  Bytes bitfieldBytes() const;

  // The bucket table.
  bool has(int i) const;
  int sliceIndex(int i) const;
  void setBit(int i, bool on);
  size_t length() const { return children_.size(); }
  Result<void> check(int p) const;
  Result<std::shared_ptr<Shard>> get(const cc::Context& ctx, int p);
  Result<std::shared_ptr<Shard>> loadChild(const cc::Context& ctx, int p);
  Result<void> insert(const std::string& key, const std::optional<ipld::Link>& l, int i);
  Result<void> rm(int i);
  void set(std::shared_ptr<Shard> s, int p);
  void setLink(ipld::Link l, int p);
  Result<void> makeChilder(ByteView bitfield, const std::vector<ipld::Link>& links);

  cid::Cid cid_;
  int tableSize_ = 0;
  int tableSizeLg2 = 0;
  std::optional<cid::Prefix> builder_;
  uint64_t hashFunc_ = 0;
  int maxpadlen_ = 0;
  std::shared_ptr<DAGService> dserv_;
  std::string key_;
  std::optional<ipld::Link> val_;

  Bytes bitfield_;
  std::vector<std::optional<ipld::Link>> links_;
  std::vector<std::shared_ptr<Shard>> children_;
};

}  // namespace ipfs::unixfs::hamt
