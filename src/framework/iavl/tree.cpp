#include "framework/iavl/tree.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace framework::iavl {
namespace {

using NodePtr = std::shared_ptr<Node>;

NodePtr LeftOf(NodeDB& ndb, const Node& n) { return n.left ? n.left : ndb.GetNode(n.left_hash); }
NodePtr RightOf(NodeDB& ndb, const Node& n) { return n.right ? n.right : ndb.GetNode(n.right_hash); }

// Changes under construction: every function below returns new nodes of `version` and never
// alters a node it did not create itself.
struct Editor {
  NodeDB& ndb;
  int64_t version;

  NodePtr Clone(const Node& n) const {
    auto c = std::make_shared<Node>();
    c->key = n.key;
    c->version = version;
    c->height = n.height;
    c->size = n.size;
    c->left_hash = n.left_hash;
    c->right_hash = n.right_hash;
    c->left = n.left;
    c->right = n.right;
    return c;
  }

  NodePtr Leaf(ByteView key, ByteView value) const {
    auto n = std::make_shared<Node>();
    n->key.assign(key.begin(), key.end());
    n->value.assign(value.begin(), value.end());
    n->version = version;
    return n;
  }

  NodePtr Inner(Bytes key, NodePtr left, NodePtr right) const {
    auto n = std::make_shared<Node>();
    n->key = std::move(key);
    n->version = version;
    n->left = std::move(left);
    n->right = std::move(right);
    Fix(*n);
    return n;
  }

  void SetLeft(Node& n, NodePtr child) const {
    n.left = std::move(child);
    n.left_hash.clear();
  }
  void SetRight(Node& n, NodePtr child) const {
    n.right = std::move(child);
    n.right_hash.clear();
  }

  void Fix(Node& n) const {
    NodePtr l = LeftOf(ndb, n), r = RightOf(ndb, n);
    n.height = static_cast<int8_t>(std::max(l->height, r->height) + 1);
    n.size = l->size + r->size;
  }

  int Balance(const Node& n) const {
    return LeftOf(ndb, n)->height - RightOf(ndb, n)->height;
  }

  // `n` is new; its left child moves up.
  NodePtr RotateRight(NodePtr n) const {
    NodePtr l = Clone(*LeftOf(ndb, *n));
    SetLeft(*n, RightOf(ndb, *l));
    Fix(*n);
    SetRight(*l, n);
    Fix(*l);
    return l;
  }

  NodePtr RotateLeft(NodePtr n) const {
    NodePtr r = Clone(*RightOf(ndb, *n));
    SetRight(*n, LeftOf(ndb, *r));
    Fix(*n);
    SetLeft(*r, n);
    Fix(*r);
    return r;
  }

  NodePtr Rebalance(NodePtr n) const {
    int b = Balance(*n);
    if (b > 1) {
      NodePtr l = LeftOf(ndb, *n);
      if (Balance(*l) >= 0) return RotateRight(n);
      SetLeft(*n, RotateLeft(Clone(*l)));
      return RotateRight(n);
    }
    if (b < -1) {
      NodePtr r = RightOf(ndb, *n);
      if (Balance(*r) <= 0) return RotateLeft(n);
      SetRight(*n, RotateRight(Clone(*r)));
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
      return Leaf(key, value);
    }
    NodePtr c = Clone(*n);
    if (platform::Compare(key, n->key) < 0) {
      SetLeft(*c, Set(LeftOf(ndb, *n), key, value, updated));
    } else {
      SetRight(*c, Set(RightOf(ndb, *n), key, value, updated));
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
      if (platform::Compare(key, n->key) == 0) return Removal{true, nullptr, std::nullopt, n->value};
      return Removal{};
    }
    if (platform::Compare(key, n->key) < 0) {
      Removal r = Remove(LeftOf(ndb, *n), key);
      if (!r.removed) return r;
      if (!r.node) return Removal{true, RightOf(ndb, *n), n->key, std::move(r.value)};
      NodePtr c = Clone(*n);
      SetLeft(*c, r.node);
      Fix(*c);
      return Removal{true, Rebalance(c), std::move(r.new_key), std::move(r.value)};
    }
    Removal r = Remove(RightOf(ndb, *n), key);
    if (!r.removed) return r;
    if (!r.node) return Removal{true, LeftOf(ndb, *n), std::nullopt, std::move(r.value)};
    NodePtr c = Clone(*n);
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

}  // namespace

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
  auto roots = ndb_->Roots();
  if (!roots) return platform::Err(roots.error());
  int64_t latest = roots->empty() ? 0 : roots->rbegin()->first;
  return LoadVersion(latest);
}

platform::Result<int64_t> MutableTree::LoadVersion(int64_t version) {
  auto roots = ndb_->Roots();
  if (!roots) return platform::Err(roots.error());
  roots_ = std::move(*roots);
  NodePtr root;
  if (version != 0) {
    auto it = roots_.find(version);
    if (it == roots_.end()) {
      int64_t latest = roots_.empty() ? 0 : roots_.rbegin()->first;
      return platform::Err(fmt::format("wanted to load target {} but only found up to {}", version, latest));
    }
    if (!it->second.empty()) {
      try {
        root = ndb_->GetNode(it->second);
      } catch (const platform::Panic& p) {
        return platform::Err(p.what());
      }
    }
  }
  roots_.erase(roots_.upper_bound(version), roots_.end());
  root_ = root;
  last_root_ = root;
  version_ = version;
  return version;
}

bool MutableTree::Set(ByteView key, ByteView value) {
  Editor ed{*ndb_, version_ + 1};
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
  Editor ed{*ndb_, version_ + 1};
  auto r = ed.Remove(root_, key);
  if (!r.removed) return std::nullopt;
  root_ = r.node;
  return std::move(r.value);
}

std::pair<Bytes, int64_t> MutableTree::SaveVersion(platform::kv::Batch& batch) {
  int64_t version = version_ + 1;
  Bytes hash;
  if (root_) {
    ndb_->SaveBranch(*root_, batch);
    hash = root_->hash;
  }
  ndb_->SaveRoot(version, hash, batch);
  roots_[version] = hash;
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

platform::Result<ImmutableTree> MutableTree::GetImmutable(int64_t version) const {
  // Version 0 is the state before the first commit: the empty tree.
  if (version == 0) return ImmutableTree(ndb_, nullptr, 0);
  auto it = roots_.find(version);
  if (it == roots_.end()) return platform::Err(fmt::format("version does not exist: {}", version));
  NodePtr root;
  if (!it->second.empty()) {
    try {
      root = ndb_->GetNode(it->second);
    } catch (const platform::Panic& p) {
      return platform::Err(p.what());
    }
  }
  return ImmutableTree(ndb_, root, version);
}

}  // namespace framework::iavl
