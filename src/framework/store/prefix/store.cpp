#include "framework/store/prefix/store.h"

#include <algorithm>

#include "framework/store/cachekv/store.h"
#include "framework/store/tracekv/store.h"
#include "framework/store/types/utils.h"

namespace framework::store::prefix {
namespace {

class PrefixIterator final : public types::Iterator {
 public:
  PrefixIterator(Bytes prefix, Bytes start, Bytes end, std::unique_ptr<types::Iterator> parent)
      : prefix_(std::move(prefix)), start_(std::move(start)), end_(std::move(end)), parent_(std::move(parent)) {}

  ByteView Start() const override { return start_; }
  ByteView End() const override { return end_; }
  bool Valid() const override {
    if (!parent_->Valid()) return false;
    ByteView k = parent_->Key();
    return k.size() >= prefix_.size() && std::equal(prefix_.begin(), prefix_.end(), k.begin());
  }
  void Next() override {
    if (!Valid()) throw platform::Panic("prefixIterator invalid, cannot call Next()");
    parent_->Next();
  }
  ByteView Key() const override {
    if (!Valid()) throw platform::Panic("prefixIterator invalid, cannot call Key()");
    return parent_->Key().subspan(prefix_.size());
  }
  ByteView Value() const override {
    if (!Valid()) throw platform::Panic("prefixIterator invalid, cannot call Value()");
    return parent_->Value();
  }
  platform::Result<void> Error() const override { return parent_->Error(); }
  void Close() override { parent_->Close(); }

 private:
  Bytes prefix_;
  Bytes start_;
  Bytes end_;
  std::unique_ptr<types::Iterator> parent_;
};

}  // namespace

Store::Store(std::shared_ptr<types::KVStore> parent, ByteView prefix)
    : parent_(std::move(parent)), prefix_(prefix.begin(), prefix.end()) {}

std::shared_ptr<Store> NewStore(std::shared_ptr<types::KVStore> parent, ByteView prefix) {
  return std::make_shared<Store>(std::move(parent), prefix);
}

Bytes Store::Key(ByteView key) const {
  Bytes out = prefix_;
  platform::Append(out, key);
  return out;
}

std::unique_ptr<types::Iterator> Store::NewIterator(ByteView start, ByteView end, bool ascending) {
  Bytes pstart = Key(start);
  // An open end means "to the end of the prefix"; with a prefix of only 0xFF bytes that is the
  // end of the parent, and the iterator stops at the first key outside the prefix.
  Bytes pend = end.empty() ? types::PrefixEndBytes(prefix_) : Key(end);
  if (!end.empty() && platform::Compare(start, end) >= 0 && !start.empty()) {
    pend = pstart;  // an empty range stays empty
  }
  auto parent = ascending ? parent_->Iterator(pstart, pend) : parent_->ReverseIterator(pstart, pend);
  return std::make_unique<PrefixIterator>(prefix_, Bytes(start.begin(), start.end()), Bytes(end.begin(), end.end()),
                                          std::move(parent));
}

std::unique_ptr<types::Iterator> Store::Iterator(ByteView start, ByteView end) {
  return NewIterator(start, end, true);
}

std::unique_ptr<types::Iterator> Store::ReverseIterator(ByteView start, ByteView end) {
  return NewIterator(start, end, false);
}

std::shared_ptr<types::CacheKVStore> Store::CacheWrap() { return cachekv::NewStore(shared_from_this()); }

std::shared_ptr<types::CacheKVStore> Store::CacheWrapWithTrace(types::TraceWriter writer,
                                                               types::TraceContext context) {
  return cachekv::NewStore(tracekv::NewStore(shared_from_this(), std::move(writer), std::move(context)));
}

}  // namespace framework::store::prefix
