// Where tree nodes and version roots live in the key-value database, under the tree's prefix:
// "n" + node hash → node, "r" + version (8 bytes, big-endian) → root hash (empty for an empty
// tree). Nodes are content addressed, so writing one twice is harmless. Nodes read from the
// database are kept in a bounded cache of the most recently used. Used by one thread at a time.
#pragma once

#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "framework/iavl/node.h"
#include "platform/kv/db.h"

namespace framework::iavl {

class NodeDB {
 public:
  NodeDB(std::shared_ptr<platform::kv::DB> db, Bytes prefix, size_t cache_size);

  // The node stored under `hash`; a missing or corrupt node is raised (the tree cannot go on).
  std::shared_ptr<Node> GetNode(ByteView hash);
  // Adds the node and every unsaved descendant to `batch`, computing hashes bottom-up, and marks
  // them saved. They keep their children in memory until `Flushed` is called after the batch
  // was written; then they let go of them (children are found by hash from then on), so the
  // memory held stays bounded by the cache. Saved nodes do not enter the cache: it keeps the
  // nodes that reads asked for. The nodes enter the batch in key order: the database takes a
  // large batch of sorted keys several times faster than one in hash (random) order.
  void SaveBranch(const std::shared_ptr<Node>& node, platform::kv::Batch& batch);
  void Flushed();
  void SaveRoot(int64_t version, ByteView root_hash, platform::kv::Batch& batch);
  void DeleteRoot(int64_t version, platform::kv::Batch& batch);
  // The nodes reachable from `roots` that were created after version `kept`: what only those
  // versions use (a node is never younger than its children, and the versions up to `kept`
  // were saved before any of them). Reads around the cache, so a large walk does not evict the
  // working set. An error when a node cannot be read.
  platform::Result<std::vector<NodeHash>> NodesAfter(const std::vector<Bytes>& roots, int64_t kept);
  void DeleteNode(const NodeHash& hash, platform::kv::Batch& batch);
  // Every saved version and its root hash.
  platform::Result<std::map<int64_t, Bytes>> Roots();

 private:
  struct HashOf {
    size_t operator()(const NodeHash& h) const {
      size_t v;
      std::memcpy(&v, h.data(), sizeof v);  // node hashes are uniformly distributed
      return v;
    }
  };
  using LRU = std::list<std::shared_ptr<Node>>;

  // The database key of a node or root record; valid until the next call.
  ByteView NodeKey(ByteView hash);
  Bytes FullKey(char kind, ByteView rest) const;
  std::shared_ptr<Node> ReadNode(ByteView hash);
  void Collect(const std::shared_ptr<Node>& node);
  void CacheNode(const std::shared_ptr<Node>& node);

  std::shared_ptr<platform::kv::DB> db_;
  Bytes prefix_;
  size_t cache_size_;
  LRU lru_;  // front: most recent
  std::unordered_map<NodeHash, LRU::iterator, HashOf> cache_;
  std::vector<std::shared_ptr<Node>> unflushed_;  // saved inner nodes still holding children
  Bytes key_buf_;
  Bytes value_buf_;
  // Nodes of the branch being saved: hash and place of the stored form in `saved_bytes_`.
  struct Saved {
    NodeHash hash;
    size_t offset;
    size_t size;
  };
  std::vector<Saved> saved_;
  Bytes saved_bytes_;
};

}  // namespace framework::iavl
