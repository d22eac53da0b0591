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
// No lock: the owner (a receive stream under its lock, a crypto stream on the session's task)
// serialises all calls.
#pragma once

#include <functional>
#include <list>
#include <optional>
#include <memory>
#include <unordered_map>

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
  frameSorter();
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
  bool HasMoreData() const { return !queue_.empty(); }

  // For tests and the fuzz target.
  const std::list<ByteInterval>& gaps() const { return gaps_; }
  ByteCount readPos() const { return readPos_; }
  size_t entries() const { return queue_.size(); }

 private:
  Result<void> push(ByteView data, ByteCount offset, utils::InlineFunction<void()>& doneCb);
  void dropEntriesIn(ByteCount from, ByteCount to);
  void store(ByteCount start, frameSorterEntry entry);

  std::unordered_map<ByteCount, frameSorterEntry> queue_;
  // The node of the last popped entry, reused by the next store: a stream read as it arrives
  // then allocates no map node per piece.
  std::unordered_map<ByteCount, frameSorterEntry>::node_type spare_;
  ByteCount readPos_ = 0;
  std::list<ByteInterval> gaps_;
};

const Error& errDuplicateStreamData();

}  // namespace quic
