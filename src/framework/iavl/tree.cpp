#include "framework/iavl/tree.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

namespace framework::iavl {
namespace {

using NodePtr = std::shared_ptr<Node>;

NodePtr LeftOf(NodeDB& ndb, const Node& n) { return ndb.Child(n, true); }
NodePtr RightOf(NodeDB& ndb, const Node& n) { return ndb.Child(n, false); }

// Changes under construction. A node is "mine" when this edit made it: it is unsaved and no
// saved version or open iterator can see it, so it is changed in place. Every other node is
// copied before it changes.
struct Editor {
  NodeDB& ndb;
  int64_t version;
  uint64_t edit;

  bool Mine(const Node& n) const { return !n.persisted && n.edit == edit; }

  NodePtr Clone(const Node& n) const {
    auto c = std::make_shared<Node>();
    c->key = n.key;
    c->version = version;
    c->height = n.height;
    c->size = n.size;
    c->left_hash = n.left_hash;
    c->right_hash = n.right_hash;
    c->left_version = n.left_version;
    c->right_version = n.right_version;
    c->left_nonce = n.left_nonce;
    c->right_nonce = n.right_nonce;
    c->left = n.left;
    c->right = n.right;
    c->edit = edit;
    return c;
  }

  NodePtr Own(NodePtr n) const { return Mine(*n) ? n : Clone(*n); }

  NodePtr Leaf(ByteView key, ByteView value) const {
    auto n = std::make_shared<Node>();
    n->key.assign(key.begin(), key.end());
    n->value.assign(value.begin(), value.end());
    n->version = version;
    n->edit = edit;
    return n;
  }

  NodePtr Inner(Bytes key, NodePtr left, NodePtr right) const {
    auto n = std::make_shared<Node>();
    n->key = std::move(key);
    n->version = version;
    n->edit = edit;
    n->left = std::move(left);
    n->right = std::move(right);
    Fix(*n);
    return n;
  }

  // The children of a node of mine stay attached once loaded, so later changes of the block
  // find them in memory; they are let go once the version is saved.
  NodePtr Left(Node& n) const {
    if (n.left) return n.left;
    NodePtr c = ndb.Child(n, true);
    if (Mine(n)) n.left = c;
    return c;
  }
  NodePtr Right(Node& n) const {
    if (n.right) return n.right;
    NodePtr c = ndb.Child(n, false);
    if (Mine(n)) n.right = c;
    return c;
  }

  void SetLeft(Node& n, NodePtr child) const { n.left = std::move(child); }
  void SetRight(Node& n, NodePtr child) const { n.right = std::move(child); }

  void Fix(Node& n) const {
    NodePtr l = Left(n), r = Right(n);
    n.height = static_cast<int8_t>(std::max(l->height, r->height) + 1);
    n.size = l->size + r->size;
  }

  int Balance(Node& n) const { return Left(n)->height - Right(n)->height; }

  // `n` is mine; its left child moves up.
  NodePtr RotateRight(NodePtr n) const {
    NodePtr l = Own(Left(*n));
    SetLeft(*n, Right(*l));
    Fix(*n);
    SetRight(*l, n);
    Fix(*l);
    return l;
  }

  NodePtr RotateLeft(NodePtr n) const {
    NodePtr r = Own(Right(*n));
    SetRight(*n, Left(*r));
    Fix(*n);
    SetLeft(*r, n);
    Fix(*r);
    return r;
  }

  NodePtr Rebalance(NodePtr n) const {
    int b = Balance(*n);
    if (b > 1) {
      NodePtr l = Left(*n);
      if (Balance(*l) >= 0) return RotateRight(n);
      SetLeft(*n, RotateLeft(Own(l)));
      return RotateRight(n);
    }
    if (b < -1) {
      NodePtr r = Right(*n);
      if (Balance(*r) <= 0) return RotateLeft(n);
      SetRight(*n, RotateRight(Own(r)));
      return RotateLeft(n);
    }
    return n;
  }

