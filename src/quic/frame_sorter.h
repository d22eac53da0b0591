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
// No lock: the owner (a receive stream under its lock, a crypto stream on the session's task)
// serialises all calls.
#pragma once

#include <functional>
#include <list>
#include <optional>
#include <memory>
#include <unordered_map>
#include <vector>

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

struct frameSorterEntry {
  // The piece's bytes: a view into the buffer that DoneCb releases, or into `copy`.
  ByteView Data;
  utils::InlineFunction<void()> DoneCb;
  // The private copy of a short remainder; it keeps Data valid for as long as the entry lives.
  std::shared_ptr<const Bytes> copy;
};

class frameSorter {
 public:
  frameSorter() : frameSorter(true) {}
  // `inOrderFastPath` false sends every piece down the general path (for tests that compare
  // the two).
  explicit frameSorter(bool inOrderFastPath);
  frameSorter(const frameSorter&) = delete;
  frameSorter& operator=(const frameSorter&) = delete;
  // Releases every stored piece.
  ~frameSorter();

  // Stores `data`, which starts at stream `offset`. On success the sorter owns the piece:
  // `doneCb` runs when the piece is dropped, or by the reader once it was consumed. Duplicates
  // succeed and run `doneCb` at once. Fails with "too many gaps in received data" (the piece
  // then is released, not stored, and the sorter must not be used again).
  Result<void> Push(ByteView data, ByteCount offset, utils::InlineFunction<void()> doneCb);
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

 private:
  struct runEntry {
    ByteCount offset;
    frameSorterEntry entry;
  };

  Result<void> push(ByteView data, ByteCount offset, utils::InlineFunction<void()>& doneCb);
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
};

const Error& errDuplicateStreamData();

}  // namespace quic
