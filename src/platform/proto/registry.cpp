#include "platform/proto/registry.h"

#include "platform/concurrency/mutex.h"

#include "platform/error.h"

namespace platform::proto {
namespace {

struct Registry {
  concurrency::Mutex mu;
  std::map<std::string, std::map<std::string, int32_t>, std::less<>> enums GUARDED_BY(mu);
  std::map<std::string, TypeInfo, std::less<>> types GUARDED_BY(mu);
  std::map<std::string, std::vector<std::string>, std::less<>> files GUARDED_BY(mu);
};

Registry& Global() {
  static Registry r;
  return r;
}

}  // namespace

void RegisterEnum(const std::string& name, const std::map<std::string, int32_t>& values) {
  auto& r = Global();
  concurrency::ScopedLock lock(r.mu);
  if (r.enums.contains(name)) throw Panic("proto: duplicate enum registered: " + name);
  r.enums.emplace(name, values);
}

void RegisterType(const std::string& full_name, TypeInfo info) {
  auto& r = Global();
  concurrency::ScopedLock lock(r.mu);
  r.types[full_name] = std::move(info);
}

void RegisterFile(const std::string& file, std::vector<std::string> messages) {
  auto& r = Global();
  concurrency::ScopedLock lock(r.mu);
  r.files[file] = std::move(messages);
}

std::optional<std::map<std::string, int32_t>> EnumValueMap(std::string_view name) {
  auto& r = Global();
  concurrency::ScopedLock lock(r.mu);
  auto it = r.enums.find(name);
  if (it == r.enums.end()) return std::nullopt;
  return it->second;
}

std::optional<TypeInfo> LookupType(std::string_view full_name) {
  auto& r = Global();
  concurrency::ScopedLock lock(r.mu);
  auto it = r.types.find(full_name);
  if (it == r.types.end()) return std::nullopt;
  return it->second;
}

std::optional<std::vector<std::string>> FileMessages(std::string_view file) {
  auto& r = Global();
  concurrency::ScopedLock lock(r.mu);
  auto it = r.files.find(file);
  if (it == r.files.end()) return std::nullopt;
  return it->second;
}

}  // namespace platform::proto
