// The DHT's shared containers, each guarded by a reader-writer lock of its own: a synchronised
// map, a synchronised list, a keyed deque (a list whose entries can also be found and removed
// by key) and the blacklist of misbehaving addresses with its sweeper.
//
// Every operation holds its container's lock for its own duration only. `Iter` walks under the
// read lock from the first entry to the last, so writers of that container wait until the walk
// ends: the walking function must not change the container it walks (collect, then change).
// The keyed deque holds its own lock while it calls its list; nothing takes them the other way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/concurrency/cpu_relax.h"
#include "platform/concurrency/thread.h"

namespace chain::db::dht {

using Clock = std::chrono::steady_clock;

// Locks that try for a short while before they sleep. The containers and the routing table
// are held for well under a microsecond at a time, by every packet worker for every packet.
// With plain locks a waiter sleeps, and each hand-off to a sleeper costs a wake-up; under
// steady traffic the waiters line up behind those wake-ups and the workers end up taking
// turns at the scheduler's pace. A waiter that tries again for about the length of one hold
// takes the lock from a holder that is running, without sleeping.
template <class M>
class spinning {
 public:
  void lock() {
    for (int i = 0; i < kTries; ++i) {
      if (mu_.try_lock()) return;
      platform::concurrency::CpuRelax();
    }
    mu_.lock();
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }
  void lock_shared() {
    for (int i = 0; i < kTries; ++i) {
      if (mu_.try_lock_shared()) return;
      platform::concurrency::CpuRelax();
    }
    mu_.lock_shared();
  }
  bool try_lock_shared() { return mu_.try_lock_shared(); }
  void unlock_shared() { mu_.unlock_shared(); }

 private:
  static constexpr int kTries = 100;
  M mu_;
};
using spinMutex = spinning<std::mutex>;
using spinSharedMutex = spinning<std::shared_mutex>;

template <class K, class V>
struct mapItem {
  K key;
  V val;
};

template <class K, class V>
class syncedMap {
 public:
  std::optional<V> Get(const K& key) const {
    std::shared_lock l(mu_);
    auto it = data_.find(key);
    if (it == data_.end()) return std::nullopt;
    return it->second;
  }
  bool Has(const K& key) const {
    std::shared_lock l(mu_);
    return data_.count(key) != 0;
  }
  size_t Len() const {
    std::shared_lock l(mu_);
    return data_.size();
  }
  void Set(const K& key, V val) {
    std::unique_lock l(mu_);
    auto [it, added] = data_.try_emplace(key, std::move(val));
    if (added) return;
    // The old value is let go after the lock, not while others wait for it.
    std::swap(it->second, val);
    l.unlock();
  }
  void Delete(const K& key) {
    std::unique_lock l(mu_);
    data_.erase(key);
  }
  // Removes the key's value only if `pred` holds for it, in one step; true when removed.
  template <class Pred>
  bool DeleteIf(const K& key, Pred pred) {
    std::unique_lock l(mu_);
    auto it = data_.find(key);
    if (it == data_.end() || !pred(it->second)) return false;
    data_.erase(it);
    return true;
  }
  void DeleteMulti(const std::vector<K>& keys) {
    std::unique_lock l(mu_);
    for (const auto& k : keys) data_.erase(k);
  }
  void Clear() {
    std::unique_lock l(mu_);
    data_.clear();
  }
  // Sets `key` only while the map holds fewer than `cap` entries, in one step; gives whether
  // it was set.
  bool SetIfRoom(const K& key, V val, size_t cap) {
    std::unique_lock l(mu_);
    if (data_.size() >= cap) return false;
    data_[key] = std::move(val);
    return true;
  }
  // Hands every entry once to `fn`, under the read lock for the whole walk.
  void Iter(const std::function<void(const mapItem<K, V>&)>& fn) const {
    std::shared_lock l(mu_);
    for (const auto& [k, v] : data_) fn(mapItem<K, V>{k, v});
  }

