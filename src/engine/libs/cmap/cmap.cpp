#include "engine/libs/cmap/cmap.h"

namespace engine::libs::cmap {

using platform::concurrency::ScopedLock;

void CMap::Set(const std::string& key, std::any value) {
  ScopedLock lock(l_);
  m_[key] = std::move(value);
}

std::optional<std::any> CMap::Get(const std::string& key) const {
  ScopedLock lock(l_);
  auto it = m_.find(key);
  if (it == m_.end()) return std::nullopt;
  return it->second;
}

bool CMap::Has(const std::string& key) const {
  ScopedLock lock(l_);
  return m_.count(key) > 0;
}

void CMap::Delete(const std::string& key) {
  ScopedLock lock(l_);
  m_.erase(key);
}

int CMap::Size() const {
  ScopedLock lock(l_);
  return static_cast<int>(m_.size());
}

void CMap::Clear() {
  ScopedLock lock(l_);
  m_.clear();
}

std::vector<std::string> CMap::Keys() const {
  ScopedLock lock(l_);
  std::vector<std::string> out;
  out.reserve(m_.size());
  for (const auto& [k, _] : m_) out.push_back(k);
  return out;
}

std::vector<std::any> CMap::Values() const {
  ScopedLock lock(l_);
  std::vector<std::any> out;
  out.reserve(m_.size());
  for (const auto& [_, v] : m_) out.push_back(v);
  return out;
}

}  // namespace engine::libs::cmap
