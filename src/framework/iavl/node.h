// A node of the versioned AVL tree. Leaves hold a key and a value; inner nodes hold the smallest
// key of their right subtree and the hashes of both children. A saved node is immutable: changes
// build new nodes along the changed path (copy on write), so every saved version keeps its own
// root and shares the unchanged subtrees. Nodes of the working version that no saved version
// and no open iterator can see are changed in place instead, so a block that touches one path
// many times builds it once.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/bytes.h"
#include "platform/crypto/hash.h"
#include "platform/error.h"

namespace framework::iavl {

using platform::Bytes;
using platform::ByteView;
using NodeHash = platform::crypto::Hash32;

struct Node {
  Bytes key;
  Bytes value;          // leaves only
  int64_t version = 0;  // the version that created the node
  int64_t size = 1;     // leaves below
  // Valid once the node is saved (`persisted`).
  NodeHash hash{};
  // Inner nodes: the children's hashes, valid for a child that is saved. A child held in memory
  // (`left`/`right`) is the authority until the node is saved.
  NodeHash left_hash{};
  NodeHash right_hash{};
  // Inner nodes: the versions that created the children and their numbers within those
  // versions, which make up a child's database key.
  int64_t left_version = 0;
  int64_t right_version = 0;
  uint32_t left_nonce = 0;
  uint32_t right_nonce = 0;
  // The node's number within its version, given in the order the version saved its nodes (from
  // 1); valid once the node is saved.
  uint32_t nonce = 0;
  // Children in memory; null when only the hash is known (load through the node database).
  std::shared_ptr<Node> left;
  std::shared_ptr<Node> right;
  // The working edit that made the node: an unsaved node may be changed in place only by the
  // edit that made it (making an iterator starts a new edit).
  uint64_t edit = 0;
  int8_t height = 0;  // 0 for a leaf
  bool persisted = false;

  bool IsLeaf() const { return height == 0; }
  // The node's hash; empty until the node is saved.
  ByteView Hash() const { return persisted ? ByteView(hash) : ByteView(); }

  // The node's hash: SHA-256 over height, size and version (signed varints) and, for a leaf, the
  // length-prefixed key and the length-prefixed SHA-256 of the value, for an inner node the
  // length-prefixed child hashes. Requires the children's hashes; `scratch` is working space.
  NodeHash ComputeHash(Bytes& scratch) const;
  // The stored form, written to `out` (cleared first): height, size and version as signed
  // varints, the length-prefixed key, then the length-prefixed value (leaf) or each child's
  // length-prefixed hash followed by its version as a signed varint and its nonce as an
  // unsigned varint (inner node). The node's own hash is not stored: whoever refers to the node
  // knows it.
  void EncodeTo(Bytes& out) const;
  // Reads the stored form of the node with `hash` and `nonce`. An error for malformed bytes.
  static platform::Result<std::shared_ptr<Node>> Decode(ByteView data, ByteView hash, uint32_t nonce);
};

}  // namespace framework::iavl
