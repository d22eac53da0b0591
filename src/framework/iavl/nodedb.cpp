#include "framework/iavl/nodedb.h"

#include <algorithm>

#include "platform/encoding/hex.h"

namespace framework::iavl {
namespace {

void PutVersion(Bytes& out, int64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> shift));
}

Bytes VersionBytes(int64_t v) {
  Bytes out;
  PutVersion(out, v);
  return out;
}

void PutNonce(Bytes& out, uint32_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
}

uint64_t ReadBigEndian(ByteView b, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = (v << 8) | b[i];
  return v;
}

int64_t ReadVersion(ByteView b) { return static_cast<int64_t>(ReadBigEndian(b, 8)); }
uint32_t ReadNonce(ByteView b) { return static_cast<uint32_t>(ReadBigEndian(b, 4)); }

constexpr size_t kNodeIdBytes = 8 + 4;

void Check(platform::Result<void> r) {
  if (!r) throw platform::Panic(r.error().Text());
}

}  // namespace

NodeDB::NodeDB(std::shared_ptr<platform::kv::DB> db, Bytes prefix, size_t cache_size)
    : db_(std::move(db)), prefix_(std::move(prefix)), cache_size_(cache_size) {
  key_buf_ = prefix_;
  key_buf_.push_back('n');
}

Bytes NodeDB::FullKey(char kind, ByteView rest) const {
  Bytes k = prefix_;
  k.push_back(static_cast<uint8_t>(kind));
  platform::Append(k, rest);
  return k;
}

ByteView NodeDB::NodeKey(int64_t version, uint32_t nonce) {
  key_buf_.resize(prefix_.size() + 1);
  PutVersion(key_buf_, version);
  PutNonce(key_buf_, nonce);
  return key_buf_;
}

