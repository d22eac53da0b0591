// An adaptive replacement cache (Megiddo and Modha's ARC): a fixed number of entries split
// between recently and frequently used ones, with ghost lists of recently evicted keys steering
// the split. Not synchronised: the owner locks around it.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

namespace platform::blockstore {

template <class V>
class Arc {
 public:
  explicit Arc(size_t capacity) : c_(capacity) {}

  std::optional<V> Get(const std::string& k) {
    auto it = index_.find(k);
    if (it == index_.end() || it->second.where == kB1 || it->second.where == kB2) {
      return std::nullopt;
    }
    MoveTo(it, kT2);  // a second use makes an entry frequent
    return it->second.value;
  }

  void Add(const std::string& k, V v) {
    if (c_ == 0) return;
    auto it = index_.find(k);
    if (it != index_.end()) {
      Where w = it->second.where;
      if (w == kT1 || w == kT2) {
        it->second.value = std::move(v);
        MoveTo(it, kT2);
        return;
      }
      // A ghost hit: the evicted side was too small; move the target towards it.
      if (w == kB1) {
        size_t delta = std::max<size_t>(1, Size(kB2) / std::max<size_t>(1, Size(kB1)));
        p_ = std::min(p_ + delta, c_);
      } else {
        size_t delta = std::max<size_t>(1, Size(kB1) / std::max<size_t>(1, Size(kB2)));
        p_ = p_ > delta ? p_ - delta : 0;
      }
      if (Size(kT1) + Size(kT2) >= c_) Replace(w == kB2);
      it->second.value = std::move(v);
      MoveTo(it, kT2);
      return;
    }
    if (Size(kT1) + Size(kT2) >= c_) Replace(false);
    // Ghost lists together hold at most the capacity.
    if (Size(kB1) > c_ - p_) DropOldest(kB1);
    if (Size(kB2) > p_) DropOldest(kB2);
    while (Size(kB1) + Size(kB2) > c_) DropOldest(Size(kB1) > 0 ? kB1 : kB2);
    lists_[kT1].push_front(k);
    index_.emplace(k, Node{kT1, lists_[kT1].begin(), std::move(v)});
  }

  // The value of `k` when a Get of it would change nothing (it is the most recently used of the
  // frequent entries); nothing otherwise, when only Get can tell. Safe beside other readers.
  std::optional<V> PeekFront(const std::string& k) const {
    if (lists_[kT2].empty() || lists_[kT2].front() != k) return std::nullopt;
    return index_.find(k)->second.value;
  }

  void Remove(const std::string& k) {
    auto it = index_.find(k);
    if (it == index_.end()) return;
    lists_[it->second.where].erase(it->second.pos);
    index_.erase(it);
  }

  // Entries held (not counting ghosts).
  size_t Len() const { return Size(kT1) + Size(kT2); }

 private:
  enum Where { kT1, kT2, kB1, kB2 };
  struct Node {
    Where where;
    std::list<std::string>::iterator pos;
    V value;
  };
  using Index = std::unordered_map<std::string, Node>;

  size_t Size(Where w) const { return lists_[w].size(); }

  // Relinks the entry's list node (no copy of the key, and its position stays valid).
  void MoveTo(typename Index::iterator it, Where to) {
    lists_[to].splice(lists_[to].begin(), lists_[it->second.where], it->second.pos);
    it->second.where = to;
  }

  void DropOldest(Where w) {
    if (lists_[w].empty()) return;
    index_.erase(lists_[w].back());
    lists_[w].pop_back();
  }

  // Evicts one resident entry into its ghost list.
  void Replace(bool inB2) {
    bool fromT1 = Size(kT1) > 0 && (Size(kT1) > p_ || (Size(kT1) == p_ && inB2));
    Where from = fromT1 ? kT1 : kT2;
    if (lists_[from].empty()) from = fromT1 ? kT2 : kT1;
    if (lists_[from].empty()) return;
    auto it = index_.find(lists_[from].back());
    it->second.value = V{};
    MoveTo(it, from == kT1 ? kB1 : kB2);
  }

  size_t c_;
  size_t p_ = 0;  // target size of T1
  std::list<std::string> lists_[4];
  Index index_;
};

}  // namespace platform::blockstore
