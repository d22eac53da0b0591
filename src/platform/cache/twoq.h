// A fixed-size cache that tracks recently and frequently used entries apart (the 2Q policy):
// a new key enters the recent list; a key used again moves to the frequent list; keys pushed
// out of the recent list are remembered (without their values) for a while, and one that comes
// back goes straight to the frequent list. So a burst of one-time keys cannot push out the keys
// in steady use. Not safe for concurrent use: the owner locks.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

#include "platform/error.h"

namespace platform::cache {

template <class K, class V, class Hash = std::hash<K>>
class TwoQueueCache {
 public:
  // `size` entries at most; `recentRatio` of them for the recent list, `ghostRatio` of `size`
  // keys remembered after leaving it. "invalid size" for a size of zero or less, "invalid
  // recent ratio" / "invalid ghost ratio" outside [0, 1].
  static Result<TwoQueueCache> New(int size, double recentRatio = 0.25, double ghostRatio = 0.5) {
    if (size <= 0) return Err("invalid size");
    if (recentRatio < 0 || recentRatio > 1) return Err("invalid recent ratio");
    if (ghostRatio < 0 || ghostRatio > 1) return Err("invalid ghost ratio");
    return TwoQueueCache(size_t(size), size_t(double(size) * recentRatio), size_t(double(size) * ghostRatio));
  }

  // The value of `k`, marking it used.
  V* Get(const K& k) {
    if (auto it = frequent_.map.find(k); it != frequent_.map.end()) {
      frequent_.order.splice(frequent_.order.begin(), frequent_.order, it->second);
      return &it->second->second;
    }
    if (auto it = recent_.map.find(k); it != recent_.map.end()) {
      // Used twice: it is in steady use.
      auto node = it->second;
      frequent_.order.splice(frequent_.order.begin(), recent_.order, node);
      recent_.map.erase(it);
      frequent_.map[k] = frequent_.order.begin();
      return &frequent_.order.begin()->second;
    }
    return nullptr;
  }

  void Add(const K& k, V v) {
    if (auto it = frequent_.map.find(k); it != frequent_.map.end()) {
      it->second->second = std::move(v);
      frequent_.order.splice(frequent_.order.begin(), frequent_.order, it->second);
      return;
    }
    if (auto it = recent_.map.find(k); it != recent_.map.end()) {
      auto node = it->second;
      node->second = std::move(v);
      frequent_.order.splice(frequent_.order.begin(), recent_.order, node);
      recent_.map.erase(it);
      frequent_.map[k] = frequent_.order.begin();
      return;
    }
    if (auto it = ghosts_.find(k); it != ghosts_.end()) {
      ghostOrder_.erase(it->second);
      ghosts_.erase(it);
      ensureSpace(true);
      frequent_.order.emplace_front(k, std::move(v));
      frequent_.map[k] = frequent_.order.begin();
      return;
    }
    ensureSpace(false);
    recent_.order.emplace_front(k, std::move(v));
    recent_.map[k] = recent_.order.begin();
  }

  size_t Len() const { return recent_.map.size() + frequent_.map.size(); }
  bool Contains(const K& k) const { return recent_.map.count(k) || frequent_.map.count(k); }

 private:
  using Entry = std::pair<K, V>;
  struct Lru {
    std::list<Entry> order;  // most recent first
    std::unordered_map<K, typename std::list<Entry>::iterator, Hash> map;
  };

  TwoQueueCache(size_t size, size_t recentSize, size_t ghostSize)
      : size_(size), recentSize_(recentSize), ghostSize_(ghostSize) {}

  // Makes room for one entry: the oldest recent entry goes (remembered as a ghost) while the
  // recent list holds more than its share, else the oldest frequent one.
  void ensureSpace(bool ghostHit) {
    if (Len() < size_) return;
    const size_t recentLen = recent_.map.size();
    if (recentLen > 0 && (recentLen > recentSize_ || (recentLen == recentSize_ && !ghostHit))) {
      Entry& old = recent_.order.back();
      remember(old.first);
      recent_.map.erase(old.first);
      recent_.order.pop_back();
      return;
    }
    if (!frequent_.order.empty()) {
      frequent_.map.erase(frequent_.order.back().first);
      frequent_.order.pop_back();
    } else {
      Entry& old = recent_.order.back();
      remember(old.first);
      recent_.map.erase(old.first);
      recent_.order.pop_back();
    }
  }

  void remember(const K& k) {
    if (ghostSize_ == 0) return;
    if (ghosts_.size() >= ghostSize_) {
      ghosts_.erase(ghostOrder_.back());
      ghostOrder_.pop_back();
    }
    ghostOrder_.push_front(k);
    ghosts_[k] = ghostOrder_.begin();
  }

  size_t size_, recentSize_, ghostSize_;
  Lru recent_, frequent_;
  std::list<K> ghostOrder_;
  std::unordered_map<K, typename std::list<K>::iterator, Hash> ghosts_;
};

}  // namespace platform::cache
