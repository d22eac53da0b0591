// A stream's received and not yet read bytes: whole frame payloads (buffers of the runtime's
// pool, returned to it once read) handed out in order. Not synchronised: its owner's lock
// guards it.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <span>

#include "platform/bytes.h"
#include "platform/concurrency/buffer_pool.h"

namespace p2p::muxer::internal {

class RecvBuffer {
 public:
  ~RecvBuffer() { Clear(); }
  void Push(platform::Bytes b) {
    size_ += b.size();
    chunks_.push_back(std::move(b));
  }
  // Copies out up to out.size() bytes; returns how many.
  size_t Read(std::span<uint8_t> out) {
    size_t n = 0;
    while (n < out.size() && !chunks_.empty()) {
      platform::Bytes& c = chunks_.front();
      const size_t take = std::min(out.size() - n, c.size() - head_);
      std::memcpy(out.data() + n, c.data() + head_, take);
      n += take;
      head_ += take;
      if (head_ == c.size()) {
        platform::concurrency::BufferPool::Shared().Put(std::move(c));
        chunks_.pop_front();
        head_ = 0;
      }
    }
    size_ -= n;
    return n;
  }
  void Clear() {
    for (auto& c : chunks_) platform::concurrency::BufferPool::Shared().Put(std::move(c));
    chunks_.clear();
    head_ = 0;
    size_ = 0;
  }
  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }

 private:
  std::deque<platform::Bytes> chunks_;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace p2p::muxer::internal
