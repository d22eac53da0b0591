#include "client/util/files/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

namespace client::util::files {

namespace {
platform::Error StatError(const std::string& path, int err) {
  return platform::Error("stat " + path + ": " + std::strerror(err));
}

template <class T>
void ToJson(nlohmann::json& j, const T& f) {
  j = nlohmann::json{{"is_dir", f.is_dir}, {"size", f.size}, {"name", f.name}};
  j["content"] = nlohmann::json::array();
  for (const auto& c : f.content) {
    nlohmann::json cj;
    ToJson(cj, c);
    j["content"].push_back(std::move(cj));
  }
}

template <class T>
void FromJson(const nlohmann::json& j, T& f) {
  f.is_dir = j.value("is_dir", false);
  f.size = j.value("size", int64_t{0});
  f.name = j.value("name", std::string());
  f.content.clear();
  if (auto it = j.find("content"); it != j.end() && it->is_array()) {
    for (const auto& cj : *it) {
      T c;
      FromJson(cj, c);
      f.content.push_back(std::move(c));
    }
  }
}
}  // namespace

platform::Result<bool> DirExist(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(StatError(path, errno));
  return S_ISDIR(st.st_mode);
}

platform::Result<bool> CheckSourceExist(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(StatError(path, errno));
}

void to_json(nlohmann::json& j, const Files& f) { ToJson(j, f); }
void from_json(const nlohmann::json& j, Files& f) { FromJson(j, f); }
void to_json(nlohmann::json& j, const P2PFiles& f) { ToJson(j, f); }
void from_json(const nlohmann::json& j, P2PFiles& f) { FromJson(j, f); }

}  // namespace client::util::files
