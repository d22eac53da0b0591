// Proofs that a key holds a value in a saved version of the tree, or that it holds none.
//
// A `RangeProof` carries one or more consecutive leaves of the tree (key, value hash, version)
// and the inner nodes needed to hash them up to the root: `LeftPath` is the path from the root
// down to the first leaf, and `InnerNodes[i]` the path from the right sibling of the deepest
// left turn not yet used down to leaf i + 1 (always the leftmost path of that subtree, which is
// what makes the leaves consecutive). A proof of a present key carries its leaf; a proof of an
// absent key carries its neighbours (the largest key below it and the smallest above it, one
// of them when the key lies outside the tree). A proof with no leaves and no paths stands for
// the empty tree, whose root hash is empty.
//
// Proofs are values; any thread. Verifying one never trusts its shape: malformed proofs give
// errors, never a wrong answer.
#pragma once

#include <optional>
#include <vector>

#include "framework/iavl/tree.h"
#include "platform/amino/fields.h"

namespace framework::iavl {

// One inner node on a path: exactly one of `Left` and `Right` holds the sibling's hash; the
// other side is where the path goes on (Left empty: the path goes left).
struct ProofInnerNode {
  int8_t Height = 0;
  int64_t Size = 0;
  int64_t Version = 0;
  Bytes Left;
  Bytes Right;

  // The node's hash with `child` on the path's side; an error when the node has both or no
  // sibling hash.
  platform::Result<Bytes> Hash(ByteView child) const;
  bool operator==(const ProofInnerNode&) const = default;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("iavl.proofInnerNode", a::Field(1, "height", &ProofInnerNode::Height),
                     a::Field(2, "size", &ProofInnerNode::Size),
                     a::Field(3, "version", &ProofInnerNode::Version),
                     a::Field(4, "left", &ProofInnerNode::Left),
                     a::Field(5, "right", &ProofInnerNode::Right));
  }
};

struct ProofLeafNode {
  Bytes Key;
  Bytes ValueHash;  // SHA-256 of the value
  int64_t Version = 0;

  Bytes Hash() const;
  bool operator==(const ProofLeafNode&) const = default;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("iavl.proofLeafNode", a::Field(1, "key", &ProofLeafNode::Key),
                     a::Field(2, "value", &ProofLeafNode::ValueHash),
                     a::Field(3, "version", &ProofLeafNode::Version));
  }
};

// Inner nodes from the top of a (sub)tree down to a leaf, top first.
struct PathToLeaf {
  std::vector<ProofInnerNode> Nodes;

  bool IsLeftmost() const;   // every step goes left
  bool IsRightmost() const;  // every step goes right
  bool operator==(const PathToLeaf&) const = default;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("iavl.PathToLeaf", a::Field(1, "nodes", &PathToLeaf::Nodes));
  }
};

struct RangeProof {
  std::vector<ProofInnerNode> LeftPath;
  std::vector<PathToLeaf> InnerNodes;
  std::vector<ProofLeafNode> Leaves;

  // Proofs from outside are refused beyond this many leaves (the proofs built here hold two).
  static constexpr size_t kMaxLeaves = 1024;

  struct Root {
    Bytes hash;            // empty for the empty tree
    bool tree_end = false;  // the last leaf is the last key of the tree
  };
  // Hashes the leaves up to the root, checking every inner path against the leaves it joins.
  platform::Result<Root> ComputeRootHash() const;
  // Both check the proof against `root` first.
  // The proof holds `key` with a value whose hash is SHA-256(value).
  platform::Result<void> VerifyItem(ByteView root, ByteView key, ByteView value) const;
  // The proof shows that `key` is not in the tree.
  platform::Result<void> VerifyAbsence(ByteView root, ByteView key) const;

  bool operator==(const RangeProof&) const = default;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("iavl.RangeProof", a::Field(1, "left_path", &RangeProof::LeftPath),
                     a::Field(2, "inner_nodes", &RangeProof::InnerNodes),
                     a::Field(3, "leaves", &RangeProof::Leaves));
  }

 private:
  platform::Result<void> CheckRoot(ByteView root, Root& out) const;
};

struct ValueAndProof {
  std::optional<Bytes> value;  // none when the key is absent
  RangeProof proof;            // of presence, or of absence
};

// The value of `key` in a saved version with its proof. An error when the tree's nodes cannot
// be read or the tree was never saved (its hashes are unknown).
platform::Result<ValueAndProof> GetWithProof(const ImmutableTree& tree, ByteView key);

}  // namespace framework::iavl
