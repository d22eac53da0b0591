// The versioned, authenticated AVL tree. `ImmutableTree` is one saved version (or the working
// state) read through its root; `MutableTree` is the working state over the last saved version.
// Changes copy the saved nodes on their path (nodes the working state made itself change in
// place), so saving a version writes only the nodes the block changed plus the new root record:
// the cost grows with the changes, not with the tree's size. Every tree object is used by one
// thread at a time; iterators stay valid across later changes of the tree (they walk the root
// they were made on, and no change touches a node an iterator may see).
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "framework/iavl/nodedb.h"
#include "platform/kv/db.h"

namespace framework::iavl {

// A value that a reader on this thread read moments ago from a saved version, left for a tree
// of the same contents to take (see MutableTree::TakeReadsAhead) instead of walking its own
// path to it. Kept under the version's root hash and the key: a root hash fixes the value of
// every key (absent included), so what is taken is what the walk would find. Per thread; each
// is taken once; the few kept last stay, the oldest give way.
void KeepReadAhead(ByteView rootHash, ByteView key, const std::optional<Bytes>& value);

class ImmutableTree {
 public:
  ImmutableTree(std::shared_ptr<NodeDB> ndb, std::shared_ptr<Node> root, int64_t version)
      : ndb_(std::move(ndb)), root_(std::move(root)), version_(version) {}

  int64_t Version() const { return version_; }
  int64_t Size() const { return root_ ? root_->size : 0; }
  // The root hash; empty for an empty tree. Requires a saved tree.
  Bytes Hash() const;
  std::optional<Bytes> Get(ByteView key) const;
  bool Has(ByteView key) const { return Get(key).has_value(); }
  // Over [start, end), empty bounds open.
  std::unique_ptr<platform::kv::Iterator> Iterator(ByteView start, ByteView end, bool ascending) const;

  const std::shared_ptr<Node>& Root() const { return root_; }
  const std::shared_ptr<NodeDB>& NodeDatabase() const { return ndb_; }

 private:
  std::shared_ptr<NodeDB> ndb_;
  std::shared_ptr<Node> root_;
  int64_t version_;
};

class MutableTree {
 public:
  // The tree stored in `db` under `prefix`, empty until a version is loaded.
  MutableTree(std::shared_ptr<platform::kv::DB> db, Bytes prefix, size_t cache_size = 100000);

  // Loads the latest saved version (none: an empty tree at version 0); answers its version.
  platform::Result<int64_t> Load();
  // Loads version `version` (0: the empty tree). Versions saved after it are forgotten: the next
  // saved version deletes them (their roots and the nodes only they use) in its own batch, so
  // they stay gone after a restart and stay in place when no version is saved. An error when the
  // version was never saved. Reads the loaded root and what lies after it, never the older
  // roots, so a start costs the same however long the chain.
  platform::Result<int64_t> LoadVersion(int64_t version);

  std::optional<Bytes> Get(ByteView key) const;
  // While the working state is the last saved version, a read first takes a value kept for
  // that version's root hash on this thread (see KeepReadAhead). Off by default.
  void TakeReadsAhead(bool on) { take_reads_ahead_ = on; }
  // Returns true when the key existed (the value was replaced).
  bool Set(ByteView key, ByteView value);
  // Returns the removed value, or none when the key was absent.
  std::optional<Bytes> Remove(ByteView key);
  // The working state's nodes stay as they are from now on: later changes copy them.
  std::unique_ptr<platform::kv::Iterator> Iterator(ByteView start, ByteView end, bool ascending) const {
    ++edit_;
    return Working().Iterator(start, end, ascending);
  }

  // Saves the working state as version `Version() + 1` into `batch`, with the deletion of the
  // versions a `LoadVersion` forgot; answers the root hash and the version. Call `Flushed` once
  // the batch is written.
  std::pair<Bytes, int64_t> SaveVersion(platform::kv::Batch& batch);
  void Flushed() { ndb_->Flushed(); }
  // Returns once the nodes the last save let go of are freed (see NodeDB::Flushed).
  void WaitReleased() { ndb_->WaitReleased(); }
  // SaveVersion into a batch of its own, written durably.
  platform::Result<std::pair<Bytes, int64_t>> SaveVersionSync();

  // The last saved (or loaded) version and its hash.
  int64_t Version() const { return version_; }
  Bytes LastHash() const;
  // Whether `version` is a saved version of the current history: one up to `Version()` (the
  // versions a `LoadVersion` forgot are not, though they stay stored until the next save).
  // Versions before the last are looked up in the database, which keeps every saved root: the
  // tree holds only the last one, so its memory does not grow with the chain. False when the
  // database cannot be read.
  bool VersionExists(int64_t version) const;
  // Whether `version` is stored, or the error that kept its root record from being read: a
  // stored version that cannot be read is a failure of the store, not an absent version.
  platform::Result<bool> HasVersion(int64_t version) const;
  // A read-only view of a saved version (0: the empty tree); an error when it does not exist.
  // A version before the last reads its root record from the database.
  platform::Result<ImmutableTree> GetImmutable(int64_t version) const;

 private:
  ImmutableTree Working() const { return ImmutableTree(ndb_, root_, version_ + 1); }

  std::shared_ptr<platform::kv::DB> db_;
  std::shared_ptr<NodeDB> ndb_;
  std::shared_ptr<Node> root_;       // working root
  std::shared_ptr<Node> last_root_;  // root of the last saved version
  int64_t version_ = 0;
  mutable uint64_t edit_ = 1;       // the working edit (see Node::edit)
  bool take_reads_ahead_ = false;
  // What the last LoadVersion forgot and the next saved version deletes.
  std::vector<int64_t> forgotten_versions_;
  std::vector<Bytes> forgotten_nodes_;  // database keys
};

}  // namespace framework::iavl
