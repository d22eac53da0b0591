// The in-memory database: an ordered map behind a reader/writer lock. Nothing is persisted;
// "sync" writes are plain writes. Safe for use from any number of threads.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <shared_mutex>

#include "platform/kv/db.h"

namespace platform::kv {

// Strict ordering of byte strings as unsigned bytes, usable with views for look-ups.
struct BytesLess {
  using is_transparent = void;
  bool operator()(ByteView a, ByteView b) const {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    return c != 0 ? c < 0 : a.size() < b.size();
  }
};

class MemDB final : public DB, public std::enable_shared_from_this<MemDB> {
 public:
  // Use `NewMemDB`: iterators keep the database alive through a shared pointer.
  struct Private {};
  explicit MemDB(Private) {}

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

 private:
  friend class MemDBIterator;
  friend class MemDBBatch;
  using Map = std::map<Bytes, Bytes, BytesLess>;

  Result<std::unique_ptr<kv::Iterator>> NewIterator(ByteView start, ByteView end, bool reverse);

  mutable std::shared_mutex mu_;
  Map data_;             // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

std::shared_ptr<MemDB> NewMemDB();

}  // namespace platform::kv
