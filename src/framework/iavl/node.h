// A node of the versioned AVL tree. Leaves hold a key and a value; inner nodes hold the smallest
// key of their right subtree and the hashes of both children. A node is immutable once its hash
// is computed: changes build new nodes along the changed path (copy on write), so every saved
// version keeps its own root and shares the unchanged subtrees.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/bytes.h"
#include "platform/error.h"

namespace framework::iavl {

using platform::Bytes;
using platform::ByteView;

struct Node {
  Bytes key;
  Bytes value;         // leaves only
  int64_t version = 0;  // the version that created the node
  int8_t height = 0;    // 0 for a leaf
  int64_t size = 1;     // leaves below
  Bytes hash;           // empty until computed
  Bytes left_hash;
  Bytes right_hash;
  // Children in memory; null when only the hash is known (load through the node database).
  std::shared_ptr<Node> left;
  std::shared_ptr<Node> right;
  bool persisted = false;

  bool IsLeaf() const { return height == 0; }

  // The node's hash: SHA-256 over height, size and version (signed varints) and, for a leaf, the
  // length-prefixed key and the length-prefixed SHA-256 of the value, for an inner node the
  // length-prefixed child hashes. Requires the children's hashes.
  Bytes ComputeHash() const;
  // The stored form: height, size and version as signed varints, the length-prefixed key, then
  // the length-prefixed value (leaf) or child hashes (inner node).
  Bytes Encode() const;
  // Reads the stored form; `hash` is the hash it was stored under.
  static platform::Result<std::shared_ptr<Node>> Decode(ByteView data, ByteView hash);
};

}  // namespace framework::iavl
