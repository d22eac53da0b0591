// Store keys name the stores mounted in a multistore. A key is looked up by identity (the object),
// never by its name: two keys made with the same name are different keys. Keys are made once
// while the application is built and live as long as the stores that use them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace framework::store::types {

class StoreKey {
 public:
  virtual ~StoreKey() = default;
  StoreKey() = default;
  StoreKey(const StoreKey&) = delete;
  StoreKey& operator=(const StoreKey&) = delete;

  // The name the key was made with.
  virtual const std::string& Name() const = 0;
  // "<Kind>{<identity>, <name>}", the identity being the key's address.
  virtual std::string String() const = 0;
};

// A key for a persistent store (committed with each block).
class KVStoreKey final : public StoreKey {
 public:
  explicit KVStoreKey(std::string name) : name_(std::move(name)) {}
  const std::string& Name() const override { return name_; }
  std::string String() const override;

 private:
  std::string name_;
};

// A key for a transient store (emptied at each commit).
class TransientStoreKey final : public StoreKey {
 public:
  explicit TransientStoreKey(std::string name) : name_(std::move(name)) {}
  const std::string& Name() const override { return name_; }
  std::string String() const override;

 private:
  std::string name_;
};

// New key objects holding `name`; the name is not validated.
std::shared_ptr<KVStoreKey> NewKVStoreKey(std::string name);
std::shared_ptr<TransientStoreKey> NewTransientStoreKey(std::string name);
// A map from each name to a new key of that name.
std::map<std::string, std::shared_ptr<KVStoreKey>> NewKVStoreKeys(const std::vector<std::string>& names);
std::map<std::string, std::shared_ptr<TransientStoreKey>> NewTransientStoreKeys(
    const std::vector<std::string>& names);

}  // namespace framework::store::types
