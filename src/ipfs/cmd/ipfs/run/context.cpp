#include "ipfs/cmd/ipfs/run/context.h"

namespace ipfs::cmd::ipfs_run {

const std::string* StringOpt(const cmds::Request& req, const char* name) {
  auto it = req.Options.find(name);
  return it == req.Options.end() ? nullptr : it->second.As<std::string>();
}

std::optional<bool> BoolOpt(const cmds::Request& req, const char* name) {
  auto it = req.Options.find(name);
  if (it == req.Options.end()) return std::nullopt;
  const bool* b = it->second.As<bool>();
  if (!b) return std::nullopt;
  return *b;
}

Result<std::shared_ptr<CommandContext>> ContextOf(const std::any& env) {
  const auto* c = std::any_cast<std::shared_ptr<CommandContext>>(&env);
  if (c == nullptr || !*c) return platform::Err("expected env to be of type *commands.Context");
  return *c;
}

}  // namespace ipfs::cmd::ipfs_run
