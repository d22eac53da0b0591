// Where tree nodes and version roots live in the key-value database, under the tree's prefix:
// "n" + version that created the node (8 bytes, big-endian) + node hash → node, and "r" + version
// (8 bytes, big-endian) → the root node's version (8 bytes, big-endian) and hash (empty for an
// empty tree). Keys led by the version put the nodes of one saved version in one contiguous
// range above every older one: the database appends a version instead of merging its nodes
// across the whole key space, and the nodes of forgotten versions are one range to delete. The
// hash keeps keys unique (a node's hash covers its version), so writing a node twice is harmless.
// Nodes read from the database are kept in a bounded cache of the most recently used. Used by one
// thread at a time.
#pragma once

#include <compare>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "framework/iavl/node.h"
#include "platform/kv/db.h"

namespace framework::iavl {

// A saved version's root: the root node's version and hash; an empty hash for an empty tree.
struct RootRef {
  Bytes hash;
  int64_t node_version = 0;
};

class NodeDB {
 public:
  NodeDB(std::shared_ptr<platform::kv::DB> db, Bytes prefix, size_t cache_size);

  // The node created by `version` with `hash`; a missing or corrupt node is raised (the tree
  // cannot go on).
  std::shared_ptr<Node> GetNode(int64_t version, ByteView hash);
  // Adds the node and every unsaved descendant to `batch`, computing hashes bottom-up, and marks
  // them saved. They keep their children in memory until `Flushed` is called after the batch
  // was written; then they let go of them (children are found by key from then on), so the
  // memory held stays bounded by the cache. Saved nodes do not enter the cache: it keeps the
  // nodes that reads asked for. The nodes enter the batch in key order: the database takes a
  // large batch of sorted keys several times faster than one in hash (random) order.
  void SaveBranch(const std::shared_ptr<Node>& node, platform::kv::Batch& batch);
  void Flushed();
  void SaveRoot(int64_t version, const RootRef& root, platform::kv::Batch& batch);
  void DeleteRoot(int64_t version, platform::kv::Batch& batch);
  // The database keys of the nodes created after version `kept`: what only the later versions
  // use (a node is never younger than its children, and the versions up to `kept` were saved
  // before any of them). Reads keys only, in one range. An error when the database fails.
  platform::Result<std::vector<Bytes>> NodesAfter(int64_t kept);
  // Deletes a node by a database key from `NodesAfter`.
  void DeleteNode(ByteView node_key, platform::kv::Batch& batch);
  // Every saved version and its root; an error for a malformed root record.
  platform::Result<std::map<int64_t, RootRef>> Roots();

 private:
  struct HashOf {
    size_t operator()(const NodeHash& h) const {
      size_t v;
      std::memcpy(&v, h.data(), sizeof v);  // node hashes are uniformly distributed
      return v;
    }
  };
  using LRU = std::list<std::shared_ptr<Node>>;

  // The database key of a node; valid until the next call.
  ByteView NodeKey(int64_t version, ByteView hash);
  Bytes FullKey(char kind, ByteView rest) const;
  std::shared_ptr<Node> ReadNode(int64_t version, ByteView hash);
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
  // Nodes of the branch being saved, sorted by database key (version, then hash) before they
  // enter the batch. The leading hash bytes as a number decide almost every comparison without
  // touching the node.
  struct Saved {
    int64_t version;
    uint64_t hash_head;  // the hash's first 8 bytes, big-endian
    Node* node;
  };
  std::vector<Saved> saved_;
};

}  // namespace framework::iavl
