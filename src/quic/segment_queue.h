// How received stream data that arrives in order travels from the task that handles the
// connection's packets to the stream's reader: a queue with one writer and one reader, its
// entries kept in blocks of 32, so that neither side takes a lock or allocates per segment of
// data. The writer fills the next entry and makes it visible with one atomic store; the
// reader reads the oldest entry where it lies, gives back what keeps its bytes alive and only
// then frees the entry, so the bytes are never moved or copied on the way. A block the reader
// is done with becomes the writer's spare, so a stream that is read as fast as it arrives
// allocates nothing once running. The first block is made with the first segment, and small
// (kFirstSlots), the next ones twice as large up to kSlots: a stream that never receives data
// holds none, and one that carries a few messages and is then held open (most of a node's
// streams) holds a few hundred bytes, not a full block of some 4 KiB.
//
// There is no bound here: the stream's flow-control window limits what a peer can queue, and
// the stream counts what each queued segment holds.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "quic/buffer_pool.h"
#include "quic/frame_sorter.h"
#include "quic/internal/wire/frames.h"

namespace quic {

// Received bytes at the reader's position and whatever keeps them valid: a reference on the
// packet they lie in, the frame whose own buffer holds them, or a frame sorter's entry (data
// that arrived out of order).
struct receivedSegment {
  ByteView data;
  packetBuffer* packet = nullptr;
  std::shared_ptr<wire::StreamFrame> frame;
  frameSorterEntry entry;

  // Gives back what holds the bytes (on whichever thread is done with them); the segment is
  // empty afterwards, so releasing twice is harmless.
  void release() {
    data = {};
    if (packet) std::exchange(packet, nullptr)->Drop();
    // In-order data lies in a packet and holds nothing else: that case stays inline.
    if (frame || entry.DoneCb || entry.copy) [[unlikely]] releaseHolders();
    entry.Data = {};
  }

 private:
  [[gnu::noinline]] void releaseHolders() {
    if (frame) wire::PutBack(std::move(frame));
    if (entry.DoneCb) {
      auto done = std::move(entry.DoneCb);
      entry.DoneCb = nullptr;
      done();
    }
    entry.copy.reset();
  }
};

class segmentQueue {
 public:
  segmentQueue() = default;
  segmentQueue(const segmentQueue&) = delete;
  segmentQueue& operator=(const segmentQueue&) = delete;
  // Releases every segment not yet given up. Neither side may be running.
  ~segmentQueue() {
    uint64_t pushed = pushed_.load(std::memory_order_acquire);
    while (popped_ < pushed) {
      if (receivedSegment* p = front()) p->release();
      pop();
    }
    for (Block* b = head_ ? head_ : first_.load(std::memory_order_relaxed); b;) {
      Block* next = b->next.load(std::memory_order_relaxed);
      delete b;
      b = next;
    }
    delete spare_.load(std::memory_order_relaxed);
  }

  // Producer: appends a segment; the consumer may take it from then on.
  void push(receivedSegment&& p) {
    back() = std::move(p);
    publish();
  }

  // Producer: the empty entry the next segment goes into, to be filled in place and then
  // queued by publish(); the consumer does not look at it before that.
  receivedSegment& back() {
    if (!tail_) {
      // Published, like a new block's link, by publish()'s store of pushed_.
      tail_ = new Block(kFirstSlots);
      first_.store(tail_, std::memory_order_relaxed);
    } else if (tailIdx_ == tail_->slots.size()) {
      // Each block twice the last up to kSlots: a stream that carries more than a few
      // messages soon runs on full blocks. The spare is the reader's last block; a smaller
      // one than wanted goes.
      const size_t want = std::min(kSlots, tail_->slots.size() * 2);
      Block* b = spare_.exchange(nullptr, std::memory_order_acquire);
      if (b && b->slots.size() < want) {
        delete b;
        b = nullptr;
      }
      if (!b) b = new Block(want);
      b->next.store(nullptr, std::memory_order_relaxed);
      // Published by publish()'s store of pushed_, which the consumer reads before the link.
      tail_->next.store(b, std::memory_order_relaxed);
      tail_ = b;
      tailIdx_ = 0;
    }
    return tail_->slots[tailIdx_];
  }
  // Producer: queues the entry back() gave.
  void publish() {
    ++tailIdx_;
    // Sequentially consistent: a reader that announced it waits either sees this segment or is
    // seen by the producer's check of its announcement (receiveStream's wake-up).
    pushed_.store(++pushedLocal_, std::memory_order_seq_cst);
  }

  // Consumer: the oldest segment, read in place; null when none is queued.
  receivedSegment* front() {
    if (popped_ == pushed_.load(std::memory_order_seq_cst)) return nullptr;
    if (!head_) {
      head_ = first_.load(std::memory_order_relaxed);
    } else if (headIdx_ == head_->slots.size()) {
      Block* used = head_;
      head_ = used->next.load(std::memory_order_relaxed);
      headIdx_ = 0;
      delete spare_.exchange(used, std::memory_order_acq_rel);
    }
    return &head_->slots[headIdx_];
  }
  // Consumer: gives up the front slot, whose segment was released.
  void pop() {
    ++headIdx_;
    ++popped_;
  }
  // Every queued segment, oldest first, left where it is (for a test; neither side running).
  template <class F>
  void forEachQueued(F&& f) const {
    uint64_t n = pushed_.load(std::memory_order_acquire) - popped_;
    const Block* b = head_ ? head_ : first_.load(std::memory_order_relaxed);
    size_t i = head_ ? headIdx_ : 0;
    for (; n > 0; --n) {
      if (i == b->slots.size()) {
        b = b->next.load(std::memory_order_relaxed);
        i = 0;
      }
      f(b->slots[i++]);
    }
  }

 private:
  static constexpr size_t kFirstSlots = 4;
  static constexpr size_t kSlots = 32;
  struct Block {
    explicit Block(size_t n) : slots(n) {}
    std::vector<receivedSegment> slots;
    std::atomic<Block*> next{nullptr};
  };

  // The consumer's side, on a line of its own: the reader moves it per segment.
  alignas(64) Block* head_ = nullptr;
  size_t headIdx_ = 0;
  uint64_t popped_ = 0;
  // The producer's side, on another: the frame-handling task moves it per frame.
  alignas(64) Block* tail_ = nullptr;
  size_t tailIdx_ = 0;
  uint64_t pushedLocal_ = 0;
  // What both read, apart from what only one writes.
  alignas(64) std::atomic<uint64_t> pushed_{0};
  std::atomic<Block*> spare_{nullptr};
  std::atomic<Block*> first_{nullptr};
};

}  // namespace quic