 private:
  mutable spinSharedMutex mu_;
  std::map<K, V> data_;  // guarded by mu_
};

template <class T>
class syncedList {
 public:
  // A position in one list; it stays valid while it is in that list.
  struct Element {
    T Value;

   private:
    friend class syncedList;
    const syncedList* owner = nullptr;
    typename std::list<std::shared_ptr<Element>>::iterator pos;
  };
  using ElementPtr = std::shared_ptr<Element>;

  ~syncedList() { Clear(); }

  ElementPtr Front() const {
    std::shared_lock l(mu_);
    return queue_.empty() ? nullptr : queue_.front();
  }
  ElementPtr Back() const {
    std::shared_lock l(mu_);
    return queue_.empty() ? nullptr : queue_.back();
  }
  size_t Len() const {
    std::shared_lock l(mu_);
    return queue_.size();
  }
  ElementPtr PushFront(T v) {
    std::unique_lock l(mu_);
    return InsertAt(queue_.begin(), std::move(v));
  }
  ElementPtr PushBack(T v) {
    std::unique_lock l(mu_);
    return InsertAt(queue_.end(), std::move(v));
  }
  ElementPtr InsertBefore(T v, const ElementPtr& mark) {
    std::unique_lock l(mu_);
    if (!Owns(mark)) return nullptr;
    return InsertAt(mark->pos, std::move(v));
  }
  ElementPtr InsertAfter(T v, const ElementPtr& mark) {
    std::unique_lock l(mu_);
    if (!Owns(mark)) return nullptr;
    return InsertAt(std::next(mark->pos), std::move(v));
  }
  // Puts `fresh` in the place of `old` and moves that place to the back, in one step: the
  // same as removing `old` and pushing `fresh` at the back, without giving back the list's
  // own node. False (and nothing changed) when `old` is not in the list.
  bool ReplaceToBack(const ElementPtr& old, const ElementPtr& fresh) {
    std::unique_lock l(mu_);
    if (!Owns(old) || !fresh || fresh->owner) return false;
    queue_.splice(queue_.end(), queue_, old->pos);
    fresh->owner = this;
    fresh->pos = old->pos;
    *old->pos = fresh;
    old->owner = nullptr;
    return true;
  }
  // A new element holding `v`, in no list yet; for ReplaceToBack. It is made before any lock
  // is taken, so that the lock is held for pointer changes only.
  static ElementPtr NewElement(T v) {
    auto e = std::make_shared<Element>();
    e->Value = std::move(v);
    return e;
  }
  // The element's value; the list is unchanged when the element is not in it.
  std::optional<T> Remove(const ElementPtr& e) {
    std::unique_lock l(mu_);
    if (!Owns(e)) return std::nullopt;
    queue_.erase(e->pos);
    e->owner = nullptr;
    return e->Value;
  }
  void Clear() {
    std::unique_lock l(mu_);
    for (auto& e : queue_) e->owner = nullptr;
    queue_.clear();
  }
  // Hands every element to `fn` from front to back, under the read lock for the whole walk.
  void Iter(const std::function<void(const ElementPtr&)>& fn) const {
    std::shared_lock l(mu_);
    for (const auto& e : queue_) fn(e);
  }

 private:
  bool Owns(const ElementPtr& e) const { return e && e->owner == this; }
  ElementPtr InsertAt(typename std::list<ElementPtr>::iterator at, T v) {
    auto e = std::make_shared<Element>();
    e->Value = std::move(v);
    e->owner = this;
    e->pos = queue_.insert(at, e);
    return e;
  }

  mutable spinSharedMutex mu_;
  std::list<ElementPtr> queue_;  // guarded by mu_
};

template <class K, class V>
class keyedDeque {
 public:
  using ElementPtr = typename syncedList<V>::ElementPtr;

