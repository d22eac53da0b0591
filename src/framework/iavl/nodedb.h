// Where tree nodes and version roots live in the key-value database, under the tree's prefix:
// "n" + version that created the node (8 bytes, big-endian) + the node's nonce (4 bytes,
// big-endian) → node, and "r" + version (8 bytes, big-endian) → the root node's version (8 bytes,
// big-endian), nonce (4 bytes, big-endian) and hash (empty for an empty tree). Keys led by the
// version put the nodes of one saved version in one contiguous range above every older one: the
// database appends a version instead of merging its nodes across the whole key space, and the
// nodes of forgotten versions are one range to delete. A version numbers its nodes in the order
// it saves them, children first, so they enter the batch in key order as they are hashed. A
// forgotten version's keys come back when its version number is saved again; a node read from
// the database must therefore match the hash its parent (or root record) holds, or the read
// fails. Nodes read from the database are kept in a bounded cache of the most recently used.
// Used by one thread at a time; the nodes a save lets go of are freed on a thread of the node
// database's own (see `Flushed`), which touches nothing but them. Two node databases over the
// same tree on different threads can hand each other the nodes they read (see `SharedNodes`).
#pragma once

#include <list>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "framework/iavl/node.h"
#include "platform/concurrency/mutex.h"
#include "platform/concurrency/thread.h"
#include "platform/kv/db.h"

namespace framework::iavl {

// A saved version's root: the root node's version and hash; an empty hash for an empty tree.
struct RootRef {
  Bytes hash;
  int64_t node_version = 0;
  uint32_t node_nonce = 0;
};

// A node's place: the version that created it and its nonce in that version.
struct NodeId {
  int64_t version;
  uint32_t nonce;
  bool operator==(const NodeId&) const = default;
};
struct NodeIdHash {
  size_t operator()(const NodeId& id) const {
    return static_cast<size_t>(id.version) * 0x9E3779B97F4A7C15ull ^ id.nonce;
  }
};

// The nodes one node database read from the database, for another over the same tree that runs
// on another thread and is about to read the same ones (a reader that walks a path ahead of the
// owner of the tree). A saved node never changes once read, so one object serves both. Holds
// the last `capacity` nodes put; older ones are dropped whatever their use. Any thread.
class SharedNodes {
 public:
  explicit SharedNodes(size_t capacity);
  void Put(const std::shared_ptr<Node>& node);
  // The node created by `version` with `nonce`, when it is here and has `hash`; else null.
  std::shared_ptr<Node> Find(int64_t version, uint32_t nonce, ByteView hash) const;

 private:
  mutable platform::concurrency::Mutex mu_;
  std::unordered_map<NodeId, std::shared_ptr<Node>, NodeIdHash> nodes_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Node>> ring_ GUARDED_BY(mu_);  // in the order put; the oldest at next_
  size_t next_ GUARDED_BY(mu_) = 0;
};

class NodeDB {
 public:
  NodeDB(std::shared_ptr<platform::kv::DB> db, Bytes prefix, size_t cache_size);
  // Waits for the nodes a save let go of to be freed.
  ~NodeDB();
  NodeDB(const NodeDB&) = delete;
  NodeDB& operator=(const NodeDB&) = delete;

