#include "quic/buffer_pool.h"

#include <mutex>
#include <vector>

#include "platform/error.h"

namespace quic {
namespace {

// The pool keeps at most this many free buffers and frees the rest.
constexpr size_t maxPooled = 4096;

std::mutex& poolMu() {
  static std::mutex mu;
  return mu;
}
std::vector<packetBuffer*>& pool() {
  static auto* p = new std::vector<packetBuffer*>();
  return *p;
}

void putBack(packetBuffer* b) {
  if (b->Slice.capacity() != protocol::MaxReceivePacketSize)
    throw platform::Panic("putPacketBuffer called with packet of wrong size!");
  std::lock_guard<std::mutex> l(poolMu());
  if (pool().size() >= maxPooled) {
    delete b;
    return;
  }
  pool().push_back(b);
}

}  // namespace

void packetBuffer::Decrement() {
  if (refCount.fetch_sub(1, std::memory_order_acq_rel) <= 0)
    throw platform::Panic("negative packetBuffer refCount");
}

void packetBuffer::MaybeRelease() {
  if (refCount.load(std::memory_order_acquire) == 0) putBack(this);
}

void packetBuffer::giveBack() { putBack(this); }

void packetBuffer::negativeRefCount() { throw platform::Panic("negative packetBuffer refCount"); }

void packetBuffer::Release() {
  int before = refCount.fetch_sub(1, std::memory_order_acq_rel);
  if (before <= 0) throw platform::Panic("negative packetBuffer refCount");
  if (before != 1) throw platform::Panic("packetBuffer refCount not zero");
  putBack(this);
}

packetBuffer* getPacketBuffer() {
  packetBuffer* b = nullptr;
  {
    std::lock_guard<std::mutex> l(poolMu());
    if (!pool().empty()) {
      b = pool().back();
      pool().pop_back();
    }
  }
  if (!b) {
    b = new packetBuffer();
    b->Slice.reserve(protocol::MaxReceivePacketSize);
  }
  b->refCount.store(1, std::memory_order_relaxed);
  b->Slice.resize(protocol::MaxReceivePacketSize);
  return b;
}

size_t freePacketBuffers() {
  std::lock_guard<std::mutex> l(poolMu());
  return pool().size();
}

}  // namespace quic
