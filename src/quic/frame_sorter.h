// Reassembles one byte stream (a stream's STREAM data or a level's CRYPTO data) from pieces
// that arrive out of order, overlapping and repeated. Received pieces are kept by start
// offset, without copying, beside the list of missing ranges ("gaps"); a new piece is trimmed
// against the gaps so that every byte is stored once, and pieces leave strictly in order from
// the read position. A peer can open at most MaxStreamFrameSorterGaps holes.
//
// Every byte is stored in exactly one entry and delivered once: a piece that repeats the start
// of stored data keeps only its new tail, and a piece that spans received ranges releases all
// the entries inside them. An entry's buffer is released (its callback run) exactly once:
// when the piece is a duplicate, when a later piece replaces it, when its remainder was copied,
// or by the reader after Pop.
//
// Data that arrives in order (the common case: each piece starts where the received data
// ends) takes a fast path: the piece is appended to a run of entries kept in offset order and
// leaves from its front, with no map operation and no walk of the gap list. Any other piece
// first moves that run into the map and then takes the general path, so both paths keep the
// same entries, gaps and releases.
//
// An owner that counts the heap its stored data holds (a receive stream) passes each piece's
// share with it and gives the sorter its counters: a remainder the sorter copies is then
// charged there as the piece's own charge goes back, so that what the counters say is held
// stays what is held.
//
// No lock: the owner (a receive stream under its lock, a crypto stream on the session's task)
// serialises all calls.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <optional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "quic/internal/flowcontrol/held_count.h"
#include "quic/internal/flowcontrol/receive_memory.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/utils/inline_function.h"

namespace quic {

using protocol::ByteCount;

struct ByteInterval {
  ByteCount Start = 0;
  ByteCount End = 0;
  bool operator==(const ByteInterval&) const = default;
};

// What releases a stored piece's buffer. Its target lives in the entry (a pointer or a
// shared_ptr and one more word), which keeps an entry, and a queue slot holding one, within
// their size classes.
using frameSorterDone = utils::InlineFunction<void(), 24>;

struct frameSorterEntry {
  // The piece's bytes: a view into the buffer that DoneCb releases, or into `copy`.
  ByteView Data;
  frameSorterDone DoneCb;
  // The private copy of a short remainder; it keeps Data valid for as long as the entry lives.
  std::shared_ptr<const Bytes> copy;
  // The heap that what DoneCb releases holds (0 when nobody counts it); `copy` is counted
  // by its own size.
  ByteCount Held = 0;
};

// Heap held by received data, for one stream, the connection it is on and the endpoint's
// sessions together: charged as pieces arrive (by the task that handles the frames), given
// back as whatever holds their bytes is freed, on any thread.
struct heldBytes {
  flowcontrol::heldCount stream;
  flowcontrol::heldCount* connection = nullptr;
  flowcontrol::receiveMemory* endpoint = nullptr;

  void charge(ByteCount n) {
    stream.charge(n);
    if (connection) connection->charge(n);
    if (endpoint) endpoint->charge(n);
  }
  void refund(ByteCount n) {
    stream.refund(n);
    if (connection) connection->refund(n);
    if (endpoint) endpoint->refund(n);
  }
};

// What the bookkeeping of one stored piece takes while it waits in a sorter: its map node or
// slot of the in-order run (with their spare capacity) and its share of the gap list.
inline constexpr ByteCount kHeldPerSortedPiece = 2 * sizeof(frameSorterEntry) + 32;
// The heap a shared copy of bytes takes: its control block and vector, and the bytes.
inline ByteCount heldByCopy(const Bytes& b) { return 64 + b.capacity(); }

class frameSorter {
 public:
  frameSorter() : frameSorter(true) {}
  // `inOrderFastPath` false sends every piece down the general path (for tests that compare
  // the two).
  // `held`, if set, is where copies the sorter makes are charged (see above); it must outlive
  // the sorter and every entry it hands out.
  explicit frameSorter(bool inOrderFastPath, heldBytes* held = nullptr);
  frameSorter(const frameSorter&) = delete;
  frameSorter& operator=(const frameSorter&) = delete;
  // Releases every stored piece.
  ~frameSorter();

