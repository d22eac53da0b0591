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

// Below this many detached pointers a branch is freed at once: starting a thread costs more.
constexpr size_t kReleaseAtOnce = 4096;

// Asks for the cache lines a save reads of a node; a hint only. Inlined by force: the compiler
// sees no effect in a hint and drops calls to a function made only of them.
[[gnu::always_inline]] inline void Prefetch(const Node* n) {
  if (n == nullptr) return;
  const char* p = reinterpret_cast<const char*>(n);
  for (size_t off = 0; off < sizeof(Node); off += 64) __builtin_prefetch(p + off);
}

// Asks for what the walk and the release read of a node: its children and flags.
[[gnu::always_inline]] inline void PrefetchLinks(const Node* n) {
  if (n == nullptr) return;
  __builtin_prefetch(&n->left);
  __builtin_prefetch(&n->persisted);
}

// Asks for the bytes of a node's key and value, which live apart from the node, and for the
// place of its children (saved ones among them were not walked lately).
[[gnu::always_inline]] inline void PrefetchContents(const Node& n) {
  __builtin_prefetch(n.key.data());
  if (!n.value.empty()) __builtin_prefetch(n.value.data());
  if (n.left) __builtin_prefetch(&n.left->hash);
  if (n.right) __builtin_prefetch(&n.right->hash);
}

}  // namespace

SharedNodes::SharedNodes(size_t capacity) : ring_(capacity) { nodes_.reserve(capacity); }

void SharedNodes::Put(const std::shared_ptr<Node>& node) {
  if (ring_.empty()) return;
  platform::concurrency::ScopedLock lock(mu_);
  std::shared_ptr<Node>& slot = ring_[next_];
  // The oldest leaves, unless a newer node took its key since.
  if (slot) {
    if (auto it = nodes_.find(NodeId{slot->version, slot->nonce}); it != nodes_.end() && it->second == slot) {
      nodes_.erase(it);
    }
  }
  slot = node;
  nodes_.insert_or_assign(NodeId{node->version, node->nonce}, node);
  next_ = (next_ + 1) % ring_.size();
}

std::shared_ptr<Node> SharedNodes::Find(int64_t version, uint32_t nonce, ByteView hash) const {
  platform::concurrency::ScopedLock lock(mu_);
  auto it = nodes_.find(NodeId{version, nonce});
  if (it == nodes_.end() || !std::ranges::equal(it->second->hash, hash)) return nullptr;
  return it->second;
}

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
  std::shared_ptr<Node> node;
  if (read_from_) node = read_from_->Find(version, nonce, hash);
  if (!node) {
    node = ReadNode(version, nonce, hash);
    if (publish_) publish_->Put(node);
  }
  CacheNode(node);
  return node;
}

std::shared_ptr<Node> NodeDB::Child(const Node& n, bool left) {
  if (left) return n.left ? n.left : GetNode(n.left_version, n.left_nonce, n.left_hash);
  return n.right ? n.right : GetNode(n.right_version, n.right_nonce, n.right_hash);
}

// Post-order: a node's children get their nonces, and enter the batch, before it does. The walk
// is a chain of dependent loads from nodes spread over the heap; asking for both children at
// once lets the right one arrive while the left subtree is walked.
void NodeDB::Gather(const std::shared_ptr<Node>& node) {
  Node& n = *node;
  if (n.persisted) return;
  if (!n.IsLeaf()) {
    PrefetchLinks(n.left.get());
    PrefetchLinks(n.right.get());
    if (n.left) Gather(n.left);
    if (n.right) Gather(n.right);
    unflushed_.push_back(node);
  }
  order_.push_back(&n);
}

