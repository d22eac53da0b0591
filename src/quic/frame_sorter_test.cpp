#include "quic/frame_sorter.h"

#include <gtest/gtest.h>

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

TEST(FrameSorter, DestructionReleasesStoredPieces) {
  int released = 0;
  Bytes buf(200, 1);
  {
    frameSorter s;
    ASSERT_TRUE(s.Push(buf, 100, [&] { ++released; }));
    EXPECT_EQ(released, 0);
  }
  EXPECT_EQ(released, 1);
}

}  // namespace
}  // namespace quic
