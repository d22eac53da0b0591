#include "framework/iavl/nodedb.h"

#include <algorithm>
#include <unordered_set>

#include "platform/encoding/hex.h"

namespace framework::iavl {
namespace {

Bytes VersionBytes(int64_t v) {
  Bytes out(8);
  for (int i = 7; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<uint8_t>(v & 0xFF);
    v >>= 8;
  }
  return out;
}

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

ByteView NodeDB::NodeKey(ByteView hash) {
  key_buf_.resize(prefix_.size() + 1);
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

std::shared_ptr<Node> NodeDB::ReadNode(ByteView hash) {
  auto raw = db_->Get(NodeKey(hash));
  if (!raw) throw platform::Panic(raw.error().Text());
  if (!raw->has_value()) {
    throw platform::Panic("Value missing for hash " + platform::encoding::HexEncode(hash) + " corresponding to nodeKey " +
                          platform::encoding::HexEncode(FullKey('n', hash)));
  }
  auto node = Node::Decode(**raw, hash);
  if (!node) throw platform::Panic("Error reading Node. bytes: " + node.error().Text());
  return std::move(*node);
}

std::shared_ptr<Node> NodeDB::GetNode(ByteView hash) {
  if (hash.size() == NodeHash().size()) {
    NodeHash h;
    std::ranges::copy(hash, h.begin());
    if (auto it = cache_.find(h); it != cache_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      return *it->second;
    }
  }
  auto node = ReadNode(hash);
  CacheNode(node);
  return node;
}

void NodeDB::Collect(const std::shared_ptr<Node>& node) {
  if (node->persisted) return;
  if (!node->IsLeaf()) {
    if (node->left) {
      Collect(node->left);
      node->left_hash = node->left->hash;
    }
    if (node->right) {
      Collect(node->right);
      node->right_hash = node->right->hash;
    }
  }
  node->hash = node->ComputeHash(value_buf_);
  node->EncodeTo(value_buf_);
  saved_.push_back(Saved{node->hash, saved_bytes_.size(), value_buf_.size()});
  platform::Append(saved_bytes_, value_buf_);
  node->persisted = true;
  if (!node->IsLeaf()) unflushed_.push_back(node);
}

void NodeDB::SaveBranch(const std::shared_ptr<Node>& node, platform::kv::Batch& batch) {
  saved_.clear();
  saved_bytes_.clear();
  Collect(node);
  std::ranges::sort(saved_, {}, &Saved::hash);
  for (const Saved& n : saved_) {
    Check(batch.Set(NodeKey(n.hash), ByteView(saved_bytes_).subspan(n.offset, n.size)));
  }
  saved_.clear();
  saved_bytes_.clear();
  if (saved_.capacity() > (1u << 16)) {  // a large commit's buffers are not kept for the small ones
    saved_.shrink_to_fit();
    saved_bytes_.shrink_to_fit();
  }
}

void NodeDB::Flushed() {
  for (auto& n : unflushed_) {
    n->left.reset();
    n->right.reset();
  }
  unflushed_.clear();
}

void NodeDB::SaveRoot(int64_t version, ByteView root_hash, platform::kv::Batch& batch) {
  Check(batch.Set(FullKey('r', VersionBytes(version)), root_hash));
}

void NodeDB::DeleteRoot(int64_t version, platform::kv::Batch& batch) {
  Check(batch.Delete(FullKey('r', VersionBytes(version))));
}

platform::Result<std::vector<NodeHash>> NodeDB::NodesAfter(const std::vector<Bytes>& roots, int64_t kept) {
  std::vector<NodeHash> out;
  std::vector<NodeHash> todo;
  for (const Bytes& r : roots) {
    if (r.size() != NodeHash().size()) continue;  // the empty tree
    std::ranges::copy(r, todo.emplace_back().begin());
  }
  std::unordered_set<NodeHash, HashOf> seen;
  try {
    while (!todo.empty()) {
      NodeHash h = todo.back();
      todo.pop_back();
      if (!seen.insert(h).second) continue;
      auto n = ReadNode(h);
      if (n->version <= kept) continue;
      out.push_back(h);
      if (!n->IsLeaf()) {
        todo.push_back(n->left_hash);
        todo.push_back(n->right_hash);
      }
    }
  } catch (const platform::Panic& p) {
    return platform::Err(p.what());
  }
  return out;
}

void NodeDB::DeleteNode(const NodeHash& hash, platform::kv::Batch& batch) {
  if (auto it = cache_.find(hash); it != cache_.end()) {
    lru_.erase(it->second);
    cache_.erase(it);
  }
  Check(batch.Delete(NodeKey(hash)));
}

platform::Result<std::map<int64_t, Bytes>> NodeDB::Roots() {
  std::map<int64_t, Bytes> out;
  Bytes start = FullKey('r', {});
  Bytes end = FullKey('s', {});
  auto it = db_->Iterator(start, end);
  if (!it) return platform::Err(it.error());
  for (; (*it)->Valid(); (*it)->Next()) {
    ByteView k = (*it)->Key().subspan(start.size());
    if (k.size() != 8) return platform::Err("iavl: malformed root record");
    int64_t v = 0;
    for (uint8_t b : k) v = (v << 8) | b;
    out[v] = Bytes((*it)->Value().begin(), (*it)->Value().end());
  }
  auto e = (*it)->Error();
  (*it)->Close();
  if (!e) return platform::Err(e.error());
  return out;
}

}  // namespace framework::iavl
