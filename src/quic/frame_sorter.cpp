#include "quic/frame_sorter.h"

namespace quic {

const Error& errDuplicateStreamData() {
  static const auto* e = new Error("duplicate stream data");
  return *e;
}

frameSorter::frameSorter(bool inOrderFastPath, heldBytes* held) : fastPath_(inOrderFastPath), held_(held) {
  gaps_.push_back({0, protocol::MaxByteCount});
}

frameSorter::~frameSorter() {
  for (auto& [off, e] : queue_) {
    if (e.DoneCb) e.DoneCb();
  }
  for (size_t i = runHead_; i < run_.size(); ++i) {
    if (run_[i].entry.DoneCb) run_[i].entry.DoneCb();
  }
}

void frameSorter::flushRun() {
  for (size_t i = runHead_; i < run_.size(); ++i) store(run_[i].offset, std::move(run_[i].entry));
  run_.clear();
  runHead_ = 0;
  shrinkRun();
}

void frameSorter::shrinkRun() {
  // A run of a few hundred slots is what a window of reordered full packets needs: that much
  // stays for the next burst, a larger one (a peer's flood of one-byte pieces) goes.
  if (run_.capacity() > 256) std::vector<runEntry>().swap(run_);
}

void frameSorter::shrinkQueue() {
  if (queue_.bucket_count() > 1024) decltype(queue_)().swap(queue_);
}

Result<void> frameSorter::Push(ByteView data, ByteCount offset, frameSorterDone doneCb,
                               ByteCount held) {
  auto r = push(data, offset, doneCb, held);
  if (r) return r;
  // A piece that was not stored is released at once (push leaves doneCb set only then).
  if (doneCb) doneCb();
  if (r.error() == errDuplicateStreamData()) return {};
  return r;
}

void frameSorter::dropEntriesIn(ByteCount from, ByteCount to) {
  // Received ranges are tiled by their entries, each starting where the previous one ends.
  ByteCount k = from;
  while (k < to) {
    auto it = queue_.find(k);
    if (it == queue_.end() || it->second.Data.empty()) break;
    k += it->second.Data.size();
    if (it->second.DoneCb) it->second.DoneCb();
    queue_.erase(it);
  }
}

Result<void> frameSorter::push(ByteView data, ByteCount offset, frameSorterDone& doneCb,
                               ByteCount held) {
  if (data.empty()) return Fail(errDuplicateStreamData());
  if (fastPath_ && !gaps_.empty() && offset == gaps_.back().Start &&
      data.size() < gaps_.back().End - offset) {
    ByteInterval& open = gaps_.back();
    // In order: the piece starts exactly where the received data ends and stays inside the
    // open gap, so it is stored whole, no stored entry overlaps it, and no hole is added.
    open.Start = offset + data.size();
    if (runHead_ == run_.size()) {
      run_.clear();
      runHead_ = 0;
    }
    run_.push_back({offset, frameSorterEntry{data, std::move(doneCb), nullptr, held}});
    doneCb = nullptr;
    return {};
  }
  // Everything before the first gap was received: a retransmission of it changes nothing.
  if (!gaps_.empty() && offset + data.size() <= gaps_.front().Start) {
    return Fail(errDuplicateStreamData());
  }
  if (runHead_ < run_.size()) flushRun();
  bool cut = false;
  // A piece at a stored offset: the stored bytes stay where they are (the reader may reach them
  // next), and only the part beyond them is new.
  if (auto it = queue_.find(offset); it != queue_.end()) {
    size_t oldLen = it->second.Data.size();
    if (data.size() <= oldLen) return Fail(errDuplicateStreamData());
    data = data.subspan(oldLen);
    offset += oldLen;
    cut = true;
  }
  ByteCount start = offset;
  ByteCount end = offset + data.size();

  // The first gap that is not entirely before the piece.
  auto startGap = gaps_.begin();
  for (;; ++startGap) {
    if (startGap == gaps_.end()) return Fail("StreamFrameSorter BUG: no gap found");
    if (startGap->Start >= end) return Fail(errDuplicateStreamData());
    if (startGap->End > start) break;
  }
  if (start < startGap->Start) {
    data = data.subspan(startGap->Start - start);
    start = startGap->Start;
    cut = true;
  }
  // The last gap the piece reaches into; every received range before it is covered whole.
  auto endGap = startGap;
  for (;;) {
    auto next = std::next(endGap);
    if (next == gaps_.end()) {
      if (end > endGap->End) return Fail("StreamFrameSorter BUG: no end gap found");
      break;
    }
    if (next->Start >= end) break;
    endGap = next;
  }
  if (end > endGap->End) {
    data = data.first(data.size() - (end - endGap->End));
    end = endGap->End;
    cut = true;
  }
  // Splitting one gap in two is the only way to add a hole.
  if (startGap == endGap && start > startGap->Start && end < startGap->End &&
      gaps_.size() >= static_cast<size_t>(protocol::MaxStreamFrameSorterGaps)) {
    return Fail("too many gaps in received data");
  }

  // The received ranges the piece covers are now stored in it: release their entries.
  for (auto g = startGap; g != endGap; ++g) dropEntriesIn(g->End, std::next(g)->Start);
  // Take [start, end) out of the gaps it touches. A gap that only shrinks is changed in place,
  // so in-order data (which trims the open gap at the end) allocates no list node.
  auto last = std::next(endGap);
  for (auto g = startGap; g != last;) {
    ByteInterval old = *g;
    if (old.Start < start && end < old.End) {
      g->End = start;
      gaps_.insert(std::next(g), {end, old.End});
      break;  // only a single gap can hold the whole piece
    }
    if (old.Start < start) {
      g->End = start;
      ++g;
    } else if (end < old.End) {
      g->Start = end;
      ++g;
    } else {
      g = gaps_.erase(g);
    }
  }

  frameSorterEntry entry;
  // A remainder is copied when its own copy holds less than half of what the piece holds (a
  // piece whose holder is not counted: when it is short), so that a stored byte never keeps
  // much more than itself alive, however the pieces overlap.
  const bool copyIt = cut && (held > 0 ? held > 2 * (64 + data.size())
                                       : data.size() < protocol::MinStreamFrameBufferSize);
  if (copyIt) {
    auto copy = std::make_shared<const Bytes>(data.begin(), data.end());
    if (held_) {
      // The copy is charged before the piece's own charge goes back with it.
      const ByteCount c = kHeldPerSortedPiece + heldByCopy(*copy);
      held_->charge(c);
      entry.DoneCb = [h = held_, c] { h->refund(c); };
    }
    if (doneCb) doneCb();
    doneCb = nullptr;
    entry.Data = ByteView(*copy);
    entry.copy = std::move(copy);
  } else {
    entry.Data = data;
    entry.DoneCb = std::move(doneCb);
    entry.Held = held;
    doneCb = nullptr;
  }
  store(start, std::move(entry));
  return {};
}

void frameSorter::store(ByteCount start, frameSorterEntry entry) {
  if (spare_.empty()) {
    queue_[start] = std::move(entry);
    return;
  }
  spare_.key() = start;
  spare_.mapped() = std::move(entry);
  auto r = queue_.insert(std::move(spare_));
  if (!r.inserted) {
    r.position->second = std::move(r.node.mapped());
    spare_ = std::move(r.node);
  }
}

std::pair<ByteCount, std::optional<frameSorterEntry>> frameSorter::Pop() {
  if (runHead_ < run_.size() && run_[runHead_].offset == readPos_) {
    ByteCount pos = readPos_;
    frameSorterEntry e = std::move(run_[runHead_].entry);
    ++runHead_;
    // Popped slots are dropped once they outnumber the waiting ones, so a reader that stays
    // a little behind does not grow the run for ever.
    if (runHead_ == run_.size()) {
      run_.clear();
      runHead_ = 0;
      shrinkRun();
    } else if (runHead_ > 64 && runHead_ * 2 > run_.size()) {
      run_.erase(run_.begin(), run_.begin() + static_cast<ptrdiff_t>(runHead_));
      runHead_ = 0;
    }
    readPos_ += e.Data.size();
    return {pos, std::move(e)};
  }
  if (queue_.empty()) return {readPos_, std::nullopt};
  auto it = queue_.find(readPos_);
  if (it == queue_.end()) return {readPos_, std::nullopt};
  ByteCount pos = readPos_;
  auto node = queue_.extract(it);
  frameSorterEntry e = std::move(node.mapped());
  spare_ = std::move(node);
  if (queue_.empty()) shrinkQueue();
  readPos_ += e.Data.size();
  return {pos, std::move(e)};
}

}  // namespace quic
