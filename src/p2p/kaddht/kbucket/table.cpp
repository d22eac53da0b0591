#include "p2p/kaddht/kbucket/table.h"

#include <algorithm>

namespace p2p::kaddht::kbucket {

RoutingTable::RoutingTable(core::peer::ID local, size_t bucketSize)
    : local_(std::move(local)), localKey_(ConvertPeerID(local_)), bucketSize_(std::max<size_t>(bucketSize, 1)) {
  buckets_.emplace_back();
}

size_t RoutingTable::indexFor(const Key& k) const {
  size_t cpl = size_t(CommonPrefixLen(k, localKey_));
  return std::min(cpl, buckets_.size() - 1);
}

void RoutingTable::unfoldLast() {
  // The last bucket holds every peer sharing at least its index in prefix bits; those that
  // share more move to the new last bucket.
  size_t last = buckets_.size() - 1;
  Bucket next;
  auto& cur = buckets_[last].peers;
  for (auto it = cur.begin(); it != cur.end();) {
    if (size_t(CommonPrefixLen(ConvertPeerID(*it), localKey_)) > last) {
      next.peers.push_back(std::move(*it));
      it = cur.erase(it);
    } else {
      ++it;
    }
  }
  buckets_.push_back(std::move(next));
}

bool RoutingTable::TryAddPeer(const core::peer::ID& p) {
  if (p.empty() || p == local_) return false;
  Key k = ConvertPeerID(p);
  std::lock_guard lock(mu_);
  for (;;) {
    auto& b = buckets_[indexFor(k)].peers;
    auto it = std::find(b.begin(), b.end(), p);
    if (it != b.end()) {
      b.splice(b.begin(), b, it);
      return true;
    }
    if (b.size() < bucketSize_) {
      b.push_front(p);
      return true;
    }
    // Only the last bucket can make room, by unfolding, and only while the new peer would land
    // beyond it.
    size_t idx = indexFor(k);
    if (idx != buckets_.size() - 1 || buckets_.size() >= size_t(MaxBuckets)) return false;
    unfoldLast();
  }
}

void RoutingTable::RemovePeer(const core::peer::ID& p) {
  Key k = ConvertPeerID(p);
  std::lock_guard lock(mu_);
  buckets_[indexFor(k)].peers.remove(p);
}

bool RoutingTable::Contains(const core::peer::ID& p) const {
  Key k = ConvertPeerID(p);
  std::lock_guard lock(mu_);
  const auto& b = buckets_[indexFor(k)].peers;
  return std::find(b.begin(), b.end(), p) != b.end();
}

std::vector<core::peer::ID> RoutingTable::NearestPeers(const Key& target, size_t count) const {
  std::vector<core::peer::ID> all = ListPeers();
  SortByDistance(all, target);
  if (all.size() > count) all.resize(count);
  return all;
}

std::vector<core::peer::ID> RoutingTable::ListPeers() const {
  std::lock_guard lock(mu_);
  std::vector<core::peer::ID> out;
  for (const auto& b : buckets_) out.insert(out.end(), b.peers.begin(), b.peers.end());
  return out;
}

size_t RoutingTable::Size() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& b : buckets_) n += b.peers.size();
  return n;
}

size_t RoutingTable::BucketCount() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

}  // namespace p2p::kaddht::kbucket
