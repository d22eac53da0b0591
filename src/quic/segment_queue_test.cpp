// The queue of in-order stream data between the packet task and the reader: every segment
// comes out once, in order, across the small first block, the full ones after it and the
// reuse of the reader's last block; what holds a segment's bytes is given back when it is
// released, and what is still queued when the queue goes.
#include "quic/segment_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace quic {
namespace {

// Segments carrying their own index, each holding a frame sorter entry whose callback counts
// the releases.
receivedSegment Numbered(const uint64_t* values, uint64_t i, std::atomic<int>* released) {
  receivedSegment s;
  s.data = ByteView(reinterpret_cast<const uint8_t*>(&values[i]), sizeof(uint64_t));
  s.entry.Data = s.data;
  s.entry.DoneCb = [released] { released->fetch_add(1); };
  return s;
}

uint64_t ValueOf(const receivedSegment& s) {
  uint64_t v = 0;
  std::memcpy(&v, s.data.data(), sizeof v);
  return v;
}

TEST(SegmentQueue, EverySegmentComesOutOnceInOrderAcrossBlocks) {
  struct Case {
    const char* name;
    uint64_t count;
    bool concurrent;
  };
  const Case cases[] = {
      {"one segment", 1, false},
      {"the first block exactly", 2, false},
      {"one past the first block", 3, false},
      {"many blocks, read after all were queued", 1000, false},
      {"many blocks, read while they are queued", 200000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> values(c.count);
    for (uint64_t i = 0; i < c.count; ++i) values[i] = i * 7 + 1;
    std::atomic<int> released{0};
    segmentQueue q;
    uint64_t next = 0;
    auto drain = [&](bool untilAll) {
      while (next < c.count) {
        receivedSegment* s = q.front();
        if (!s) {
          if (!untilAll) return;
          std::this_thread::yield();
          continue;
        }
        ASSERT_EQ(ValueOf(*s), values[next]) << "segment " << next;
        s->release();
        q.pop();
        ++next;
      }
    };
    if (c.concurrent) {
      std::thread producer([&] {
        for (uint64_t i = 0; i < c.count; ++i) q.push(Numbered(values.data(), i, &released));
      });
      drain(true);
      producer.join();
    } else {
      EXPECT_EQ(q.front(), nullptr);
      for (uint64_t i = 0; i < c.count; ++i) q.push(Numbered(values.data(), i, &released));
      drain(true);
    }
    EXPECT_EQ(next, c.count);
    EXPECT_EQ(q.front(), nullptr);
    EXPECT_EQ(released.load(), static_cast<int>(c.count));
  }
}

// Segments still queued when the queue goes are released with it, whatever block they lie in.
TEST(SegmentQueue, WhatIsStillQueuedIsReleasedWithTheQueue) {
  for (uint64_t queued : {uint64_t{1}, uint64_t{2}, uint64_t{5}, uint64_t{100}}) {
    SCOPED_TRACE(queued);
    std::vector<uint64_t> values(queued + 10);
    std::atomic<int> released{0};
    {
      segmentQueue q;
      // Some read first, so that the reader's blocks and the spare are in play.
      for (uint64_t i = 0; i < 10; ++i) q.push(Numbered(values.data(), i, &released));
      for (int i = 0; i < 10; ++i) {
        q.front()->release();
        q.pop();
      }
      for (uint64_t i = 0; i < queued; ++i) q.push(Numbered(values.data(), 10 + i, &released));
    }
    EXPECT_EQ(released.load(), static_cast<int>(queued + 10));
  }
}

}  // namespace
}  // namespace quic
