// A map from text keys to values of any kind under one lock, safe from any thread. Every
// operation holds the lock for its whole run.
#pragma once

#include <any>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/concurrency/mutex.h"

namespace engine::libs::cmap {

class CMap {
 public:
  void Set(const std::string& key, std::any value);
  // None when the key is absent.
  std::optional<std::any> Get(const std::string& key) const;
  bool Has(const std::string& key) const;
  void Delete(const std::string& key);
  int Size() const;
  void Clear();
  std::vector<std::string> Keys() const;
  std::vector<std::any> Values() const;

 private:
  mutable platform::concurrency::Mutex l_;
  std::map<std::string, std::any> m_ GUARDED_BY(l_);
};

}  // namespace engine::libs::cmap
