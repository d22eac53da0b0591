#include "ipfs/core/commands/unixfs/content_env.h"

namespace ipfs::core::commands::contentenv {

namespace mb = platform::multiformats;

std::string CidEncoder::Encode(const platform::cid::Cid& c) const {
  platform::cid::Cid out = c;
  if (Upgrade && c.Version() == 0) out = c.ToV1();
  if (out.Version() == 0) return out.String();
  auto s = out.StringOfBase(Base);
  return s ? *s : out.String();
}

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

Result<std::shared_ptr<coreapi::CoreAPI>> GetApi(const cmds::Environment& env,
                                                 const cmds::Request& req) {
  const auto* api = std::any_cast<std::shared_ptr<coreapi::CoreAPI>>(&env);
  if (api == nullptr || !*api) {
    return platform::Err(std::string("expected env to be of type *commands.Context, got ") +
                         env.type().name());
  }
  bool offline = BoolOpt(req, "offline").value_or(false);
  if (!offline) offline = BoolOpt(req, "local").value_or(false);
  if (!offline) return *api;
  return (*api)->WithOptions({coreapi::Offline(true)});
}

Result<CidEncoder> GetCidBase(const cmds::Request& req, bool autoUpgrade) {
  CidEncoder enc;
  const std::string base = StringOpt(req, "cid-base").value_or("");
  if (!base.empty()) {
    auto b = mb::MultibaseFromName(base);
    if (!b) return platform::Err("Unsupported multibase encoding: " + base);
    enc.Base = *b;
    if (autoUpgrade) enc.Upgrade = true;
  }
  if (auto up = BoolOpt(req, "upgrade-cidv0-in-output")) enc.Upgrade = *up;
  return enc;
}

}  // namespace ipfs::core::commands::contentenv
