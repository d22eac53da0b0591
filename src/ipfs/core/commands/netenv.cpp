#include "ipfs/core/commands/netenv.h"

namespace ipfs::core::commands {

namespace {
Result<const NetEnv*> envOf(const cmds::Environment& env) {
  if (const auto* e = std::any_cast<NetEnv>(&env)) return e;
  if (const auto* e = std::any_cast<std::shared_ptr<NetEnv>>(&env); e && *e) return e->get();
  return platform::Err("expected env to be of type *commands.Context");
}
}  // namespace

namespace netenv {
const Error& ErrNotOnline() {
  static const Error e(
      "this command must be run in online mode. Try running 'ipfs daemon' first");
  return e;
}

Result<std::shared_ptr<node::IpfsNode>> GetNode(const cmds::Environment& env) {
  auto e = envOf(env);
  if (!e) return std::unexpected(e.error());
  if (!(*e)->Node) return platform::Err("nil node");
  return (*e)->Node;
}

Result<std::shared_ptr<coreapi::CoreAPI>> GetApi(const cmds::Environment& env,
                                                 const cmds::Request&) {
  auto e = envOf(env);
  if (!e) return std::unexpected(e.error());
  if (!(*e)->Api) return platform::Err("nil api");
  return (*e)->Api;
}

Result<std::string> ConfigRoot(const cmds::Environment& env) {
  auto e = envOf(env);
  if (!e) return std::unexpected(e.error());
  return (*e)->ConfigRoot;
}

}  // namespace netenv

cmds::EncoderFunc netStringListEncoder() {
  return cmds::MakeTypedEncoder<stringList>(
      [](const cmds::Request&, cmds::Writer& w, const stringList& l) -> Result<void> {
        for (const auto& s : l.Strings.value_or(std::vector<std::string>{})) {
          if (auto r = w.Write(s + "\n"); !r) return r;
        }
        return {};
      });
}

}  // namespace ipfs::core::commands
