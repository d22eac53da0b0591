// The routing table: the peers a node knows, in buckets by the length of the prefix their
// place shares with the node's own. It starts as one bucket and unfolds lazily: when the last
// bucket is full, the peers that share a longer prefix move to a new last bucket, up to 256.
// A full bucket keeps the peers it has (long-lived peers are the useful ones) until one of
// them is removed for failing. Every call is thread-safe.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <vector>

#include "p2p/kaddht/kbucket/keyspace.h"
#include "platform/concurrency/thread_annotations.h"

namespace p2p::kaddht::kbucket {

inline constexpr int MaxBuckets = 256;

class RoutingTable {
 public:
  RoutingTable(core::peer::ID local, size_t bucketSize);

  // Adds `p` (its own ID never); true when it is in the table afterwards. A peer already
  // present moves to the front of its bucket.
  bool TryAddPeer(const core::peer::ID& p);
  void RemovePeer(const core::peer::ID& p);
  bool Contains(const core::peer::ID& p) const;
  // Up to `count` peers nearest `target`, nearest first.
  std::vector<core::peer::ID> NearestPeers(const Key& target, size_t count) const;
  std::vector<core::peer::ID> ListPeers() const;
  size_t Size() const;
  size_t BucketCount() const;
  const core::peer::ID& Local() const { return local_; }

 private:
  struct Bucket {
    std::list<core::peer::ID> peers;  // most recently seen first
  };
  size_t indexFor(const Key& k) const REQUIRES(mu_);
  void unfoldLast() REQUIRES(mu_);

  const core::peer::ID local_;
  const Key localKey_;
  const size_t bucketSize_;
  mutable std::mutex mu_;
  std::vector<Bucket> buckets_ GUARDED_BY(mu_);
};

}  // namespace p2p::kaddht::kbucket
