// An iterator over an owned, sorted list of entries, some of which may be deletion marks (no
// value). Used to iterate a snapshot of a cache layer's own writes.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "framework/store/types/store.h"

namespace framework::store::cachekv {

using types::Bytes;
using types::ByteView;

struct Entry {
  Bytes key;
  std::optional<Bytes> value;  // none: a deletion
};

class MemIterator final : public types::Iterator {
 public:
  // `entries` are in ascending key order and all inside [start, end).
  MemIterator(Bytes start, Bytes end, std::vector<Entry> entries, bool ascending);

  ByteView Start() const override { return start_; }
  ByteView End() const override { return end_; }
  bool Valid() const override { return pos_ < entries_.size(); }
  void Next() override;
  ByteView Key() const override;
  ByteView Value() const override;
  platform::Result<void> Error() const override { return {}; }
  void Close() override;

  // Whether the current entry is a deletion mark.
  bool Deleted() const;

 private:
  const Entry& Current() const;

  Bytes start_;
  Bytes end_;
  std::vector<Entry> entries_;
  bool ascending_;
  size_t pos_ = 0;  // position in iteration order
};

}  // namespace framework::store::cachekv
