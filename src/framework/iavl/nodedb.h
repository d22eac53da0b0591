// Where tree nodes and version roots live in the key-value database, under the tree's prefix:
// "n" + node hash → node, "r" + version (8 bytes, big-endian) → root hash (empty for an empty
// tree). Nodes are content addressed, so writing one twice is harmless. Recently used nodes are
// kept in a bounded cache. Used by one thread at a time.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <unordered_map>

#include "framework/iavl/node.h"
#include "platform/kv/db.h"

namespace framework::iavl {

class NodeDB {
 public:
  NodeDB(std::shared_ptr<platform::kv::DB> db, Bytes prefix, size_t cache_size);

  // The node stored under `hash`; a missing or corrupt node is raised (the tree cannot go on).
  std::shared_ptr<Node> GetNode(ByteView hash);
  // Adds the node and every new descendant to `batch`, computing hashes bottom-up; marks them
  // persisted and lets go of their child pointers (children are then found by hash), so the
  // memory held stays bounded by the cache. Saved nodes are answered from memory until
  // `Flushed` is called after the batch was written.
  void SaveBranch(Node& node, platform::kv::Batch& batch);
  void Flushed();
  void SaveRoot(int64_t version, ByteView root_hash, platform::kv::Batch& batch);
  void DeleteRoot(int64_t version, platform::kv::Batch& batch);
  // Every saved version and its root hash.
  platform::Result<std::map<int64_t, Bytes>> Roots();

 private:
  Bytes FullKey(char kind, ByteView rest) const;
  void CacheNode(const std::shared_ptr<Node>& node);

  std::shared_ptr<platform::kv::DB> db_;
  Bytes prefix_;
  size_t cache_size_;
  std::list<std::shared_ptr<Node>> lru_;  // front: most recent
  std::unordered_map<std::string, std::list<std::shared_ptr<Node>>::iterator> cache_;
  std::unordered_map<std::string, std::shared_ptr<Node>> pending_;  // saved, batch not yet written
};

}  // namespace framework::iavl
