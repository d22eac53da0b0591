#include "framework/store/cachekv/memiterator.h"

namespace framework::store::cachekv {

MemIterator::MemIterator(Bytes start, Bytes end, std::vector<Entry> entries, bool ascending)
    : start_(std::move(start)), end_(std::move(end)), entries_(std::move(entries)), ascending_(ascending) {}

const Entry& MemIterator::Current() const {
  if (!Valid()) throw platform::Panic("iterator is invalid");
  return ascending_ ? entries_[pos_] : entries_[entries_.size() - 1 - pos_];
}

void MemIterator::Next() {
  if (!Valid()) throw platform::Panic("iterator is invalid");
  ++pos_;
}

ByteView MemIterator::Key() const { return Current().key; }

ByteView MemIterator::Value() const {
  const Entry& e = Current();
  return e.value ? ByteView(*e.value) : ByteView();
}

bool MemIterator::Deleted() const { return !Current().value.has_value(); }

void MemIterator::Close() {
  entries_.clear();
  pos_ = 0;
}

}  // namespace framework::store::cachekv