  NodePtr Set(const NodePtr& n, ByteView key, ByteView value, bool& updated) const {
    if (n->IsLeaf()) {
      int c = platform::Compare(key, n->key);
      if (c < 0) return Inner(n->key, Leaf(key, value), n);
      if (c > 0) return Inner(Bytes(key.begin(), key.end()), n, Leaf(key, value));
      updated = true;
      if (!Mine(*n)) return Leaf(key, value);
      n->value.assign(value.begin(), value.end());
      return n;
    }
    NodePtr c = Own(n);
    if (platform::Compare(key, c->key) < 0) {
      SetLeft(*c, Set(Left(*c), key, value, updated));
    } else {
      SetRight(*c, Set(Right(*c), key, value, updated));
    }
    if (updated) return c;
    Fix(*c);
    return Rebalance(c);
  }

  struct Removal {
    bool removed = false;
    NodePtr node;                   // the new subtree (null: it became empty)
    std::optional<Bytes> new_key;   // the subtree's new smallest key, when it changed
    Bytes value;
  };

  Removal Remove(const NodePtr& n, ByteView key) const {
    if (n->IsLeaf()) {
      if (platform::Compare(key, n->key) != 0) return Removal{};
      if (Mine(*n)) return Removal{true, nullptr, std::nullopt, std::move(n->value)};
      return Removal{true, nullptr, std::nullopt, n->value};
    }
    if (platform::Compare(key, n->key) < 0) {
      Removal r = Remove(Left(*n), key);
      if (!r.removed) return r;
      if (!r.node) return Removal{true, Right(*n), n->key, std::move(r.value)};
      NodePtr c = Own(n);
      SetLeft(*c, r.node);
      Fix(*c);
      return Removal{true, Rebalance(c), std::move(r.new_key), std::move(r.value)};
    }
    Removal r = Remove(Right(*n), key);
    if (!r.removed) return r;
    if (!r.node) return Removal{true, Left(*n), std::nullopt, std::move(r.value)};
    NodePtr c = Own(n);
    SetRight(*c, r.node);
    if (r.new_key) c->key = std::move(*r.new_key);
    Fix(*c);
    return Removal{true, Rebalance(c), std::nullopt, std::move(r.value)};
  }
};

class TreeIterator final : public platform::kv::Iterator {
 public:
  TreeIterator(std::shared_ptr<NodeDB> ndb, NodePtr root, ByteView start, ByteView end, bool ascending)
      : ndb_(std::move(ndb)), start_(start.begin(), start.end()), end_(end.begin(), end.end()), ascending_(ascending) {
    bool empty = !start_.empty() && !end_.empty() && platform::Compare(start_, end_) >= 0;
    if (root && !empty) stack_.push_back(std::move(root));
    Advance();
  }

  ByteView Start() const override { return start_; }
  ByteView End() const override { return end_; }
  bool Valid() const override { return current_ != nullptr; }
  void Next() override {
    if (!Valid()) throw platform::Panic("iterator is invalid");
    Advance();
  }
  ByteView Key() const override {
    if (!Valid()) throw platform::Panic("iterator is invalid");
    return current_->key;
  }
  ByteView Value() const override {
    if (!Valid()) throw platform::Panic("iterator is invalid");
    return current_->value;
  }
  platform::Result<void> Error() const override { return {}; }
  void Close() override {
    stack_.clear();
    current_.reset();
  }

 private:
  void Advance() {
    current_.reset();
    while (!stack_.empty()) {
      NodePtr n = std::move(stack_.back());
      stack_.pop_back();
      while (!n->IsLeaf()) {
        if (ascending_) {
          // Every key on the left is below the node's key.
          if (!start_.empty() && platform::Compare(start_, n->key) >= 0) {
            n = RightOf(*ndb_, *n);
          } else {
            stack_.push_back(RightOf(*ndb_, *n));
            n = LeftOf(*ndb_, *n);
          }
        } else {
          // Every key on the right is at or above the node's key.
          if (!end_.empty() && platform::Compare(end_, n->key) <= 0) {
            n = LeftOf(*ndb_, *n);
          } else {
            stack_.push_back(LeftOf(*ndb_, *n));
            n = RightOf(*ndb_, *n);
          }
        }
      }
      bool below_start = !start_.empty() && platform::Compare(n->key, start_) < 0;
      bool past_end = !end_.empty() && platform::Compare(n->key, end_) >= 0;
      if (ascending_) {
        if (below_start) continue;
        if (past_end) break;
      } else {
        if (past_end) continue;
        if (below_start) break;
      }
      current_ = std::move(n);
      return;
    }
    stack_.clear();
  }