void NodeDB::CacheNode(const std::shared_ptr<Node>& node) {
  if (cache_size_ == 0) return;
  auto [it, added] = cache_.try_emplace(NodeId{node->version, node->nonce});
  if (!added) {
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  lru_.push_front(node);
  it->second = lru_.begin();
  if (lru_.size() > cache_size_) {
    cache_.erase(NodeId{lru_.back()->version, lru_.back()->nonce});
    lru_.pop_back();
  }
}

std::shared_ptr<Node> NodeDB::ReadNode(int64_t version, uint32_t nonce, ByteView hash) {
  ByteView key = NodeKey(version, nonce);
  auto raw = db_->Get(key);
  if (!raw) throw platform::Panic(raw.error().Text());
  if (!raw->has_value()) {
    throw platform::Panic("Value missing for hash " + platform::encoding::HexEncode(hash) + " corresponding to nodeKey " +
                          platform::encoding::HexEncode(key));
  }
  auto node = Node::Decode(**raw, hash, nonce);
  if (!node) throw platform::Panic("Error reading Node. bytes: " + node.error().Text());
  if ((*node)->version != version) throw platform::Panic("Error reading Node. bytes: node: stored under another version");
  // The key may hold another node than the one referred to: a damaged record, or a node of a
  // version saved again after the referring one was forgotten.
  if ((*node)->ComputeHash(value_buf_) != (*node)->hash) {
    throw platform::Panic("Error reading Node. bytes: node: hash mismatch under nodeKey " + platform::encoding::HexEncode(key));
  }
  return std::move(*node);
}

std::shared_ptr<Node> NodeDB::GetNode(int64_t version, uint32_t nonce, ByteView hash) {
  if (auto it = cache_.find(NodeId{version, nonce}); it != cache_.end()) {
    if (std::ranges::equal((*it->second)->hash, hash)) {
      lru_.splice(lru_.begin(), lru_, it->second);
      return *it->second;
    }
    lru_.erase(it->second);  // another node once stored under the same key
    cache_.erase(it);
  }
  auto node = ReadNode(version, nonce, hash);
  CacheNode(node);
  return node;
}

std::shared_ptr<Node> NodeDB::Child(const Node& n, bool left) {
  if (left) return n.left ? n.left : GetNode(n.left_version, n.left_nonce, n.left_hash);
  return n.right ? n.right : GetNode(n.right_version, n.right_nonce, n.right_hash);
}

// Post-order: a node's children get their nonces, and enter the batch, before it does.
void NodeDB::Collect(const std::shared_ptr<Node>& node, platform::kv::Batch& batch) {
  if (node->persisted) return;
  if (!node->IsLeaf()) {
    if (node->left) {
      Collect(node->left, batch);
      node->left_hash = node->left->hash;
      node->left_version = node->left->version;
      node->left_nonce = node->left->nonce;
    }
    if (node->right) {
      Collect(node->right, batch);
      node->right_hash = node->right->hash;
      node->right_version = node->right->version;
      node->right_nonce = node->right->nonce;
    }
  }
  node->hash = node->ComputeHash(value_buf_);
  node->nonce = ++last_nonce_;
  node->persisted = true;
  node->EncodeTo(value_buf_);
  Check(batch.Set(NodeKey(node->version, node->nonce), value_buf_));
  if (!node->IsLeaf()) unflushed_.push_back(node);
}

void NodeDB::SaveBranch(const std::shared_ptr<Node>& node, platform::kv::Batch& batch) {
  // Every unsaved node belongs to the version being saved, which saves one branch.
  last_nonce_ = 0;
  Collect(node, batch);
}

void NodeDB::Flushed() {
  for (auto& n : unflushed_) {
    n->left.reset();
    n->right.reset();
  }
  unflushed_.clear();
}

void NodeDB::SaveRoot(int64_t version, const RootRef& root, platform::kv::Batch& batch) {
  Bytes value;
  if (!root.hash.empty()) {
    PutVersion(value, root.node_version);
    PutNonce(value, root.node_nonce);
    platform::Append(value, root.hash);
  }
  Check(batch.Set(FullKey('r', VersionBytes(version)), value));
}

void NodeDB::DeleteRoot(int64_t version, platform::kv::Batch& batch) {
  Check(batch.Delete(FullKey('r', VersionBytes(version))));
}

platform::Result<std::vector<Bytes>> NodeDB::NodesAfter(int64_t kept) {
  std::vector<Bytes> out;
  Bytes start = FullKey('n', VersionBytes(kept + 1));
  Bytes end = FullKey('o', {});
  auto it = db_->Iterator(start, end);
  if (!it) return platform::Err(it.error());
  for (; (*it)->Valid(); (*it)->Next()) out.emplace_back((*it)->Key().begin(), (*it)->Key().end());
  auto e = (*it)->Error();
  (*it)->Close();
  if (!e) return platform::Err(e.error());
  return out;
}

void NodeDB::DeleteNode(ByteView node_key, platform::kv::Batch& batch) {
  if (node_key.size() == prefix_.size() + 1 + kNodeIdBytes) {
    ByteView id = node_key.last(kNodeIdBytes);
    if (auto it = cache_.find(NodeId{ReadVersion(id), ReadNonce(id.subspan(8))}); it != cache_.end()) {
      lru_.erase(it->second);
      cache_.erase(it);
    }
  }
  Check(batch.Delete(node_key));
}

platform::Result<std::map<int64_t, RootRef>> NodeDB::Roots() {
  std::map<int64_t, RootRef> out;
  Bytes start = FullKey('r', {});
  Bytes end = FullKey('s', {});
  auto it = db_->Iterator(start, end);
  if (!it) return platform::Err(it.error());
  for (; (*it)->Valid(); (*it)->Next()) {
    ByteView k = (*it)->Key().subspan(start.size());
    ByteView value = (*it)->Value();
    if (k.size() != 8 || (!value.empty() && value.size() != kNodeIdBytes + NodeHash().size())) {
      return platform::Err("iavl: malformed root record");
    }
    RootRef& root = out[ReadVersion(k)];
    if (!value.empty()) {
      root.node_version = ReadVersion(value);
      root.node_nonce = ReadNonce(value.subspan(8));
      root.hash.assign(value.begin() + kNodeIdBytes, value.end());
    }
  }
  auto e = (*it)->Error();
  (*it)->Close();
  if (!e) return platform::Err(e.error());
  return out;
}

}  // namespace framework::iavl
