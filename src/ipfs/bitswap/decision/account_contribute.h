// The supplier record: which wallet account supplied each block this node received, so the
// client can split a download's reward among suppliers. Keys are CID texts, values the
// `walletlist` text of the message that brought the block, as the peer wrote it (an unsigned
// claim). The engine writes an entry only for a block this node wanted when the message
// arrived; the latest writer of a block wins. The record holds at most its capacity: past it,
// the entry written longest ago goes first (a rewrite counts as a new write). Nothing is kept
// on disk. Any thread may call any method.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/concurrency/mutex.h"

namespace ipfs::bitswap::decision {

class SupplierRecord {
 public:
  static constexpr size_t kMaxEntries = 262144;

  explicit SupplierRecord(size_t capacity = kMaxEntries) : capacity_(capacity) {}
  SupplierRecord(const SupplierRecord&) = delete;
  SupplierRecord& operator=(const SupplierRecord&) = delete;

  void Store(const std::string& cidText, const std::string& wallet) EXCLUDES(mu_);
  std::optional<std::string> Load(const std::string& cidText) const EXCLUDES(mu_);
  size_t Len() const EXCLUDES(mu_);

 private:
  struct Value {
    std::string wallet;
    std::list<std::string>::iterator pos;
  };
  const size_t capacity_;
  mutable platform::concurrency::Mutex mu_;
  // Keys in the order written, oldest first.
  std::list<std::string> order_ GUARDED_BY(mu_);
  std::unordered_map<std::string, Value> entries_ GUARDED_BY(mu_);
};

// The process-wide record the engine writes and the client reads.
SupplierRecord& AccountContribute();

}  // namespace ipfs::bitswap::decision
