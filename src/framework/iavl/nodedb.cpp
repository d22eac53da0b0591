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

uint64_t ReadUint64(ByteView b) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

int64_t ReadVersion(ByteView b) { return static_cast<int64_t>(ReadUint64(b)); }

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

ByteView NodeDB::NodeKey(int64_t version, ByteView hash) {
  key_buf_.resize(prefix_.size() + 1);
  PutVersion(key_buf_, version);
  platform::Append(key_buf_, hash);
  return key_buf_;
}

void NodeDB::CacheNode(const std::shared_ptr<Node>& node) {
  if (cache_size_ == 0) return;
  auto [it, added] = cache_.try_emplace(node->hash);
  if (!added) {
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  lru_.push_front(node);
  it->second = lru_.begin();
  if (lru_.size() > cache_size_) {
    cache_.erase(lru_.back()->hash);
    lru_.pop_back();
  }
}

std::shared_ptr<Node> NodeDB::ReadNode(int64_t version, ByteView hash) {
  ByteView key = NodeKey(version, hash);
  auto raw = db_->Get(key);
  if (!raw) throw platform::Panic(raw.error().Text());
  if (!raw->has_value()) {
    throw platform::Panic("Value missing for hash " + platform::encoding::HexEncode(hash) + " corresponding to nodeKey " +
                          platform::encoding::HexEncode(key));
  }
  auto node = Node::Decode(**raw, hash);
  if (!node) throw platform::Panic("Error reading Node. bytes: " + node.error().Text());
  if ((*node)->version != version) throw platform::Panic("Error reading Node. bytes: node: stored under another version");
  return std::move(*node);
}

std::shared_ptr<Node> NodeDB::GetNode(int64_t version, ByteView hash) {
  if (hash.size() == NodeHash().size()) {
    NodeHash h;
    std::ranges::copy(hash, h.begin());
    if (auto it = cache_.find(h); it != cache_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      return *it->second;
    }
  }
  auto node = ReadNode(version, hash);
  CacheNode(node);
  return node;
}

void NodeDB::Collect(const std::shared_ptr<Node>& node) {
  if (node->persisted) return;
  if (!node->IsLeaf()) {
    if (node->left) {
      Collect(node->left);
      node->left_hash = node->left->hash;
      node->left_version = node->left->version;
    }
    if (node->right) {
      Collect(node->right);
      node->right_hash = node->right->hash;
      node->right_version = node->right->version;
    }
  }
  node->hash = node->ComputeHash(value_buf_);
  node->persisted = true;
  saved_.push_back(Saved{node->version, ReadUint64(node->hash), node.get()});
  if (!node->IsLeaf()) unflushed_.push_back(node);
}

void NodeDB::SaveBranch(const std::shared_ptr<Node>& node, platform::kv::Batch& batch) {
  saved_.clear();
  Collect(node);
  // Each node is encoded straight into the batch from one reused buffer (the batch copies it).
  std::ranges::sort(saved_, [](const Saved& a, const Saved& b) {
    if (a.version != b.version) return a.version < b.version;
    if (a.hash_head != b.hash_head) return a.hash_head < b.hash_head;
    return std::memcmp(a.node->hash.data(), b.node->hash.data(), a.node->hash.size()) < 0;
  });
  for (const Saved& s : saved_) {
    s.node->EncodeTo(value_buf_);
    Check(batch.Set(NodeKey(s.version, s.node->hash), value_buf_));
  }
  saved_.clear();
  if (saved_.capacity() > (1u << 16)) saved_.shrink_to_fit();  // a large commit's buffer is not kept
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
  if (node_key.size() == prefix_.size() + 1 + 8 + NodeHash().size()) {
    NodeHash h;
    std::ranges::copy(node_key.last(h.size()), h.begin());
    if (auto it = cache_.find(h); it != cache_.end()) {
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
    if (k.size() != 8 || (!value.empty() && value.size() != 8 + NodeHash().size())) {
      return platform::Err("iavl: malformed root record");
    }
    RootRef& root = out[ReadVersion(k)];
    if (!value.empty()) {
      root.node_version = ReadVersion(value);
      root.hash.assign(value.begin() + 8, value.end());
    }
  }
  auto e = (*it)->Error();
  (*it)->Close();
  if (!e) return platform::Err(e.error());
  return out;
}

}  // namespace framework::iavl
