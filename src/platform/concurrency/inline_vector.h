// A growable array that keeps its first N elements inside the object, so that the short lists
// of a channel operation (the cases of a Select, their lock order, their queue entries) cost no
// heap allocation. Past N elements it moves everything to the heap once and grows there like a
// vector. Only what those callers need: append, index, iterate, size.
//
// T must be nothrow move-constructible. Elements are moved, never copied, on growth; pointers
// to elements stay valid until the next append that grows the array.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace platform::concurrency::detail {

template <class T, size_t N>
class InlineVector {
  static_assert(N > 0);
  static_assert(std::is_nothrow_move_constructible_v<T>);

 public:
  InlineVector() = default;
  InlineVector(const InlineVector&) = delete;
  InlineVector& operator=(const InlineVector&) = delete;
  ~InlineVector() {
    Destroy();
    Release();
  }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == cap_) Grow();
    T* p = ::new (static_cast<void*>(data_ + size_)) T(std::forward<Args>(args)...);
    ++size_;
    return *p;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

 private:
  T* Inline() { return std::launder(reinterpret_cast<T*>(inline_)); }

  void Release() {
    if (data_ != Inline()) std::allocator<T>().deallocate(data_, cap_);
  }

  void Destroy() {
    for (size_t i = size_; i > 0; --i) data_[i - 1].~T();
  }

  void Grow() {
    const size_t cap = cap_ * 2;
    T* fresh = std::allocator<T>().allocate(cap);
    for (size_t i = 0; i < size_; ++i) ::new (static_cast<void*>(fresh + i)) T(std::move(data_[i]));
    Destroy();
    Release();
    data_ = fresh;
    cap_ = cap;
  }

  alignas(T) unsigned char inline_[N * sizeof(T)];
  T* data_ = Inline();
  size_t size_ = 0;
  size_t cap_ = N;
};

}  // namespace platform::concurrency::detail