  // The node created by `version` with `nonce` and `hash`; a missing, corrupt or different node
  // is raised (the tree cannot go on).
  std::shared_ptr<Node> GetNode(int64_t version, uint32_t nonce, ByteView hash);
  // Nodes this database reads from the database go to `shared` too (null: no longer).
  void PublishReads(std::shared_ptr<SharedNodes> shared) { publish_ = std::move(shared); }
  // A node missing from the cache is looked for in `shared` before it is read from the
  // database (null: no longer). Whoever put it there read it under the same key and checked its
  // hash, and it must match the hash asked for here, so the answer is the database's own.
  void ReadFrom(std::shared_ptr<SharedNodes> shared) { read_from_ = std::move(shared); }
  // An inner node's left (or right) child: the one in memory, else the saved one.
  std::shared_ptr<Node> Child(const Node& n, bool left);
  // Adds the node and every unsaved descendant to `batch`, computing hashes bottom-up, and marks
  // them saved. They keep their children in memory until `Flushed` is called after the batch
  // was written; then they let go of them (children are found by key from then on), so the
  // memory held stays bounded by the cache. Saved nodes do not enter the cache: it keeps the
  // nodes that reads asked for. The nodes enter the batch in key order: the database takes a
  // large batch of sorted keys several times faster than one in random order.
  void SaveBranch(const std::shared_ptr<Node>& node, platform::kv::Batch& batch);
  // Detaches the saved nodes' children. What no one else holds (most of the saved branch) is
  // freed on the node database's release thread: a large commit lets go of hundreds of
  // thousands of nodes, and freeing them would otherwise delay the caller. Only the detached
  // pointers travel to that thread, and a node freed there is one that no tree, cache or
  // iterator refers to any more. The previous release is waited for first, so at most one
  // saved branch's nodes are pending; a small branch is freed at once.
  void Flushed();
  // Returns once the nodes of the last `Flushed` are freed (for measurements that must not
  // overlap that work).
  void WaitReleased() { releaser_.Join(); }
  void SaveRoot(int64_t version, const RootRef& root, platform::kv::Batch& batch);
  void DeleteRoot(int64_t version, platform::kv::Batch& batch);
  // The database keys of the nodes created after version `kept`: what only the later versions
  // use (a node is never younger than its children, and the versions up to `kept` were saved
  // before any of them). Reads keys only, in one range. An error when the database fails.
  platform::Result<std::vector<Bytes>> NodesAfter(int64_t kept);
  // Deletes a node by a database key from `NodesAfter`.
  void DeleteNode(ByteView node_key, platform::kv::Batch& batch);
  // The root of saved version `version`, or none when no such version is stored: one read. An
  // error for a malformed root record or a failing database.
  platform::Result<std::optional<RootRef>> Root(int64_t version);
  // The latest version stored (0: none), from one seek to the end of the root records.
  platform::Result<int64_t> LatestVersion();
  // The versions stored after `kept`, ascending: one range read from `kept + 1`, so what it costs
  // follows the versions found there, not the chain's length.
  platform::Result<std::vector<int64_t>> VersionsAfter(int64_t kept);

 private:
  using LRU = std::list<std::shared_ptr<Node>>;

  // The database key of a node; valid until the next call.
  ByteView NodeKey(int64_t version, uint32_t nonce);
  Bytes FullKey(char kind, ByteView rest) const;
  std::shared_ptr<Node> ReadNode(int64_t version, uint32_t nonce, ByteView hash);
  // Lists the unsaved nodes under `node` in post-order into `order_`.
  void Gather(const std::shared_ptr<Node>& node);
  void CacheNode(const std::shared_ptr<Node>& node);

  std::shared_ptr<platform::kv::DB> db_;
  Bytes prefix_;
  size_t cache_size_;
  LRU lru_;  // front: most recent
  std::unordered_map<NodeId, LRU::iterator, NodeIdHash> cache_;
  std::vector<std::shared_ptr<Node>> unflushed_;  // saved inner nodes still holding children
  std::vector<Node*> order_;                      // the branch being saved, children first
  // What the release thread frees; the tree's own thread touches it only while no release runs.
  std::vector<std::shared_ptr<Node>> releasing_;
  platform::concurrency::Thread releaser_;  // declared after what it frees: joined first
  std::shared_ptr<SharedNodes> publish_;
  std::shared_ptr<SharedNodes> read_from_;
  Bytes key_buf_;
  Bytes value_buf_;
  uint32_t last_nonce_ = 0;  // of the branch being saved
};

}  // namespace framework::iavl
