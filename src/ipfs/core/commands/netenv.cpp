#include "ipfs/core/commands/netenv.h"

#include "ipfs/core/commands/cmdenv/cmdenv.h"

namespace ipfs::core::commands {

namespace {
const NetEnv* envOf(const cmds::Environment& env) {
  if (const auto* e = std::any_cast<NetEnv>(&env)) return e;
  if (const auto* e = std::any_cast<std::shared_ptr<NetEnv>>(&env); e && *e) return e->get();
  return nullptr;
}

bool offlineAsked(const cmds::Request& req) {
  for (const char* name : {"offline", "local"}) {
    auto it = req.Options.find(name);
    if (it == req.Options.end()) continue;
    if (const bool* b = it->second.As<bool>(); b && *b) return true;
  }
  return false;
}
}  // namespace

namespace netenv {

Result<std::shared_ptr<node::IpfsNode>> GetNode(const cmds::Environment& env) {
  const NetEnv* e = envOf(env);
  if (!e) return cmdenv::GetNode(env);
  if (!e->Node) return platform::Err("nil node");
  return e->Node;
}

Result<std::shared_ptr<coreapi::CoreAPI>> GetApi(const cmds::Environment& env,
                                                 const cmds::Request& req) {
  const NetEnv* e = envOf(env);
  if (!e) return cmdenv::GetApi(env, req);
  if (!e->Api) return platform::Err("nil api");
  if (offlineAsked(req)) return e->Api->WithOptions({coreapi::Offline(true)});
  return e->Api;
}

Result<std::string> ConfigRoot(const cmds::Environment& env) {
  const NetEnv* e = envOf(env);
  if (!e) return cmdenv::GetConfigRoot(env);
  return e->ConfigRoot;
}

}  // namespace netenv


}  // namespace ipfs::core::commands