  // Appends `val` at the back under `key`; a key already present first loses its old element.
  // Pushing a key again is the common case (a node seen again moves to the back of its
  // bucket), so its new element is made before the lock is taken and the tables' entries are
  // moved over rather than made anew: the lock is then held for pointer changes only.
  void Push(const K& key, V val) {
    ElementPtr fresh = syncedList<V>::NewElement(std::move(val));
    ElementPtr old;  // released after the lock
    std::unique_lock l(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      old = it->second;
      if (list_.ReplaceToBack(old, fresh)) {
        auto inv = invertedIndex_.extract(old.get());
        it->second = fresh;
        if (inv) {
          inv.key() = fresh.get();
          invertedIndex_.insert(std::move(inv));
        } else {
          invertedIndex_[fresh.get()] = key;
        }
        return;
      }
      list_.Remove(old);
      invertedIndex_.erase(old.get());
    }
    auto e = list_.PushBack(std::move(fresh->Value));
    index_[key] = e;
    invertedIndex_[e.get()] = key;
  }
  ElementPtr Get(const K& key) const {
    std::shared_lock l(mu_);
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : it->second;
  }
  bool HasKey(const K& key) const {
    std::shared_lock l(mu_);
    return index_.count(key) != 0;
  }
  std::optional<V> Delete(const K& key) {
    std::unique_lock l(mu_);
    return DeleteLocked(key);
  }
  // Removes the element by its key; none when the element has no key (it was replaced or
  // never pushed here).
  std::optional<V> Remove(const ElementPtr& e) {
    std::unique_lock l(mu_);
    auto it = invertedIndex_.find(e.get());
    if (it == invertedIndex_.end()) return std::nullopt;
    K key = it->second;
    return DeleteLocked(key);
  }
  void Clear() {
    std::unique_lock l(mu_);
    list_.Clear();
    index_.clear();
    invertedIndex_.clear();
  }
  ElementPtr Front() const { return list_.Front(); }
  ElementPtr Back() const { return list_.Back(); }
  size_t Len() const { return list_.Len(); }
  void Iter(const std::function<void(const ElementPtr&)>& fn) const { list_.Iter(fn); }
  // The sizes of both tables, for checking that they stay in step.
  std::pair<size_t, size_t> IndexSizes() const {
    std::shared_lock l(mu_);
    return {index_.size(), invertedIndex_.size()};
  }

 private:
  std::optional<V> DeleteLocked(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    ElementPtr e = it->second;
    index_.erase(it);
    invertedIndex_.erase(e.get());
    return list_.Remove(e);
  }

  mutable spinSharedMutex mu_;
  syncedList<V> list_;
  std::map<K, ElementPtr> index_;                     // guarded by mu_
  std::map<const void*, K> invertedIndex_;            // guarded by mu_
};

// Runs `fn` every `period` on a thread of its own until destroyed; the destructor wakes and
// joins the thread.
class periodicTask {
 public:
  periodicTask(std::string name, Clock::duration period, std::function<void()> fn);
  ~periodicTask();
  periodicTask(const periodicTask&) = delete;
  periodicTask& operator=(const periodicTask&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  platform::concurrency::Thread thread_;
};

struct blockedItem {
  std::string ip;
  int port = -1;  // negative: every port of the IP
  Clock::time_point createTime;
};

class blackList {
 public:
  // Holds at most `maxSize` entries; an address-and-port entry counts for `expiredAfter`.
  blackList(size_t maxSize, Clock::duration expiredAfter);

  void insert(const std::string& ip, int port);
  void delete_(const std::string& ip, int port);
  bool in(const std::string& ip, int port);
  // Removes every entry older than `expiredAfter`; the sweeper calls it every 600 s.
  void sweep();
  // Starts the sweeper; it stops when the list is destroyed or StopSweeper is called.
  void StartSweeper(Clock::duration period = std::chrono::seconds(600));
  void StopSweeper();
  size_t Len() const { return list_.Len(); }

  static std::string genKey(const std::string& ip, int port);

 private:
  syncedMap<std::string, blockedItem> list_;
  size_t maxSize_;
  Clock::duration expiredAfter_;
  std::unique_ptr<periodicTask> sweeper_;
};

}  // namespace chain::db::dht
