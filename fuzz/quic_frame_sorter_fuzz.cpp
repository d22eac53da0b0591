// Feeds the frame sorter random pieces of one stream (overlapping, repeated, out of order) and
// pops between them, checking against a byte-array model: every byte is delivered once, in
// order and with the right value; the gap list is exactly the set of bytes not yet received;
// no entry is empty; and every piece's buffer is released exactly once, never while the sorter
// still refers to it (released buffers are freed, so a stale view is a use after free). Some
// pieces are first offered to TakeInOrder, as a receive stream does: it may take only a piece
// at the read position while nothing is stored, and then counts it as delivered.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "quic/frame_sorter.h"

namespace {

using namespace quic;

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr ByteCount kStreamLen = 2048;
uint8_t byteAt(ByteCount off) { return static_cast<uint8_t>(off * 131 + (off >> 8)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<bool> received(kStreamLen, false);
  std::vector<int> releases;
  std::vector<std::unique_ptr<Bytes>> buffers;
  ByteCount delivered = 0;
  bool failed = false;
  {
    frameSorter s;
    auto pop = [&] {
      for (;;) {
        auto [off, e] = s.Pop();
        if (!e) {
          Check(off == delivered);
          break;
        }
        Check(off == delivered);
        Check(!e->Data.empty());
        for (size_t i = 0; i < e->Data.size(); ++i) Check(e->Data[i] == byteAt(off + i));
        delivered += e->Data.size();
        if (e->DoneCb) e->DoneCb();
      }
    };
    size_t i = 0;
    while (i + 4 <= size && !failed) {
      uint8_t op = data[i];
      ByteCount off = (static_cast<ByteCount>(data[i + 1]) << 8 | data[i + 2]) % kStreamLen;
      ByteCount len = data[i + 3] * ((op & 0x0e) + 1) / 2;
      i += 4;
      if (op & 0x10) {
        pop();
        continue;
      }
      if (off + len > kStreamLen) len = kStreamLen - off;
      if (op & 0x20) {
        // Offered in order: a piece at the delivered end while nothing waits is taken whole.
        const bool expected = len > 0 && off == delivered && !s.HasMoreData() && s.gaps().size() == 1;
        const bool taken = s.TakeInOrder(off, len);
        Check(taken == expected);
        if (taken) {
          for (ByteCount o = off; o < off + len; ++o) received[o] = true;
          delivered += len;
          Check(s.readPos() == delivered);
          Check(s.gaps().front().Start == delivered);
          continue;
        }
      }
      int id = static_cast<int>(buffers.size());
      auto buf = std::make_unique<Bytes>();
      for (ByteCount o = off; o < off + len; ++o) buf->push_back(byteAt(o));
      ByteView view(*buf);
      buffers.push_back(std::move(buf));
      releases.push_back(0);
      auto r = s.Push(view, off, [&releases, &buffers, id] {
        ++releases[id];
        buffers[id].reset();  // a later read through this view is a use after free
      });
      if (!r) {
        failed = true;
        break;
      }
      for (ByteCount o = off; o < off + len; ++o) received[o] = true;
      // The gaps below the stream's end are exactly the bytes not received.
      std::vector<bool> inGap(kStreamLen, false);
      ByteCount prevEnd = 0;
      for (const auto& g : s.gaps()) {
        Check(g.Start < g.End);
        Check(g.Start >= prevEnd);
        prevEnd = g.End;
        for (ByteCount o = g.Start; o < g.End && o < kStreamLen; ++o) inGap[o] = true;
      }
      Check(s.gaps().back().End == protocol::MaxByteCount);
      for (ByteCount o = s.readPos(); o < kStreamLen; ++o) Check(inGap[o] == !received[o]);
    }
    if (!failed) {
      pop();
      ByteCount prefix = 0;
      while (prefix < kStreamLen && received[prefix]) ++prefix;
      Check(delivered == prefix);
      // Entries remain exactly when bytes past the delivered prefix were received.
      bool beyond = false;
      for (ByteCount o = prefix; o < kStreamLen; ++o) beyond = beyond || received[o];
      Check(s.HasMoreData() == beyond);
    }
  }
  for (int r : releases) Check(r == 1);
  return 0;
}
