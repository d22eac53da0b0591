#include "ipfs/core/corehttp/gateway_cache.h"

#include <functional>

#include "platform/ipld/protobuf.h"
#include "platform/ipld/raw.h"

namespace ipfs::core::corehttp {

namespace {

// What every entry costs beyond its texts and node: the entry, its list item and index slot.
constexpr size_t kEntryOverhead = 256;

}  // namespace

size_t GatewayCache::NodeBytes(const platform::ipld::Node& n) {
  if (auto* pn = dynamic_cast<const platform::ipld::ProtoNode*>(&n)) return pn->EncodeProtobuf().size();
  if (auto* rn = dynamic_cast<const platform::ipld::RawNode*>(&n)) return rn->Data().size();
  return 0;
}

std::shared_ptr<platform::ipld::Node> GatewayCache::StandAlone(const platform::ipld::Node& n) {
  namespace ipld = platform::ipld;
  if (auto* pn = dynamic_cast<const ipld::ProtoNode*>(&n)) {
    auto copy = ipld::ProtoNode::FromBlock(ipld::Block::WithCid(pn->EncodeProtobuf().ToBytes(), pn->Cid()));
    return copy ? std::shared_ptr<ipld::Node>(std::move(*copy)) : nullptr;
  }
  if (auto* rn = dynamic_cast<const ipld::RawNode*>(&n)) {
    return ipld::RawNode::FromBlock(ipld::Block::WithCid(rn->RawData(), rn->Cid()));
  }
  return nullptr;
}

GatewayCache::GatewayCache(size_t budgetBytes) : shareBytes_(budgetBytes / kShards) {}

size_t GatewayCache::Cost(std::string_view path, const Entry& e) {
  return kEntryOverhead + 2 * path.size() + e.resolved.text.size() + e.resolved.remainder.size() +
         e.cidText.size() + e.etag.size() + e.suborigin.size() + e.fileType.size() +
         e.blocks.size() * (sizeof(platform::cid::Cid) + 48) + (e.file ? NodeBytes(*e.file) : 0);
}

GatewayCache::Shard& GatewayCache::ShardOf(std::string_view path) {
  return shards_[std::hash<std::string_view>{}(path) % kShards];
}

void GatewayCache::Drop(Shard& s, std::list<Item>::iterator it) {
  s.bytes -= it->cost;
  s.index.erase(std::string_view(it->path));
  s.order.erase(it);
}

std::shared_ptr<const GatewayCache::Entry> GatewayCache::Find(std::string_view path) {
  Shard& s = ShardOf(path);
  {
    // Every request for the same path asks for the same entry: once it is the most recently
    // used, the look-ups share the lock.
    std::shared_lock l(s.mu);
    auto it = s.index.find(path);
    if (it == s.index.end()) return nullptr;
    if (it->second == s.order.begin()) return it->second->entry;
  }
  std::lock_guard l(s.mu);
  auto it = s.index.find(path);
  if (it == s.index.end()) return nullptr;
  s.order.splice(s.order.begin(), s.order, it->second);
  return it->second->entry;
}

void GatewayCache::Put(std::string_view path, std::shared_ptr<const Entry> e) {
  if (!e) return;
  const size_t cost = Cost(path, *e);
  Shard& s = ShardOf(path);
  std::lock_guard l(s.mu);
  if (auto it = s.index.find(path); it != s.index.end()) Drop(s, it->second);
  if (cost > shareBytes_) return;
  while (!s.order.empty() && s.bytes + cost > shareBytes_) Drop(s, std::prev(s.order.end()));
  s.order.push_front(Item{std::string(path), std::move(e), cost});
  s.index.emplace(std::string_view(s.order.front().path), s.order.begin());
  s.bytes += cost;
}

void GatewayCache::Erase(std::string_view path) {
  Shard& s = ShardOf(path);
  std::lock_guard l(s.mu);
  if (auto it = s.index.find(path); it != s.index.end()) Drop(s, it->second);
}

size_t GatewayCache::Bytes() const {
  size_t n = 0;
  for (const Shard& s : shards_) {
    std::lock_guard l(s.mu);
    n += s.bytes;
  }
  return n;
}

size_t GatewayCache::Len() const {
  size_t n = 0;
  for (const Shard& s : shards_) {
    std::lock_guard l(s.mu);
    n += s.order.size();
  }
  return n;
}

}  // namespace ipfs::core::corehttp