  std::shared_ptr<NodeDB> ndb_;
  Bytes start_;
  Bytes end_;
  bool ascending_;
  std::vector<NodePtr> stack_;  // subtrees still to walk, the next on top
  NodePtr current_;
};

// What KeepReadAhead left on this thread.
struct ReadAhead {
  Bytes rootHash;
  Bytes key;
  std::optional<Bytes> value;
  bool kept = false;
};
constexpr size_t kReadsAhead = 8;

std::array<ReadAhead, kReadsAhead>& ReadsAhead() {
  thread_local std::array<ReadAhead, kReadsAhead> reads;
  return reads;
}

size_t& NextReadAhead() {
  thread_local size_t next = 0;
  return next;
}

std::optional<std::optional<Bytes>> TakeReadAhead(ByteView rootHash, ByteView key) {
  for (auto& r : ReadsAhead()) {
    if (r.kept && std::ranges::equal(r.key, key) && std::ranges::equal(r.rootHash, rootHash)) {
      r.kept = false;
      return std::move(r.value);
    }
  }
  return std::nullopt;
}

}  // namespace

void KeepReadAhead(ByteView rootHash, ByteView key, const std::optional<Bytes>& value) {
  if (rootHash.empty()) return;
  size_t& next = NextReadAhead();
  ReadAhead& r = ReadsAhead()[next];
  next = (next + 1) % kReadsAhead;
  r.rootHash.assign(rootHash.begin(), rootHash.end());
  r.key.assign(key.begin(), key.end());
  r.value = value;
  r.kept = true;
}

Bytes ImmutableTree::Hash() const {
  if (!root_) return Bytes();
  ByteView h = root_->Hash();
  return Bytes(h.begin(), h.end());
}

std::optional<Bytes> MutableTree::Get(ByteView key) const {
  // The working state has not moved from the saved version while its root is that version's.
  if (take_reads_ahead_ && root_ && root_ == last_root_ && root_->persisted) {
    if (auto kept = TakeReadAhead(root_->Hash(), key)) return std::move(*kept);
  }
  return Working().Get(key);
}

std::optional<Bytes> ImmutableTree::Get(ByteView key) const {
  if (!root_) return std::nullopt;
  NodePtr n = root_;
  while (!n->IsLeaf()) {
    n = platform::Compare(key, n->key) < 0 ? LeftOf(*ndb_, *n) : RightOf(*ndb_, *n);
  }
  if (platform::Compare(key, n->key) == 0) return n->value;
  return std::nullopt;
}

std::unique_ptr<platform::kv::Iterator> ImmutableTree::Iterator(ByteView start, ByteView end, bool ascending) const {
  return std::make_unique<TreeIterator>(ndb_, root_, start, end, ascending);
}

MutableTree::MutableTree(std::shared_ptr<platform::kv::DB> db, Bytes prefix, size_t cache_size)
    : db_(db), ndb_(std::make_shared<NodeDB>(std::move(db), std::move(prefix), cache_size)) {}

platform::Result<int64_t> MutableTree::Load() {
  auto latest = ndb_->LatestVersion();
  if (!latest) return platform::Err(latest.error());
  return LoadVersion(*latest);
}

platform::Result<int64_t> MutableTree::LoadVersion(int64_t version) {
  NodePtr root;
  if (version != 0) {
    std::optional<RootRef> ref;
    if (version > 0) {
      auto found = ndb_->Root(version);
      if (!found) return platform::Err(found.error());
      ref = std::move(*found);
    }
    if (!ref) {
      auto latest = ndb_->LatestVersion();
      if (!latest) return platform::Err(latest.error());
      return platform::Err(fmt::format("wanted to load target {} but only found up to {}", version, *latest));
    }
    if (!ref->hash.empty()) {
      try {
        root = ndb_->GetNode(ref->node_version, ref->node_nonce, ref->hash);
      } catch (const platform::Panic& p) {
        return platform::Err(p.what());
      }
    }
  }
  // The later versions stay stored until the next saved version deletes them with its batch.
  auto forgotten = ndb_->VersionsAfter(version);
  if (!forgotten) return platform::Err(forgotten.error());
  auto nodes = ndb_->NodesAfter(version);
  if (!nodes) return platform::Err(nodes.error());
  forgotten_versions_ = std::move(*forgotten);
  forgotten_nodes_ = std::move(*nodes);
  root_ = root;
  last_root_ = root;
  version_ = version;
  ++edit_;
  return version;
}

bool MutableTree::Set(ByteView key, ByteView value) {
  Editor ed{*ndb_, version_ + 1, edit_};
  if (!root_) {
    root_ = ed.Leaf(key, value);
    return false;
  }
  bool updated = false;
  root_ = ed.Set(root_, key, value, updated);
  return updated;
}

std::optional<Bytes> MutableTree::Remove(ByteView key) {
  if (!root_) return std::nullopt;
  Editor ed{*ndb_, version_ + 1, edit_};
  auto r = ed.Remove(root_, key);
  if (!r.removed) return std::nullopt;
  root_ = r.node;
  return std::move(r.value);
}

std::pair<Bytes, int64_t> MutableTree::SaveVersion(platform::kv::Batch& batch) {
  int64_t version = version_ + 1;
  // Deletions first: a node of the new version may equal one of a forgotten version.
  for (int64_t v : forgotten_versions_) ndb_->DeleteRoot(v, batch);
  for (const Bytes& k : forgotten_nodes_) ndb_->DeleteNode(k, batch);
  // Released, not cleared: a return over a long stretch of versions lists many of them.
  forgotten_versions_ = {};
  forgotten_nodes_ = {};
  RootRef root;
  if (root_) {
    ndb_->SaveBranch(root_, batch);
    root.hash.assign(root_->hash.begin(), root_->hash.end());
    root.node_version = root_->version;
    root.node_nonce = root_->nonce;
  }
  ndb_->SaveRoot(version, root, batch);
  Bytes hash = std::move(root.hash);
  version_ = version;
  last_root_ = root_;
  return {hash, version};
}

platform::Result<std::pair<Bytes, int64_t>> MutableTree::SaveVersionSync() {
  auto batch = db_->NewBatch();
  auto out = SaveVersion(*batch);
  auto w = batch->WriteSync();
  batch->Close();
  if (!w) return platform::Err(w.error());
  Flushed();
  return out;
}

Bytes MutableTree::LastHash() const {
  if (!last_root_) return Bytes();
  ByteView h = last_root_->Hash();
  return Bytes(h.begin(), h.end());
}

bool MutableTree::VersionExists(int64_t version) const {
  auto has = HasVersion(version);
  return has && *has;
}

platform::Result<bool> MutableTree::HasVersion(int64_t version) const {
  if (version <= 0 || version > version_) return false;
  if (version == version_) return true;
  auto root = ndb_->Root(version);
  if (!root) return platform::Err(root.error());
  return root->has_value();
}

platform::Result<ImmutableTree> MutableTree::GetImmutable(int64_t version) const {
  // Version 0 is the state before the first commit: the empty tree.
  if (version == 0) return ImmutableTree(ndb_, nullptr, 0);
  auto missing = [version] { return platform::Err(fmt::format("version does not exist: {}", version)); };
  // Stored versions after the last one are forgotten ones that the next save deletes.
  if (version < 0 || version > version_) return missing();
  if (version == version_) return ImmutableTree(ndb_, last_root_, version);
  auto ref = ndb_->Root(version);
  if (!ref) return platform::Err(ref.error());
  if (!ref->has_value()) return missing();
  NodePtr root;
  if (!(*ref)->hash.empty()) {
    try {
      root = ndb_->GetNode((*ref)->node_version, (*ref)->node_nonce, (*ref)->hash);
    } catch (const platform::Panic& p) {
      return platform::Err(p.what());
    }
  }
  return ImmutableTree(ndb_, root, version);
}

}  // namespace framework::iavl
