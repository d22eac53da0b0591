#include "framework/store/types/store_key.h"

#include <fmt/format.h>

namespace framework::store::types {

std::string KVStoreKey::String() const {
  return fmt::format("KVStoreKey{{{}, {}}}", fmt::ptr(this), name_);
}

std::string TransientStoreKey::String() const {
  return fmt::format("TransientStoreKey{{{}, {}}}", fmt::ptr(this), name_);
}

std::shared_ptr<KVStoreKey> NewKVStoreKey(std::string name) {
  return std::make_shared<KVStoreKey>(std::move(name));
}

std::shared_ptr<TransientStoreKey> NewTransientStoreKey(std::string name) {
  return std::make_shared<TransientStoreKey>(std::move(name));
}

std::map<std::string, std::shared_ptr<KVStoreKey>> NewKVStoreKeys(const std::vector<std::string>& names) {
  std::map<std::string, std::shared_ptr<KVStoreKey>> keys;
  for (const auto& n : names) keys[n] = NewKVStoreKey(n);
  return keys;
}

std::map<std::string, std::shared_ptr<TransientStoreKey>> NewTransientStoreKeys(
    const std::vector<std::string>& names) {
  std::map<std::string, std::shared_ptr<TransientStoreKey>> keys;
  for (const auto& n : names) keys[n] = NewTransientStoreKey(n);
  return keys;
}

}  // namespace framework::store::types
