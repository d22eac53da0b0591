#include "framework/iavl/proof.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <span>

#include "platform/crypto/hash.h"
#include "platform/encoding/hex.h"
#include "platform/encoding/varint.h"

namespace framework::iavl {
namespace {

using NodePtr = std::shared_ptr<Node>;

void PutBytes(Bytes& out, ByteView b) {
  platform::encoding::PutUvarint(out, b.size());
  platform::Append(out, b);
}

Bytes Sha256(ByteView b) {
  auto h = platform::crypto::Sha256(b);
  return Bytes(h.begin(), h.end());
}

std::string Hex(ByteView b) { return platform::encoding::HexEncodeUpper(b); }

// The hash at the top of `path` with `hash` at its bottom.
platform::Result<Bytes> HashUp(std::span<const ProofInnerNode> path, Bytes hash) {
  for (size_t i = path.size(); i > 0; --i) {
    auto h = path[i - 1].Hash(hash);
    if (!h) return std::unexpected(h.error());
    hash = std::move(*h);
  }
  return hash;
}

bool AllLeft(std::span<const ProofInnerNode> path) {
  return std::ranges::all_of(path, [](const ProofInnerNode& n) { return n.Left.empty(); });
}
bool AllRight(std::span<const ProofInnerNode> path) {
  return std::ranges::all_of(path, [](const ProofInnerNode& n) { return n.Right.empty(); });
}

// A step of a walk from the root: the inner node and the side taken.
struct Step {
  NodePtr node;
  bool went_left;
};

// Walks from `n` down to a leaf, always to the `left` side (or always right).
NodePtr Descend(NodeDB& ndb, NodePtr n, bool left, std::vector<Step>& steps) {
  while (!n->IsLeaf()) {
    NodePtr next = ndb.Child(*n, left);
    steps.push_back(Step{std::move(n), left});
    n = std::move(next);
  }
  return n;
}

std::vector<ProofInnerNode> PathOf(std::span<const Step> steps) {
  std::vector<ProofInnerNode> out;
  out.reserve(steps.size());
  for (const Step& s : steps) {
    if (!s.node->persisted) throw platform::Panic("iavl: proof of a tree that was never saved");
    ProofInnerNode p{s.node->height, s.node->size, s.node->version, {}, {}};
    if (s.went_left) {
      p.Right.assign(s.node->right_hash.begin(), s.node->right_hash.end());
    } else {
      p.Left.assign(s.node->left_hash.begin(), s.node->left_hash.end());
    }
    out.push_back(std::move(p));
  }
  return out;
}

ProofLeafNode LeafOf(const Node& n) { return ProofLeafNode{n.key, Sha256(n.value), n.version}; }

}  // namespace

platform::Result<Bytes> ProofInnerNode::Hash(ByteView child) const {
  if (Left.empty() == Right.empty()) {
    return platform::Err("invalid proof: an inner node must hold exactly one sibling hash");
  }
  Bytes buf;
  buf.reserve(96);
  platform::encoding::PutVarint(buf, Height);
  platform::encoding::PutVarint(buf, Size);
  platform::encoding::PutVarint(buf, Version);
  if (Left.empty()) {
    PutBytes(buf, child);
    PutBytes(buf, Right);
  } else {
    PutBytes(buf, Left);
    PutBytes(buf, child);
  }
  return Sha256(buf);
}

Bytes ProofLeafNode::Hash() const {
  Bytes buf;
  buf.reserve(48 + Key.size());
  platform::encoding::PutVarint(buf, 0);
  platform::encoding::PutVarint(buf, 1);
  platform::encoding::PutVarint(buf, Version);
  PutBytes(buf, Key);
  PutBytes(buf, ValueHash);
  return Sha256(buf);
}

bool PathToLeaf::IsLeftmost() const { return AllLeft(Nodes); }
bool PathToLeaf::IsRightmost() const { return AllRight(Nodes); }

platform::Result<RangeProof::Root> RangeProof::ComputeRootHash() const {
  if (Leaves.empty()) {
    if (LeftPath.empty() && InnerNodes.empty()) return Root{Bytes(), true};
    return platform::Err("invalid proof: no leaves");
  }
  if (Leaves.size() > kMaxLeaves) return platform::Err("invalid proof: too many leaves");
  if (InnerNodes.size() != Leaves.size() - 1) {
    return platform::Err("invalid proof: need one inner path per leaf after the first");
  }
  size_t next_leaf = 0;
  size_t next_inner = 0;
  struct Part {
    Bytes hash;
    bool tree_end;
    bool done;
  };
  // Hashes the subtree above `path` with the next leaf at its bottom, then joins the leaves
  // that follow through the right siblings of the path's left turns, deepest first. The depth
  // of recursion is bounded by the number of leaves.
  std::function<platform::Result<Part>(std::span<const ProofInnerNode>, bool)> compute =
      [&](std::span<const ProofInnerNode> path, bool rightmost) -> platform::Result<Part> {
    const ProofLeafNode& leaf = Leaves[next_leaf++];
    auto hash = HashUp(path, leaf.Hash());
    if (!hash) return std::unexpected(hash.error());
    if (next_leaf == Leaves.size()) return Part{std::move(*hash), rightmost && AllRight(path), true};
    for (size_t k = path.size(); k > 0; --k) {
      const ProofInnerNode& turn = path[k - 1];
      if (turn.Right.empty()) continue;
      const auto& inner = InnerNodes[next_inner++].Nodes;
      // The next leaf in key order is the leftmost leaf of the right sibling.
      if (!AllLeft(inner)) return platform::Err("invalid proof: inner path does not lead to the next leaf");
      auto sub = compute(inner, rightmost && AllRight(path.first(k - 1)));
      if (!sub) return std::unexpected(sub.error());
      if (sub->hash != turn.Right) {
        return platform::Err(fmt::format("invalid proof: intermediate root hash {} doesn't match, got {}",
                                         Hex(turn.Right), Hex(sub->hash)));
      }
      if (sub->done) return Part{std::move(*hash), sub->tree_end, true};
    }
    return Part{std::move(*hash), false, false};
  };
  auto top = compute(LeftPath, true);
  if (!top) return std::unexpected(top.error());
  if (!top->done) return platform::Err("invalid proof: left over leaves");
  // Keys of consecutive leaves ascend in a well-formed tree; the hashes bind them, so this only
  // turns a forged order into a clear error.
  for (size_t i = 1; i < Leaves.size(); ++i) {
    if (platform::Compare(Leaves[i - 1].Key, Leaves[i].Key) >= 0) {
      return platform::Err("invalid proof: leaves out of order");
    }
  }
  return Root{std::move(top->hash), top->tree_end};
}

platform::Result<void> RangeProof::CheckRoot(ByteView root, Root& out) const {
  auto r = ComputeRootHash();
  if (!r) return std::unexpected(r.error());
  if (!std::ranges::equal(r->hash, root)) {
    return platform::Err(fmt::format("invalid root: expected {}, computed {}", Hex(root), Hex(r->hash)));
  }
  out = std::move(*r);
  return {};
}

platform::Result<void> RangeProof::VerifyItem(ByteView root, ByteView key, ByteView value) const {
  Root r;
  if (auto c = CheckRoot(root, r); !c) return c;
  auto it = std::ranges::find_if(Leaves, [&](const ProofLeafNode& l) { return platform::Compare(l.Key, key) == 0; });
  if (it == Leaves.end()) return platform::Err(fmt::format("leaf key not found in proof: {}", Hex(key)));
  if (it->ValueHash != Sha256(value)) return platform::Err("leaf value hash not same");
  return {};
}

platform::Result<void> RangeProof::VerifyAbsence(ByteView root, ByteView key) const {
  Root r;
  if (auto c = CheckRoot(root, r); !c) return c;
  if (Leaves.empty()) return {};  // the empty tree
  int first = platform::Compare(key, Leaves[0].Key);
  if (first < 0) {
    if (AllLeft(LeftPath)) return {};
    return platform::Err("absence not proved by left path");
  }
  if (first == 0) return platform::Err("absence disproved via item #0");
  for (size_t i = 1; i < Leaves.size(); ++i) {
    int c = platform::Compare(key, Leaves[i].Key);
    if (c < 0) return {};  // between two consecutive leaves
    if (c == 0) return platform::Err(fmt::format("absence disproved via item #{}", i));
  }
  if (r.tree_end) return {};  // past the last key of the tree
  return platform::Err("absence not proved by right leaf");
}

platform::Result<ValueAndProof> GetWithProof(const ImmutableTree& tree, ByteView key) {
  ValueAndProof out;
  const NodePtr& root = tree.Root();
  if (!root) return out;  // the empty tree
  if (!root->persisted) return platform::Err("iavl: proof of a tree that was never saved");
  NodeDB& ndb = *tree.NodeDatabase();
  try {
    std::vector<Step> steps;
    NodePtr n = root;
    while (!n->IsLeaf()) {
      bool left = platform::Compare(key, n->key) < 0;
      NodePtr next = ndb.Child(*n, left);
      steps.push_back(Step{std::move(n), left});
      n = std::move(next);
    }
    int c = platform::Compare(key, n->key);
    if (c == 0) {
      out.value = n->value;
      out.proof.LeftPath = PathOf(steps);
      out.proof.Leaves = {LeafOf(*n)};
      return out;
    }
    if (c < 0) {
      // `n` is the smallest key above; the largest below is the rightmost leaf left of the
      // deepest right turn.
      auto d = std::ranges::find_if(steps.rbegin(), steps.rend(), [](const Step& s) { return !s.went_left; });
      if (d == steps.rend()) {
        out.proof.LeftPath = PathOf(steps);
        out.proof.Leaves = {LeafOf(*n)};
        return out;
      }
      size_t at = static_cast<size_t>(steps.rend() - d) - 1;
      std::vector<Step> left_steps(steps.begin(), steps.begin() + static_cast<ptrdiff_t>(at));
      left_steps.push_back(Step{steps[at].node, true});
      NodePtr below = Descend(ndb, ndb.Child(*steps[at].node, true), false, left_steps);
      out.proof.LeftPath = PathOf(left_steps);
      out.proof.InnerNodes = {PathToLeaf{PathOf(std::span(steps).subspan(at + 1))}};
      out.proof.Leaves = {LeafOf(*below), LeafOf(*n)};
      return out;
    }
    // `n` is the largest key below; the smallest above is the leftmost leaf right of the
    // deepest left turn.
    out.proof.LeftPath = PathOf(steps);
    auto d = std::ranges::find_if(steps.rbegin(), steps.rend(), [](const Step& s) { return s.went_left; });
    if (d == steps.rend()) {
      out.proof.Leaves = {LeafOf(*n)};
      return out;
    }
    size_t at = static_cast<size_t>(steps.rend() - d) - 1;
    std::vector<Step> right_steps;
    NodePtr above = Descend(ndb, ndb.Child(*steps[at].node, false), true, right_steps);
    out.proof.InnerNodes = {PathToLeaf{PathOf(right_steps)}};
    out.proof.Leaves = {LeafOf(*n), LeafOf(*above)};
    return out;
  } catch (const platform::Panic& p) {
    return platform::Err(p.what());
  }
}

}  // namespace framework::iavl
