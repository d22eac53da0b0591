#include "platform/concurrency/buffer_pool.h"

#include <bit>

namespace platform::concurrency {

BufferPool& BufferPool::Shared() {
  static BufferPool pool;
  return pool;
}

int BufferPool::ClassOf(size_t n) {
  if (n > kMaxClass) return -1;
  if (n <= kMinClass) return 0;
  return std::bit_width(n - 1) - std::bit_width(kMinClass - 1);
}

Bytes BufferPool::Get(size_t n) {
  const int c = ClassOf(n);
  if (c < 0) return Bytes(n);
  {
    Class& cl = classes_[c];
    ScopedLock lock(cl.mu);
    if (!cl.free.empty()) {
      Bytes b = std::move(cl.free.back());
      cl.free.pop_back();
      b.resize(n);
      return b;
    }
  }
  Bytes b;
  b.reserve(kMinClass << c);
  b.resize(n);
  return b;
}

void BufferPool::Put(Bytes&& b) {
  const size_t cap = b.capacity();
  // Only buffers of a class's exact capacity come back, so Get never hands out less room
  // than its class promises.
  if (cap < kMinClass || cap > kMaxClass || !std::has_single_bit(cap)) return;
  Class& cl = classes_[ClassOf(cap)];
  Bytes gone;
  ScopedLock lock(cl.mu);
  if (cl.free.size() >= idlePerClass_) {
    gone = std::move(b);
    return;
  }
  cl.free.push_back(std::move(b));
}

size_t BufferPool::Idle() {
  size_t n = 0;
  for (auto& cl : classes_) {
    ScopedLock lock(cl.mu);
    n += cl.free.size();
  }
  return n;
}

}  // namespace platform::concurrency
