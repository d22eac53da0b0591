#include "ipfs/bitswap/decision/account_contribute.h"

namespace ipfs::bitswap::decision {

using platform::concurrency::ScopedLock;

void SupplierRecord::Store(const std::string& cidText, const std::string& wallet) {
  ScopedLock l(mu_);
  if (auto it = entries_.find(cidText); it != entries_.end()) {
    order_.erase(it->second.pos);
    entries_.erase(it);
  }
  order_.push_back(cidText);
  entries_.emplace(cidText, Value{wallet, std::prev(order_.end())});
  while (entries_.size() > capacity_) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
}

std::optional<std::string> SupplierRecord::Load(const std::string& cidText) const {
  ScopedLock l(mu_);
  auto it = entries_.find(cidText);
  if (it == entries_.end()) return std::nullopt;
  return it->second.wallet;
}

size_t SupplierRecord::Len() const {
  ScopedLock l(mu_);
  return entries_.size();
}

SupplierRecord& AccountContribute() {
  static SupplierRecord* r = new SupplierRecord();  // lives as long as the process
  return *r;
}

}  // namespace ipfs::bitswap::decision
