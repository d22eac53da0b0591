#include "ipfs/repo/common/common.h"

#include <vector>

#include <nlohmann/json.hpp>

namespace ipfs::repo::common {

using json = nlohmann::ordered_json;
using platform::Err;

namespace {

std::vector<std::string> Split(const std::string& key) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    auto dot = key.find('.', start);
    parts.push_back(key.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

std::string Join(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += '.';
    out += parts[i];
  }
  return out;
}

}  // namespace

platform::Result<json> MapGetKV(const json& m, const std::string& key) {
  auto parts = Split(key);
  const json* cur = &m;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!cur->is_object()) return Err(Join(parts, i) + " key is not a map");
    auto it = cur->find(parts[i]);
    if (it == cur->end()) return Err(Join(parts, i) + " key has no attributes");
    cur = &*it;
  }
  return *cur;
}

platform::Result<void> MapSetKV(json& m, const std::string& key, json value) {
  auto parts = Split(key);
  json* cur = &m;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!cur->is_object()) return Err(Join(parts, i) + " key is not a map");
    if (i + 1 == parts.size()) {
      (*cur)[parts[i]] = std::move(value);
      return {};
    }
    auto it = cur->find(parts[i]);
    if (it == cur->end() || it->is_null()) {
      (*cur)[parts[i]] = json::object();
      it = cur->find(parts[i]);
    }
    cur = &*it;
  }
  return {};
}

}  // namespace ipfs::repo::common
