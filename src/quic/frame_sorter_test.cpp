#include "quic/frame_sorter.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <map>
#include <set>

namespace quic {
namespace {

using protocol::MaxByteCount;

// Pieces of one deterministic stream; each piece's buffer is its own heap block, and the
// fixture tracks which buffers were released so tests can see double or early releases.
struct Fixture {
  std::map<int, std::unique_ptr<Bytes>> buffers;  // live buffers by piece id
  std::multiset<int> released;
  int nextID = 0;
  frameSorter s;  // last: its destructor still releases into the members above

  explicit Fixture(bool inOrderFastPath = true) : s(inOrderFastPath) {}

  static uint8_t byteAt(ByteCount off) { return static_cast<uint8_t>(off * 7 + 3); }

  // Pushes [start, end); returns the piece id.
  int push(ByteCount start, ByteCount end, Result<void>* res = nullptr) {
    int id = nextID++;
    auto buf = std::make_unique<Bytes>();
    for (ByteCount o = start; o < end; ++o) buf->push_back(byteAt(o));
    ByteView view(*buf);
    buffers[id] = std::move(buf);
    auto r = s.Push(view, start, [this, id] {
      released.insert(id);
      // Poison the buffer so that a later read through a stale view shows.
      std::fill(buffers[id]->begin(), buffers[id]->end(), 0xEE);
    });
    if (res) *res = r;
    else EXPECT_TRUE(r.has_value()) << r.error().Text();
    return id;
  }
  // Pops everything available, checking each byte, and releases the entries.
  ByteCount drain() {
    ByteCount n = 0;
    for (;;) {
      auto [off, e] = s.Pop();
      if (!e) break;
      EXPECT_FALSE(e->Data.empty());
      for (size_t i = 0; i < e->Data.size(); ++i) EXPECT_EQ(e->Data[i], byteAt(off + i));
      n += e->Data.size();
      if (e->DoneCb) e->DoneCb();
    }
    return n;
  }
  std::vector<ByteInterval> gaps() const { return {s.gaps().begin(), s.gaps().end()}; }
};

TEST(FrameSorter, GapsFollowThePieces) {
  Fixture f;
  f.push(0, 10);
  EXPECT_EQ(f.gaps(), (std::vector<ByteInterval>{{10, MaxByteCount}}));
  f.push(20, 30);
  EXPECT_EQ(f.gaps(), (std::vector<ByteInterval>{{10, 20}, {30, MaxByteCount}}));
  auto [off, e] = f.s.Pop();
  ASSERT_TRUE(e);
  EXPECT_EQ(off, 0u);
  EXPECT_EQ(e->Data.size(), 10u);
  EXPECT_EQ(f.s.readPos(), 10u);
  // The next piece has not arrived: nothing, read position unchanged.
  auto [off2, e2] = f.s.Pop();
  EXPECT_FALSE(e2);
  EXPECT_EQ(off2, 10u);
  EXPECT_EQ(f.s.readPos(), 10u);
  e->DoneCb();
}

TEST(FrameSorter, DuplicatesAreReleasedAtOnce) {
  Fixture f;
  int a = f.push(0, 200);
  struct Case {
    ByteCount start, end;
  };
  for (auto c : {Case{0, 200}, Case{0, 100}, Case{50, 150}, Case{5, 5}}) {
    int id = f.push(c.start, c.end);
    EXPECT_EQ(f.released.count(id), 1u) << c.start << "-" << c.end;
  }
  EXPECT_EQ(f.released.count(a), 0u);
  EXPECT_EQ(f.s.entries(), 1u);
  EXPECT_EQ(f.drain(), 200u);
}

TEST(FrameSorter, ShortTrimmedRemaindersAreCopiedLongOnesKeptAsViews) {
  Fixture f;
  f.push(0, 10);
  int shortPiece = f.push(5, 15);
  EXPECT_EQ(f.released.count(shortPiece), 1u);  // copied, buffer released at once
  f.push(15, 20);
  int longPiece = f.push(10, 200);  // trimmed to [20, 200): 180 bytes, kept as a view
  EXPECT_EQ(f.released.count(longPiece), 0u);
  EXPECT_EQ(f.drain(), 200u);
  EXPECT_EQ(f.released.count(longPiece), 1u);
}

TEST(FrameSorter, PieceSpanningReceivedRangesDropsTheirEntries) {
  Fixture f;
  f.push(0, 10);
  int at20 = f.push(20, 25);
  int at25 = f.push(25, 30);  // the received range [20,30) is made of two entries
  f.push(10, 40);
  EXPECT_EQ(f.gaps(), (std::vector<ByteInterval>{{40, MaxByteCount}}));
  EXPECT_EQ(f.released.count(at20), 1u);
  EXPECT_EQ(f.released.count(at25), 1u);  // not left behind in the queue
  EXPECT_EQ(f.drain(), 40u);
  EXPECT_FALSE(f.s.HasMoreData());
}

TEST(FrameSorter, LongerPieceAtAStoredOffsetLosesAndRepeatsNothing) {
  struct Case {
    const char* name;
    std::vector<std::pair<ByteCount, ByteCount>> pieces;
    ByteCount total;
  };
  std::vector<Case> cases = {
      // Received data right before the offset: the tail was stored a second time.
      {"data before", {{0, 10}, {10, 20}, {10, 300}}, 300},
      {"data before, short tail", {{0, 10}, {10, 20}, {10, 30}}, 30},
      // A gap ends at the offset and the extra bytes were all received: an empty entry.
      {"gap before, extra received", {{20, 30}, {30, 40}, {20, 40}, {0, 20}}, 40},
      {"gap before, extra partly new", {{200, 300}, {300, 310}, {200, 500}, {0, 200}}, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (auto [a, b] : c.pieces) f.push(a, b);
    EXPECT_EQ(f.drain(), c.total);
    EXPECT_FALSE(f.s.HasMoreData());
    EXPECT_EQ(f.s.readPos(), c.total);
    // Every buffer released exactly once.
    for (int id = 0; id < f.nextID; ++id) EXPECT_EQ(f.released.count(id), 1u) << id;
  }
}

TEST(FrameSorter, AtMostAThousandGaps) {
  Fixture f;
  for (int i = 0; i < 999; ++i) f.push(2 * i + 1, 2 * i + 2);
  EXPECT_EQ(f.s.gaps().size(), 1000u);
  Result<void> r;
  int id = f.push(5000, 5001, &r);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "too many gaps in received data");
  EXPECT_EQ(f.released.count(id), 1u);
  // A piece that fills a gap instead of splitting one is still fine.
  Fixture g;
  for (int i = 0; i < 999; ++i) g.push(2 * i + 1, 2 * i + 2);
  g.push(0, 1);
  EXPECT_EQ(g.s.gaps().size(), 999u);
}

// The in-order fast path must leave exactly what the general path leaves: the same gaps, the
// same pieces popped (offsets and lengths), the same buffers released at the same steps, the
// same bytes. Each case mixes in-order pieces (fast path) with pieces that are not.
TEST(FrameSorter, InOrderFastPathMatchesTheGeneralPath) {
  // A step pushes [a, b), or with a == b == kPop pops everything available.
  constexpr ByteCount kPop = ~ByteCount{0};
  struct Case {
    const char* name;
    std::vector<std::pair<ByteCount, ByteCount>> steps;
    ByteCount total;  // bytes delivered in the end
  };
  std::vector<Case> cases = {
      {"in order, read as it arrives", {{0, 1200}, {kPop, kPop}, {1200, 2400}, {kPop, kPop}, {2400, 2500}}, 2500},
      {"in order, read late", {{0, 1200}, {1200, 2400}, {2400, 3600}, {kPop, kPop}, {3600, 3601}}, 3601},
      {"out of order, then in order", {{1000, 2000}, {0, 1000}, {2000, 3000}, {3000, 4000}}, 4000},
      {"in order after a hole, then the hole filled",
       {{0, 500}, {1000, 1500}, {1500, 2000}, {kPop, kPop}, {500, 1000}, {2000, 2500}}, 2500},
      {"hole filled from both sides", {{0, 100}, {300, 400}, {100, 200}, {200, 300}, {400, 600}}, 600},
      {"duplicates of the run", {{0, 400}, {400, 800}, {0, 400}, {400, 800}, {100, 300}, {0, 800}}, 800},
      {"duplicate of data already read", {{0, 400}, {kPop, kPop}, {0, 400}, {100, 200}, {400, 500}}, 500},
      {"overlap with the run's tail, short remainder copied", {{0, 1000}, {900, 1050}, {1050, 1200}}, 1200},
      {"overlap with the run's tail, long remainder kept", {{0, 1000}, {500, 1700}, {1700, 1800}}, 1800},
      {"longer piece at an offset in the run", {{0, 300}, {300, 600}, {300, 900}, {900, 950}}, 950},
      {"piece covering the whole run", {{0, 100}, {100, 200}, {200, 300}, {0, 1000}, {1000, 1100}}, 1100},
      {"piece reaching back into read data", {{0, 400}, {kPop, kPop}, {200, 900}, {900, 1000}}, 1000},
      {"entries inside a covered range, run after it",
       {{0, 10}, {20, 25}, {25, 30}, {30, 40}, {10, 60}, {60, 70}}, 70},
      {"one-byte pieces", {{0, 1}, {1, 2}, {3, 4}, {2, 3}, {4, 5}, {kPop, kPop}, {5, 6}}, 6},
      {"nothing at the start", {{10, 20}, {20, 30}, {30, 40}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fast(true), general(false);
    std::vector<std::pair<ByteCount, size_t>> poppedFast, poppedGeneral;
    ByteCount delivered = 0;
    auto popAll = [&](Fixture& f, std::vector<std::pair<ByteCount, size_t>>& popped) {
      ByteCount n = 0;
      for (;;) {
        auto [off, e] = f.s.Pop();
        if (!e) break;
        popped.emplace_back(off, e->Data.size());
        for (size_t i = 0; i < e->Data.size(); ++i) EXPECT_EQ(e->Data[i], Fixture::byteAt(off + i));
        n += e->Data.size();
        if (e->DoneCb) e->DoneCb();
      }
      return n;
    };
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      auto [a, b] = c.steps[i];
      if (a == kPop) {
        ByteCount n = popAll(fast, poppedFast);
        EXPECT_EQ(popAll(general, poppedGeneral), n);
        delivered += n;
      } else {
        fast.push(a, b);
        general.push(a, b);
      }
      EXPECT_EQ(fast.gaps(), general.gaps());
      EXPECT_EQ(fast.s.readPos(), general.s.readPos());
      EXPECT_EQ(fast.s.entries(), general.s.entries());
      EXPECT_EQ(fast.s.HasMoreData(), general.s.HasMoreData());
      EXPECT_EQ(fast.released, general.released);
    }
    ByteCount n = popAll(fast, poppedFast);
    EXPECT_EQ(popAll(general, poppedGeneral), n);
    EXPECT_EQ(delivered + n, c.total);
    EXPECT_EQ(poppedFast, poppedGeneral);
    EXPECT_EQ(fast.released, general.released);
    EXPECT_EQ(fast.s.entries(), general.s.entries());
  }
}

// A reader that always stays a few pieces behind the data never lets the in-order run empty
// out: the run must still drop the slots already read instead of growing with the stream, and
// every byte arrives once and in order.
TEST(FrameSorter, InOrderRunDropsReadSlotsForAReaderThatStaysBehind) {
  Fixture f;
  constexpr ByteCount kLag = 10, kPieces = 5000;
  ByteCount pushed = 0, read = 0;
  for (ByteCount i = 0; i < kPieces; ++i) {
    f.push(pushed, pushed + 100);
    pushed += 100;
    if (i < kLag) continue;
    auto [off, e] = f.s.Pop();
    ASSERT_TRUE(e);
    EXPECT_EQ(off, read);
    read += e->Data.size();
    e->DoneCb();
    EXPECT_EQ(f.s.entries(), kLag);
    EXPECT_LE(f.s.runSlots(), 2 * (64 + kLag));
  }
  read += f.drain();
  EXPECT_EQ(read, pushed);
  EXPECT_EQ(f.released.size(), kPieces);
}

TEST(FrameSorter, DestructionReleasesStoredPieces) {
  // Pieces in the map (out of order) and in the in-order run alike.
  int released = 0;
  Bytes buf(200, 1);
  {
    frameSorter s;
    ASSERT_TRUE(s.Push(buf, 100, [&] { ++released; }));
    ASSERT_TRUE(s.Push(buf, 0, [&] { ++released; }));
    ASSERT_TRUE(s.Push(buf, 300, [&] { ++released; }));
    ASSERT_TRUE(s.Push(buf, 500, [&] { ++released; }));
    // [0, 200) was cut to the 100 bytes before [100, 300): copied, its buffer released at once.
    EXPECT_EQ(released, 1);
  }
  EXPECT_EQ(released, 4);
}

// A burst of one-byte pieces behind a gap (kept in the in-order run, or in the map when they
// come backwards) leaves nothing of its bookkeeping with the stream once it was read: the run's
// slots and the map's buckets go with the pieces.
TEST(FrameSorter, ABurstOfOneBytePiecesLeavesNoMemoryBehindOnceRead) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator counts the heap its own way";
#endif
  constexpr ByteCount kPieces = 20000;
  static const uint8_t kByte = 0x42;
  for (bool backwards : {false, true}) {
    SCOPED_TRACE(backwards ? "backwards, in the map" : "forwards, in the in-order run");
    heldBytes held;
    frameSorter s(true, &held);
    auto burst = [&] {
      ByteCount base = s.readPos();
      for (ByteCount i = 0; i < kPieces; ++i) {
        const ByteCount off = backwards ? base + kPieces - i : base + 1 + i;
        ASSERT_TRUE(s.Push(ByteView(&kByte, 1), off, [] {}, 0));
      }
      ASSERT_TRUE(s.Push(ByteView(&kByte, 1), base, [] {}, 0));
      for (;;) {
        auto [off, e] = s.Pop();
        if (!e) break;
        if (e->DoneCb) e->DoneCb();
      }
      ASSERT_EQ(s.readPos(), base + kPieces + 1);
      ASSERT_EQ(s.entries(), 0u);
    };
    // Large blocks are mapped on their own, outside the arena's count.
    auto inUse = [] {
      const auto mi = mallinfo2();
      return mi.uordblks + mi.hblkhd;
    };
    const size_t before = inUse();
    burst();
    burst();
    const size_t after = inUse();
    EXPECT_LE(after, before + 16384) << "kept " << (after - before) << " bytes";
    EXPECT_LE(s.runSlots(), 256u);
  }
}

}  // namespace
}  // namespace quic
