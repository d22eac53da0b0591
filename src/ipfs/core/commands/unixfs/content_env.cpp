#include "ipfs/core/commands/unixfs/content_env.h"

namespace ipfs::core::commands::contentenv {

std::optional<bool> BoolOpt(const cmds::Request& req, const std::string& name) {
  auto it = req.Options.find(name);
  if (it == req.Options.end()) return std::nullopt;
  if (const bool* b = it->second.As<bool>()) return *b;
  return std::nullopt;
}

std::optional<std::string> StringOpt(const cmds::Request& req, const std::string& name) {
  auto it = req.Options.find(name);
  if (it == req.Options.end()) return std::nullopt;
  if (const auto* s = it->second.As<std::string>()) return *s;
  return std::nullopt;
}

std::optional<int64_t> IntOpt(const cmds::Request& req, const std::string& name) {
  auto it = req.Options.find(name);
  if (it == req.Options.end()) return std::nullopt;
  if (const int* i = it->second.As<int>()) return *i;
  if (const int64_t* i = it->second.As<int64_t>()) return *i;
  if (const unsigned* u = it->second.As<unsigned>()) return *u;
  if (const uint64_t* u = it->second.As<uint64_t>()) return static_cast<int64_t>(*u);
  return std::nullopt;
}

}  // namespace ipfs::core::commands::contentenv
