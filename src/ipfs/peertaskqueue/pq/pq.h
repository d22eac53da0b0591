// A binary heap whose elements know their position, so that an element whose keys changed can
// be moved to its new place (Update) in logarithmic time. `Elem` is a pointer-like handle with
// Index() and SetIndex(int); `Less(a, b)` tells whether a comes before b and must be a strict
// ordering. No lock: the owner guards it.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace ipfs::peertaskqueue::pq {

template <class Elem>
class PQ {
 public:
  using Less = std::function<bool(const Elem&, const Elem&)>;
  explicit PQ(Less less) : less_(std::move(less)) {}

  void Push(Elem e) {
    e->SetIndex(static_cast<int>(heap_.size()));
    heap_.push_back(std::move(e));
    Up(heap_.size() - 1);
  }
  // The first element, removed; its index becomes -1. The heap must not be empty.
  Elem Pop() {
    Swap(0, heap_.size() - 1);
    Elem e = std::move(heap_.back());
    heap_.pop_back();
    if (!heap_.empty()) Down(0);
    e->SetIndex(-1);
    return e;
  }
  const Elem& Peek() const { return heap_.front(); }
  // Restores the order after the keys of the element at `index` changed.
  void Update(int index) {
    if (index < 0 || static_cast<size_t>(index) >= heap_.size()) return;
    if (!Down(static_cast<size_t>(index))) Up(static_cast<size_t>(index));
  }
  size_t Len() const { return heap_.size(); }

 private:
  void Swap(size_t i, size_t j) {
    std::swap(heap_[i], heap_[j]);
    heap_[i]->SetIndex(static_cast<int>(i));
    heap_[j]->SetIndex(static_cast<int>(j));
  }
  void Up(size_t i) {
    while (i > 0) {
      size_t parent = (i - 1) / 2;
      if (!less_(heap_[i], heap_[parent])) break;
      Swap(i, parent);
      i = parent;
    }
  }
  // True when the element moved.
  bool Down(size_t i) {
    const size_t start = i;
    const size_t n = heap_.size();
    for (;;) {
      size_t l = 2 * i + 1;
      if (l >= n) break;
      size_t best = l;
      if (l + 1 < n && less_(heap_[l + 1], heap_[l])) best = l + 1;
      if (!less_(heap_[best], heap_[i])) break;
      Swap(i, best);
      i = best;
    }
    return i > start;
  }

  Less less_;
  std::vector<Elem> heap_;
};

}  // namespace ipfs::peertaskqueue::pq
