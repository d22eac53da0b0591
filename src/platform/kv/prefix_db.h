// A view of another database restricted to the keys that begin with a prefix. Keys seen and
// given through the view omit the prefix. The view holds no data and no lock of its own: its
// thread safety and iterator behaviour are those of the underlying database. Closing the view
// does not close the underlying database.
#pragma once

#include <memory>

#include "platform/kv/db.h"

namespace platform::kv {

class PrefixDB final : public DB {
 public:
  PrefixDB(std::shared_ptr<DB> db, ByteView prefix);

  Result<std::optional<Bytes>> Get(ByteView key) override;
  Result<bool> Has(ByteView key) override;
  Result<void> Set(ByteView key, ByteView value) override;
  Result<void> SetSync(ByteView key, ByteView value) override;
  Result<void> Delete(ByteView key) override;
  Result<void> DeleteSync(ByteView key) override;
  Result<std::unique_ptr<kv::Iterator>> Iterator(ByteView start, ByteView end) override;
  Result<std::unique_ptr<kv::Iterator>> ReverseIterator(ByteView start, ByteView end) override;
  std::unique_ptr<kv::Batch> NewBatch() override;
  Result<void> Close() override;
  std::map<std::string, std::string> Stats() override;

  ByteView Prefix() const { return prefix_; }

 private:
  Result<std::unique_ptr<kv::Iterator>> NewIterator(ByteView start, ByteView end, bool reverse);
  Bytes Full(ByteView key) const;

  std::shared_ptr<DB> db_;
  Bytes prefix_;
};

std::shared_ptr<PrefixDB> NewPrefixDB(std::shared_ptr<DB> db, ByteView prefix);

// The smallest key above every key that begins with `prefix`, or empty (unbounded) when no such
// key exists (the prefix is empty or all 0xFF bytes).
Bytes PrefixEnd(ByteView prefix);

}  // namespace platform::kv
