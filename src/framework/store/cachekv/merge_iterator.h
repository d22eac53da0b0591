// Walks a parent store's iterator and a cache layer's own entries together, in one direction:
// on equal keys the cache's entry wins, and the cache's deletion marks hide the parent's keys.
#pragma once

#include <memory>

#include "framework/store/cachekv/memiterator.h"

namespace framework::store::cachekv {

class MergeIterator final : public types::Iterator {
 public:
  MergeIterator(std::unique_ptr<types::Iterator> parent, std::unique_ptr<MemIterator> cache,
                bool ascending);

  ByteView Start() const override { return cache_->Start(); }
  ByteView End() const override { return cache_->End(); }
  bool Valid() const override;
  void Next() override;
  ByteView Key() const override;
  ByteView Value() const override;
  platform::Result<void> Error() const override { return parent_->Error(); }
  void Close() override;

 private:
  // <0: the parent's key comes first in iteration order; 0: equal; >0: the cache's comes first.
  int Order() const;
  // Moves past the cache's deletion marks and the parent keys they hide.
  void SkipDeleted();

  std::unique_ptr<types::Iterator> parent_;
  std::unique_ptr<MemIterator> cache_;
  bool ascending_;
};

}  // namespace framework::store::cachekv
