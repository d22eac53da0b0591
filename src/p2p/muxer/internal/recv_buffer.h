// A stream's received and not yet read bytes: frame payloads (buffers of the runtime's pool,
// returned to it once read; a buffer may carry its bytes after a start offset) handed out in
// order. Not synchronised: its owner's lock guards it.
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
  void Push(platform::Bytes b) { Push(std::move(b), 0); }
  // The bytes of `b` from `begin` on (a connection reader's whole buffer, handed over with the
  // frame header's bytes still in front).
  void Push(platform::Bytes b, size_t begin) {
    if (begin >= b.size()) {
      platform::concurrency::BufferPool::Shared().Put(std::move(b));
      return;
    }
    size_ += b.size() - begin;
    if (chunks_.empty()) head_ = begin;
    chunks_.push_back(Chunk{std::move(b), begin});
  }
  // Copies out up to out.size() bytes; returns how many.
  size_t Read(std::span<uint8_t> out) {
    size_t n = 0;
    while (n < out.size() && !chunks_.empty()) {
      platform::Bytes& c = chunks_.front().bytes;
      const size_t take = std::min(out.size() - n, c.size() - head_);
      std::memcpy(out.data() + n, c.data() + head_, take);
      n += take;
      head_ += take;
      if (head_ == c.size()) {
        platform::concurrency::BufferPool::Shared().Put(std::move(c));
        chunks_.pop_front();
        head_ = chunks_.empty() ? 0 : chunks_.front().begin;
      }
    }
    size_ -= n;
    return n;
  }
  void Clear() {
    for (auto& c : chunks_) platform::concurrency::BufferPool::Shared().Put(std::move(c.bytes));
    chunks_.clear();
    head_ = 0;
    size_ = 0;
  }
  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }

 private:
  struct Chunk {
    platform::Bytes bytes;
    size_t begin;  // where its unread bytes started when it was pushed
  };
  std::deque<Chunk> chunks_;
  size_t head_ = 0;  // read position in the front chunk
  size_t size_ = 0;
};

}  // namespace p2p::muxer::internal
