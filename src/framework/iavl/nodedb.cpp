#include "framework/iavl/nodedb.h"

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

}  // namespace

NodeDB::NodeDB(std::shared_ptr<platform::kv::DB> db, Bytes prefix, size_t cache_size)
    : db_(std::move(db)), prefix_(std::move(prefix)), cache_size_(cache_size) {}

Bytes NodeDB::FullKey(char kind, ByteView rest) const {
  Bytes k = prefix_;
  k.push_back(static_cast<uint8_t>(kind));
  platform::Append(k, rest);
  return k;
}

void NodeDB::CacheNode(const std::shared_ptr<Node>& node) {
  if (cache_size_ == 0) return;
  std::string id(platform::AsStringView(node->hash));
  auto it = cache_.find(id);
  if (it != cache_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  lru_.push_front(node);
  cache_[id] = lru_.begin();
  if (lru_.size() > cache_size_) {
    cache_.erase(std::string(platform::AsStringView(lru_.back()->hash)));
    lru_.pop_back();
  }
}

std::shared_ptr<Node> NodeDB::GetNode(ByteView hash) {
  if (!pending_.empty()) {
    auto p = pending_.find(std::string(platform::AsStringView(hash)));
    if (p != pending_.end()) return p->second;
  }
  auto it = cache_.find(std::string(platform::AsStringView(hash)));
  if (it != cache_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    return *it->second;
  }
  auto raw = db_->Get(FullKey('n', hash));
  if (!raw) throw platform::Panic(raw.error().Text());
  if (!raw->has_value()) {
    throw platform::Panic("Value missing for hash " + platform::encoding::HexEncode(hash) + " corresponding to nodeKey " +
                          platform::encoding::HexEncode(FullKey('n', hash)));
  }
  auto node = Node::Decode(**raw, hash);
  if (!node) throw platform::Panic("Error reading Node. bytes: " + node.error().Text());
  CacheNode(*node);
  return *node;
}

void NodeDB::SaveBranch(Node& node, platform::kv::Batch& batch) {
  if (node.persisted) return;
  if (!node.IsLeaf()) {
    if (node.left) {
      SaveBranch(*node.left, batch);
      node.left_hash = node.left->hash;
      pending_[std::string(platform::AsStringView(node.left_hash))] = std::move(node.left);
    }
    if (node.right) {
      SaveBranch(*node.right, batch);
      node.right_hash = node.right->hash;
      pending_[std::string(platform::AsStringView(node.right_hash))] = std::move(node.right);
    }
  }
  node.hash = node.ComputeHash();
  auto r = batch.Set(FullKey('n', node.hash), node.Encode());
  if (!r) throw platform::Panic(r.error().Text());
  node.persisted = true;
}

void NodeDB::Flushed() {
  for (auto& [id, node] : pending_) CacheNode(node);
  pending_.clear();
}

void NodeDB::SaveRoot(int64_t version, ByteView root_hash, platform::kv::Batch& batch) {
  auto r = batch.Set(FullKey('r', VersionBytes(version)), root_hash);
  if (!r) throw platform::Panic(r.error().Text());
}

void NodeDB::DeleteRoot(int64_t version, platform::kv::Batch& batch) {
  auto r = batch.Delete(FullKey('r', VersionBytes(version)));
  if (!r) throw platform::Panic(r.error().Text());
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