void NodeDB::SaveBranch(const std::shared_ptr<Node>& node, platform::kv::Batch& batch) {
  // Every unsaved node belongs to the version being saved, which saves one branch.
  last_nonce_ = 0;
  order_.clear();
  Gather(node);
  // The nodes are far apart in memory and their keys and values farther still: each is asked
  // for a few nodes ahead of its turn, so the loads overlap the hashing of the ones before.
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < std::min(kAhead, order_.size()); ++i) Prefetch(order_[i]);
  for (size_t i = 0; i < order_.size(); ++i) {
    if (i + kAhead < order_.size()) Prefetch(order_[i + kAhead]);
    if (i + kAhead / 2 < order_.size()) PrefetchContents(*order_[i + kAhead / 2]);
    Node& n = *order_[i];
    if (!n.IsLeaf()) {
      if (n.left) {
        n.left_hash = n.left->hash;
        n.left_version = n.left->version;
        n.left_nonce = n.left->nonce;
      }
      if (n.right) {
        n.right_hash = n.right->hash;
        n.right_version = n.right->version;
        n.right_nonce = n.right->nonce;
      }
    }
    n.hash = n.ComputeHash(value_buf_);
    n.nonce = ++last_nonce_;
    n.persisted = true;
    n.EncodeTo(value_buf_);
    Check(batch.Set(NodeKey(n.version, n.nonce), value_buf_));
  }
  order_.clear();
}

void NodeDB::Flushed() {
  releaser_.Join();
  releasing_.reserve(unflushed_.size() * 3);
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < unflushed_.size(); ++i) {
    if (i + kAhead < unflushed_.size()) PrefetchLinks(unflushed_[i + kAhead].get());
    Node& n = *unflushed_[i];
    releasing_.push_back(std::move(n.left));
    releasing_.push_back(std::move(n.right));
    releasing_.push_back(std::move(unflushed_[i]));
  }
  unflushed_.clear();
  if (releasing_.size() < kReleaseAtOnce) {
    releasing_.clear();
    return;
  }
  // The list itself goes too: it is as long as the largest branch, and memory held between
  // saves should follow the cache, not the largest block.
  releaser_ = platform::concurrency::Thread("iavl-release", [this] {
    releasing_.clear();
    releasing_.shrink_to_fit();
  });
}

NodeDB::~NodeDB() { releaser_.Join(); }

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

platform::Result<std::optional<RootRef>> NodeDB::Root(int64_t version) {
  auto raw = db_->Get(FullKey('r', VersionBytes(version)));
  if (!raw) return platform::Err(raw.error());
  if (!raw->has_value()) return std::optional<RootRef>();
  ByteView value = **raw;
  if (!value.empty() && value.size() != kNodeIdBytes + NodeHash().size()) {
    return platform::Err("iavl: malformed root record");
  }
  RootRef root;
  if (!value.empty()) {
    root.node_version = ReadVersion(value);
    root.node_nonce = ReadNonce(value.subspan(8));
    root.hash.assign(value.begin() + kNodeIdBytes, value.end());
  }
  return std::optional<RootRef>(std::move(root));
}

platform::Result<int64_t> NodeDB::LatestVersion() {
  Bytes start = FullKey('r', {});
  auto it = db_->ReverseIterator(start, FullKey('s', {}));
  if (!it) return platform::Err(it.error());
  int64_t latest = 0;
  bool malformed = false;
  if ((*it)->Valid()) {
    ByteView k = (*it)->Key().subspan(start.size());
    malformed = k.size() != 8;
    if (!malformed) latest = ReadVersion(k);
  }
  auto e = (*it)->Error();
  (*it)->Close();
  if (!e) return platform::Err(e.error());
  if (malformed) return platform::Err("iavl: malformed root record");
  return latest;
}

platform::Result<std::vector<int64_t>> NodeDB::VersionsAfter(int64_t kept) {
  std::vector<int64_t> out;
  Bytes prefix = FullKey('r', {});
  auto it = db_->Iterator(FullKey('r', VersionBytes(kept + 1)), FullKey('s', {}));
  if (!it) return platform::Err(it.error());
  bool malformed = false;
  for (; (*it)->Valid() && !malformed; (*it)->Next()) {
    ByteView k = (*it)->Key().subspan(prefix.size());
    malformed = k.size() != 8;
    if (!malformed) out.push_back(ReadVersion(k));
  }
  auto e = (*it)->Error();
  (*it)->Close();
  if (!e) return platform::Err(e.error());
  if (malformed) return platform::Err("iavl: malformed root record");
  return out;
}

}  // namespace framework::iavl
