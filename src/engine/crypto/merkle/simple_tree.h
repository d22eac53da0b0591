// Simple Merkle trees: the root of a list of byte strings (leaf = SHA-256(0x00 || item), inner
// node = SHA-256(0x01 || left || right), split at the largest power of two below the count; an
// empty list has the empty root), the root of a table of named values, and proofs that one item
// sits at a given place. Pure functions over their arguments; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/amino/fields.h"
#include "platform/bytes.h"
#include "platform/error.h"

namespace engine::crypto::merkle {

using platform::ByteView;
using platform::Bytes;

Bytes leafHash(ByteView leaf);
Bytes innerHash(ByteView left, ByteView right);
int64_t getSplitPoint(int64_t n);

Bytes SimpleHashFromByteSlices(const std::vector<Bytes>& items);
// Each entry's leaf is varint(len(key)) || key || varint(32) || SHA-256(value); leaves sorted
// by key (then value hash) in byte order.
Bytes SimpleHashFromMap(const std::map<std::string, Bytes>& m);

// Leaf bytes of a key/value pair as a simple map stores it (the value already hashed).
Bytes KVPairBytes(ByteView key, ByteView value);

struct SimpleProof {
  int64_t Total = 0;
  int64_t Index = 0;
  Bytes LeafHash;
  std::vector<Bytes> Aunts;

  // Checks that `leaf` is item Index of a tree of Total items whose root is `rootHash`.
  platform::Result<void> Verify(ByteView rootHash, ByteView leaf) const;
  // The root the proof implies; empty when the proof does not fit Total and Index.
  Bytes ComputeRootHash() const;
  // Shape checks only.
  platform::Result<void> ValidateBasic() const;
  std::string String() const { return StringIndented(""); }
  std::string StringIndented(std::string_view indent) const;

  bool operator==(const SimpleProof&) const = default;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("merkle.SimpleProof", a::Field(1, "total", &SimpleProof::Total),
                     a::Field(2, "index", &SimpleProof::Index),
                     a::Field(3, "leaf_hash", &SimpleProof::LeafHash),
                     a::Field(4, "aunts", &SimpleProof::Aunts));
  }
};

inline constexpr size_t kMaxAunts = 100;

struct SimpleProofs {
  Bytes rootHash;
  std::vector<SimpleProof> proofs;
};
// One proof per item, in item order; an empty list gives an empty root and no proofs.
SimpleProofs SimpleProofsFromByteSlices(const std::vector<Bytes>& items);

Bytes computeHashFromAunts(int64_t index, int64_t total, ByteView leafHash,
                           const std::vector<Bytes>& innerHashes, size_t count);

// A table under construction. Keys set twice stay twice.
class SimpleMap {
 public:
  void Set(std::string_view key, ByteView value);
  Bytes Hash();
  // Sorted (key, value-hash) pairs, a copy.
  std::vector<std::pair<Bytes, Bytes>> KVPairs();

 private:
  void Sort();
  std::vector<std::pair<Bytes, Bytes>> kvs_;
  bool sorted_ = false;
};

}  // namespace engine::crypto::merkle
