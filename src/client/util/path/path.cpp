#include "client/util/path/path.h"

#include <sys/stat.h>

namespace client::util::path {

namespace {
bool Exists(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}
}  // namespace

std::string Base(std::string p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") return p;
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string GetDirCountedPath(const std::string& path) {
  if (!Exists(path)) return path;
  for (long n = 1;; ++n) {
    std::string candidate = path + "(" + std::to_string(n) + ")";
    if (!Exists(candidate)) return candidate;
  }
}

std::string GetFileCountedPath(const std::string& folder, const std::string& title,
                               const std::string& ext) {
  std::string base = Base(title);
  std::string first = Join(folder, base + ext);
  if (!Exists(first)) return first;
  for (long n = 1;; ++n) {
    std::string candidate = Join(folder, base + "(" + std::to_string(n) + ")" + ext);
    if (!Exists(candidate)) return candidate;
  }
}

}  // namespace client::util::path
