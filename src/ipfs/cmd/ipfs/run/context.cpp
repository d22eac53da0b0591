#include "ipfs/cmd/ipfs/run/context.h"

namespace ipfs::cmd::ipfs_run {

Result<std::shared_ptr<const config::Config>> CommandContext::GetConfig() {
  std::lock_guard l(mu_);
  if (config_) return config_;
  if (!LoadConfig) return platform::Err("the command environment cannot read a configuration");
  auto c = LoadConfig(ConfigRoot);
  if (!c) return std::unexpected(c.error());
  config_ = std::make_shared<const config::Config>(std::move(*c));
  return config_;
}

Result<std::shared_ptr<core::node::IpfsNode>> CommandContext::ConstructNode() {
  NodeFunc f;
  {
    std::lock_guard l(mu_);
    f = construct_;
  }
  if (!f) return platform::Err("constructing node without a request");
  return f();
}

void CommandContext::SetConstructNode(NodeFunc f) {
  std::lock_guard l(mu_);
  construct_ = std::move(f);
}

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
