#include "engine/crypto/merkle/simple_tree.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <memory>

#include "platform/amino/wire.h"
#include "platform/crypto/hash.h"
#include "platform/encoding/hex.h"

namespace engine::crypto::merkle {
namespace {

Bytes ToBytes(const platform::crypto::Hash32& h) { return Bytes(h.begin(), h.end()); }

platform::crypto::Hash32 LeafRaw(ByteView leaf) {
  platform::crypto::Sha256Hasher h;
  const uint8_t p = 0x00;
  h.Write(ByteView(&p, 1));
  h.Write(leaf);
  return h.Sum();
}

platform::crypto::Hash32 InnerRaw(ByteView l, ByteView r) {
  uint8_t buf[65];
  buf[0] = 0x01;
  std::copy(l.begin(), l.end(), buf + 1);
  std::copy(r.begin(), r.end(), buf + 1 + l.size());
  return platform::crypto::Sha256(ByteView(buf, 1 + l.size() + r.size()));
}

// Roots of subtrees computed bottom-up over contiguous ranges.
platform::crypto::Hash32 RootOf(const Bytes* items, int64_t n) {
  if (n == 1) return LeafRaw(items[0]);
  const int64_t k = getSplitPoint(n);
  const auto l = RootOf(items, k);
  const auto r = RootOf(items + k, n - k);
  return InnerRaw(l, r);
}

std::string HexUpper(ByteView b) { return platform::encoding::HexEncodeUpper(b); }

struct Node {
  Bytes hash;
  Node* parent = nullptr;
  Node* left = nullptr;   // sibling on the left, when this node is a right half
  Node* right = nullptr;  // sibling on the right, when this node is a left half
};

Node* Trails(const std::vector<Bytes>& items, size_t from, size_t n,
             std::vector<std::unique_ptr<Node>>& pool, std::vector<Node*>& leaves) {
  if (n == 1) {
    pool.push_back(std::make_unique<Node>());
    Node* leaf = pool.back().get();
    leaf->hash = leafHash(items[from]);
    leaves.push_back(leaf);
    return leaf;
  }
  const auto k = static_cast<size_t>(getSplitPoint(static_cast<int64_t>(n)));
  Node* l = Trails(items, from, k, pool, leaves);
  Node* r = Trails(items, from + k, n - k, pool, leaves);
  pool.push_back(std::make_unique<Node>());
  Node* root = pool.back().get();
  root->hash = innerHash(l->hash, r->hash);
  l->parent = root;
  r->parent = root;
  l->right = r;
  r->left = l;
  return root;
}

}  // namespace

Bytes leafHash(ByteView leaf) { return ToBytes(LeafRaw(leaf)); }

Bytes innerHash(ByteView left, ByteView right) {
  Bytes buf;
  buf.reserve(1 + left.size() + right.size());
  buf.push_back(0x01);
  platform::Append(buf, left);
  platform::Append(buf, right);
  return ToBytes(platform::crypto::Sha256(buf));
}

int64_t getSplitPoint(int64_t n) {
  if (n < 1) throw platform::Panic("Trying to split a tree with size < 1");
  const auto u = static_cast<uint64_t>(n);
  uint64_t k = uint64_t(1) << (std::bit_width(u) - 1);
  if (k == u) k >>= 1;
  return static_cast<int64_t>(k);
}

Bytes SimpleHashFromByteSlices(const std::vector<Bytes>& items) {
  if (items.empty()) return {};
  return ToBytes(RootOf(items.data(), static_cast<int64_t>(items.size())));
}

Bytes KVPairBytes(ByteView key, ByteView value) {
  Bytes out;
  platform::amino::PutByteSlice(out, key);
  platform::amino::PutByteSlice(out, value);
  return out;
}

void SimpleMap::Set(std::string_view key, ByteView value) {
  auto h = platform::crypto::Sha256(value);
  kvs_.emplace_back(platform::ToBytes(key), Bytes(h.begin(), h.end()));
  sorted_ = false;
}

void SimpleMap::Sort() {
  if (sorted_) return;
  std::stable_sort(kvs_.begin(), kvs_.end(), [](const auto& a, const auto& b) {
    if (int c = platform::Compare(a.first, b.first); c != 0) return c < 0;
    return platform::Compare(a.second, b.second) < 0;
  });
  sorted_ = true;
}

Bytes SimpleMap::Hash() {
  Sort();
  std::vector<Bytes> leaves;
  leaves.reserve(kvs_.size());
  for (const auto& [k, v] : kvs_) leaves.push_back(KVPairBytes(k, v));
  return SimpleHashFromByteSlices(leaves);
}

std::vector<std::pair<Bytes, Bytes>> SimpleMap::KVPairs() {
  Sort();
  return kvs_;
}

Bytes SimpleHashFromMap(const std::map<std::string, Bytes>& m) {
  SimpleMap sm;
  for (const auto& [k, v] : m) sm.Set(k, v);
  return sm.Hash();
}

SimpleProofs SimpleProofsFromByteSlices(const std::vector<Bytes>& items) {
  SimpleProofs out;
  if (items.empty()) return out;
  std::vector<std::unique_ptr<Node>> pool;
  std::vector<Node*> leaves;
  Node* root = Trails(items, 0, items.size(), pool, leaves);
  out.rootHash = root->hash;
  out.proofs.reserve(leaves.size());
  for (size_t i = 0; i < leaves.size(); ++i) {
    SimpleProof p;
    p.Total = static_cast<int64_t>(items.size());
    p.Index = static_cast<int64_t>(i);
    p.LeafHash = leaves[i]->hash;
    for (Node* n = leaves[i]; n != nullptr; n = n->parent) {
      if (n->left) {
        p.Aunts.push_back(n->left->hash);
      } else if (n->right) {
        p.Aunts.push_back(n->right->hash);
      }
    }
    out.proofs.push_back(std::move(p));
  }
  return out;
}

Bytes computeHashFromAunts(int64_t index, int64_t total, ByteView leafHash,
                           const std::vector<Bytes>& innerHashes, size_t count) {
  if (index >= total || index < 0 || total <= 0) return {};
  if (total == 1) {
    if (count != 0) return {};
    return Bytes(leafHash.begin(), leafHash.end());
  }
  if (count == 0) return {};
  const int64_t k = getSplitPoint(total);
  const Bytes& last = innerHashes[count - 1];
  if (index < k) {
    Bytes left = computeHashFromAunts(index, k, leafHash, innerHashes, count - 1);
    if (left.empty()) return {};
    return innerHash(left, last);
  }
  Bytes right = computeHashFromAunts(index - k, total - k, leafHash, innerHashes, count - 1);
  if (right.empty()) return {};
  return innerHash(last, right);
}

Bytes SimpleProof::ComputeRootHash() const {
  return computeHashFromAunts(Index, Total, LeafHash, Aunts, Aunts.size());
}

platform::Result<void> SimpleProof::Verify(ByteView rootHash, ByteView leaf) const {
  if (Total <= 0) return platform::Err("proof total must be positive");
  if (Index < 0) return platform::Err("proof index cannot be negative");
  const Bytes lh = leafHash(leaf);
  if (platform::Compare(lh, LeafHash) != 0) {
    return platform::Err(fmt::format("invalid leaf hash: wanted {} got {}", HexUpper(lh),
                                     HexUpper(LeafHash)));
  }
  const Bytes computed = ComputeRootHash();
  if (computed.empty() || platform::Compare(computed, rootHash) != 0) {
    return platform::Err(fmt::format("invalid root hash: wanted {} got {}", HexUpper(rootHash),
                                     HexUpper(computed)));
  }
  return {};
}

platform::Result<void> SimpleProof::ValidateBasic() const {
  if (Total < 0) return platform::Err("negative Total");
  if (Index < 0) return platform::Err("negative Index");
  if (LeafHash.size() != 32) {
    return platform::Err(fmt::format("expected LeafHash size to be {}, got {}", 32, LeafHash.size()));
  }
  if (Aunts.size() > kMaxAunts) {
    return platform::Err(
        fmt::format("expected no more than {} aunts, got {}", kMaxAunts, Aunts.size()));
  }
  for (size_t i = 0; i < Aunts.size(); ++i) {
    if (Aunts[i].size() != 32) {
      return platform::Err(
          fmt::format("expected Aunts#{} size to be {}, got {}", i, 32, Aunts[i].size()));
    }
  }
  return {};
}

std::string SimpleProof::StringIndented(std::string_view indent) const {
  std::string aunts = "[";
  for (size_t i = 0; i < Aunts.size(); ++i) {
    if (i) aunts += " ";
    aunts += HexUpper(Aunts[i]);
  }
  aunts += "]";
  return fmt::format("SimpleProof{{\n{}  Aunts: {}\n{}}}", indent, aunts, indent);
}

}  // namespace engine::crypto::merkle