  // Stores `data`, which starts at stream `offset`. On success the sorter owns the piece:
  // `doneCb` runs when the piece is dropped, or by the reader once it was consumed. Duplicates
  // succeed and run `doneCb` at once. Fails with "too many gaps in received data" (the piece
  // then is released, not stored, and the sorter must not be used again). `held` is the heap
  // that what `doneCb` releases holds: a piece trimmed to a remainder that would hold less than
  // half of it in a copy of its own is copied and released.
  Result<void> Push(ByteView data, ByteCount offset, frameSorterDone doneCb,
                    ByteCount held = 0);
  // The entry at the read position, which then advances past it; {readPos, absent} when the
  // next piece has not arrived. The caller runs the entry's DoneCb when done with its Data.
  std::pair<ByteCount, std::optional<frameSorterEntry>> Pop();
  bool HasMoreData() const { return !queue_.empty() || runHead_ < run_.size(); }
  // For an owner that hands data arriving at the read position to its reader itself: when
  // nothing is stored, `offset` is the read position and the `len` bytes (len > 0) fit in the
  // open gap, counts them as received and read at once and returns true; otherwise changes
  // nothing and returns false (the piece then goes through Push).
  bool TakeInOrder(ByteCount offset, ByteCount len) {
    if (len == 0 || offset != readPos_ || gaps_.size() != 1 || !queue_.empty() ||
        runHead_ != run_.size())
      return false;
    ByteInterval& open = gaps_.front();
    if (open.Start != offset || len >= open.End - offset) return false;
    open.Start += len;
    readPos_ += len;
    return true;
  }

  // For tests and the fuzz target.
  const std::list<ByteInterval>& gaps() const { return gaps_; }
  ByteCount readPos() const { return readPos_; }
  size_t entries() const { return queue_.size() + (run_.size() - runHead_); }
  // Slots the in-order run holds, read ones included.
  size_t runSlots() const { return run_.size(); }
  // Every stored entry, for a test that adds up what they hold.
  template <class F>
  void forEachEntry(F&& f) const {
    for (const auto& [off, e] : queue_) f(e);
    for (size_t i = runHead_; i < run_.size(); ++i) f(run_[i].entry);
  }

 private:
  struct runEntry {
    ByteCount offset;
    frameSorterEntry entry;
  };

  Result<void> push(ByteView data, ByteCount offset, frameSorterDone& doneCb,
                    ByteCount held);
  // After the in-order run or the map was emptied: a large one's memory goes back, so that a
  // burst of small pieces does not leave it with the stream for good.
  void shrinkRun();
  void shrinkQueue();
  // Moves the in-order run into the map, before the general path looks at stored entries.
  void flushRun();
  void dropEntriesIn(ByteCount from, ByteCount to);
  void store(ByteCount start, frameSorterEntry entry);

  std::unordered_map<ByteCount, frameSorterEntry> queue_;
  // The node of the last popped entry, reused by the next store: a stream read as it arrives
  // then allocates no map node per piece.
  std::unordered_map<ByteCount, frameSorterEntry>::node_type spare_;
  ByteCount readPos_ = 0;
  std::list<ByteInterval> gaps_;
  // The in-order run: entries [runHead_, size) tile the received data up to the start of the
  // last (open-ended) gap, and every entry in queue_ lies before them. Popped slots are reused
  // once the run is empty, or compacted away once they are the larger part.
  std::vector<runEntry> run_;
  size_t runHead_ = 0;
  const bool fastPath_;
  heldBytes* const held_;
};

const Error& errDuplicateStreamData();

}  // namespace quic
