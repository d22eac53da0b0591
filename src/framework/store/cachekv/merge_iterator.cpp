#include "framework/store/cachekv/merge_iterator.h"

namespace framework::store::cachekv {

MergeIterator::MergeIterator(std::unique_ptr<types::Iterator> parent, std::unique_ptr<MemIterator> cache,
                             bool ascending)
    : parent_(std::move(parent)), cache_(std::move(cache)), ascending_(ascending) {
  SkipDeleted();
}

int MergeIterator::Order() const {
  int c = platform::Compare(parent_->Key(), cache_->Key());
  return ascending_ ? c : -c;
}

void MergeIterator::SkipDeleted() {
  while (cache_->Valid()) {
    if (!parent_->Valid()) {
      if (!cache_->Deleted()) return;
      cache_->Next();
      continue;
    }
    int o = Order();
    if (o < 0) return;
    if (!cache_->Deleted()) return;
    if (o == 0) parent_->Next();
    cache_->Next();
  }
}

bool MergeIterator::Valid() const { return parent_->Valid() || cache_->Valid(); }

void MergeIterator::Next() {
  if (!Valid()) throw platform::Panic("iterator is invalid");
  if (!cache_->Valid()) {
    parent_->Next();
  } else if (!parent_->Valid()) {
    cache_->Next();
  } else {
    int o = Order();
    if (o <= 0) parent_->Next();
    if (o >= 0) cache_->Next();
  }
  SkipDeleted();
}

ByteView MergeIterator::Key() const {
  if (!Valid()) throw platform::Panic("iterator is invalid");
  if (!cache_->Valid()) return parent_->Key();
  if (!parent_->Valid()) return cache_->Key();
  return Order() < 0 ? parent_->Key() : cache_->Key();
}

ByteView MergeIterator::Value() const {
  if (!Valid()) throw platform::Panic("iterator is invalid");
  if (!cache_->Valid()) return parent_->Value();
  if (!parent_->Valid()) return cache_->Value();
  return Order() < 0 ? parent_->Value() : cache_->Value();
}

void MergeIterator::Close() {
  parent_->Close();
  cache_->Close();
}

}  // namespace framework::store::cachekv
