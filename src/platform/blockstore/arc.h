// An adaptive replacement cache (Megiddo and Modha's ARC): a fixed number of entries split
// between recently and frequently used ones, with ghost lists of recently evicted keys steering
// the split. Not synchronised: the owner locks around it.
//
// Sized for many small entries (the store's CIDs by the ten thousand, as a peer asking for
// blocks this node lacks fills it): a resident key is kept once, in its map node, which also
// links the node into its list; a ghost keeps only the key's 64-bit hash, since all a ghost
// tells is that its key was evicted lately (two keys of one hash share a ghost, which at worst
// moves the split a step). A resident entry costs about 150 bytes, a ghost about 60.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

namespace platform::blockstore {

template <class V>
class Arc {
 public:
  explicit Arc(size_t capacity) : c_(capacity) {}
  Arc(const Arc&) = delete;
  Arc& operator=(const Arc&) = delete;

  std::optional<V> Get(const std::string& k) {
    auto it = resident_.find(k);
    if (it == resident_.end()) return std::nullopt;
    Move(it->second, kT2);  // a second use makes an entry frequent
    return it->second.value;
  }

  void Add(const std::string& k, V v) {
    if (c_ == 0) return;
    auto it = resident_.find(k);
    if (it != resident_.end()) {
      it->second.value = std::move(v);
      Move(it->second, kT2);
      return;
    }
    const uint64_t h = std::hash<std::string>{}(k);
    auto g = ghosts_.find(h);
    if (g != ghosts_.end()) {
      // A ghost hit: the evicted side was too small; move the target towards it.
      const Where w = g->second.where;
      if (w == kB1) {
        size_t delta = std::max<size_t>(1, Size(kB2) / std::max<size_t>(1, Size(kB1)));
        p_ = std::min(p_ + delta, c_);
      } else {
        size_t delta = std::max<size_t>(1, Size(kB1) / std::max<size_t>(1, Size(kB2)));
        p_ = p_ > delta ? p_ - delta : 0;
      }
      Unlink(g->second);
      ghosts_.erase(g);
      if (Size(kT1) + Size(kT2) >= c_) Replace(w == kB2);
      Insert(k, std::move(v), kT2);
      return;
    }
    if (Size(kT1) + Size(kT2) >= c_) Replace(false);
    // Ghost lists together hold at most the capacity.
    if (Size(kB1) > c_ - p_) DropOldest(kB1);
    if (Size(kB2) > p_) DropOldest(kB2);
    while (Size(kB1) + Size(kB2) > c_) DropOldest(Size(kB1) > 0 ? kB1 : kB2);
    Insert(k, std::move(v), kT1);
  }

  // The value of `k` when a Get of it would change nothing (it is the most recently used of the
  // frequent entries); nothing otherwise, when only Get can tell. Safe beside other readers.
  std::optional<V> PeekFront(const std::string& k) const {
    const Link* front = heads_[kT2].next;
    if (front == &heads_[kT2]) return std::nullopt;
    // The frequent list holds resident entries only.
    const auto* r = static_cast<const Resident*>(front);
    if (*r->key != k) return std::nullopt;
    return r->value;
  }

  void Remove(const std::string& k) {
    auto it = resident_.find(k);
    if (it != resident_.end()) {
      Unlink(it->second);
      resident_.erase(it);
      return;
    }
    auto g = ghosts_.find(std::hash<std::string>{}(k));
    if (g == ghosts_.end()) return;
    Unlink(g->second);
    ghosts_.erase(g);
  }

  // Entries held (not counting ghosts).
  size_t Len() const { return Size(kT1) + Size(kT2); }
  // Ghosts held.
  size_t Ghosts() const { return Size(kB1) + Size(kB2); }

 private:
  enum Where { kT1, kT2, kB1, kB2 };
  // A place in one of the four lists, newest next to the head.
  struct Link {
    Link* prev = nullptr;
    Link* next = nullptr;
    Where where = kT1;
  };
  struct Resident : Link {
    V value{};
    const std::string* key = nullptr;  // the map node's own key
  };
  struct Ghost : Link {
    uint64_t hash = 0;
  };
  // A ghost's key is its hash already.
  struct Identity {
    size_t operator()(uint64_t h) const { return static_cast<size_t>(h); }
  };

  size_t Size(Where w) const { return sizes_[w]; }

  void Link_(Link& n, Where w) {
    Link& head = heads_[w];
    n.where = w;
    n.prev = &head;
    n.next = head.next;
    head.next->prev = &n;
    head.next = &n;
    ++sizes_[w];
  }
  void Unlink(Link& n) {
    n.prev->next = n.next;
    n.next->prev = n.prev;
    n.prev = n.next = nullptr;
    --sizes_[n.where];
  }
  void Move(Link& n, Where to) {
    Unlink(n);
    Link_(n, to);
  }
  // The oldest of a list, or null when it is empty.
  Link* Oldest(Where w) {
    Link& head = heads_[w];
    return head.prev == &head ? nullptr : head.prev;
  }

  void Insert(const std::string& k, V v, Where w) {
    auto [it, added] = resident_.try_emplace(k);
    it->second.value = std::move(v);
    it->second.key = &it->first;
    Link_(it->second, w);
  }

  void Bury(uint64_t h, Where w) {
    auto [g, added] = ghosts_.try_emplace(h);
    if (!added) Unlink(g->second);
    g->second.hash = h;
    Link_(g->second, w);
  }

  void DropOldest(Where w) {
    Link* n = Oldest(w);
    if (!n) return;
    const uint64_t h = static_cast<Ghost*>(n)->hash;
    Unlink(*n);
    ghosts_.erase(h);
  }

  // Evicts one resident entry into its ghost list.
  void Replace(bool inB2) {
    bool fromT1 = Size(kT1) > 0 && (Size(kT1) > p_ || (Size(kT1) == p_ && inB2));
    Where from = fromT1 ? kT1 : kT2;
    if (Size(from) == 0) from = fromT1 ? kT2 : kT1;
    Link* n = Oldest(from);
    if (!n) return;
    auto* r = static_cast<Resident*>(n);
    const std::string* key = r->key;
    const uint64_t h = std::hash<std::string>{}(*key);
    Unlink(*n);
    resident_.erase(resident_.find(*key));
    Bury(h, from == kT1 ? kB1 : kB2);
  }

  // Each head is a list's sentinel: the list runs head.next (newest) to head.prev (oldest).
  struct Heads {
    Link l[4];
    Heads() {
      for (Link& h : l) h.prev = h.next = &h;
    }
    Link& operator[](Where w) { return l[w]; }
    const Link& operator[](Where w) const { return l[w]; }
  };

  size_t c_;
  size_t p_ = 0;  // target size of T1
  Heads heads_;
  size_t sizes_[4] = {0, 0, 0, 0};
  std::unordered_map<std::string, Resident> resident_;
  std::unordered_map<uint64_t, Ghost, Identity> ghosts_;
};

}  // namespace platform::blockstore
