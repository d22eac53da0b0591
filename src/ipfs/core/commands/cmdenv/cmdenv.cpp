#include "ipfs/core/commands/cmdenv/cmdenv.h"

#include <cxxabi.h>

#include <cstdlib>

#include "ipfs/commands/context.h"
#include "ipfs/core/coreapi/coreapi.h"
#include "ipfs/log/eventlog.h"

namespace ipfs::core::commands::cmdenv {

namespace mf = platform::multiformats;
using platform::Err;

namespace {

const auto& Log() {
  static const auto* log = new auto(ipfs::log::Logger("core/commands/cmdenv"));
  return *log;
}

std::string typeName(const cmds::Environment& env) {
  if (!env.has_value()) return "<nil>";
  int status = 0;
  char* d = abi::__cxa_demangle(env.type().name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && d) ? d : env.type().name();
  std::free(d);
  return out;
}

std::string pathText(const cmds::Request& req) {
  std::string out;
  for (size_t i = 0; i < req.Path.size(); ++i) {
    if (i) out += " ";
    out += req.Path[i];
  }
  return out;
}

std::optional<bool> boolOpt(const cmds::Request& req, const char* name) {
  auto it = req.Options.find(name);
  if (it == req.Options.end()) return std::nullopt;
  const bool* b = it->second.As<bool>();
  if (!b) return std::nullopt;
  return *b;
}

}  // namespace

cmds::Option CidBaseOption() {
  return cmds::StringOption({OptionCidBase, "Multibase encoding used for version 1 CIDs in output."});
}

cmds::Option UpgradeCidV0InOutputOption() {
  return cmds::BoolOption({OptionUpgradeCidV0InOutput, "Upgrade version 0 to version 1 CIDs in output."});
}

std::string CidEncoder::Encode(const platform::cid::Cid& c) const {
  const platform::cid::Cid* use = &c;
  platform::cid::Cid up;
  if (Upgrade && c.Version() == 0) {
    up = c.ToV1();
    use = &up;
  }
  if (use->Version() == 0) return use->String();
  auto s = use->StringOfBase(Base);
  return s ? *s : use->String();
}

Result<std::shared_ptr<ipfs::commands::Context>> ContextOf(const cmds::Environment& env) {
  const auto* c = std::any_cast<std::shared_ptr<ipfs::commands::Context>>(&env);
  if (c == nullptr || !*c) {
    return Err("expected env to be of type *commands.Context, got " + typeName(env));
  }
  return *c;
}

Result<std::shared_ptr<node::IpfsNode>> GetNode(const cmds::Environment& env) {
  auto ctx = ContextOf(env);
  if (!ctx) return std::unexpected(ctx.error());
  return (*ctx)->GetNode();
}

Result<std::shared_ptr<coreapi::CoreAPI>> GetApi(const cmds::Environment& env,
                                                 const cmds::Request& req) {
  auto ctx = ContextOf(env);
  if (!ctx) return std::unexpected(ctx.error());
  bool offline = boolOpt(req, "offline").value_or(false);
  if (!offline) {
    auto local = boolOpt(req, "local");
    offline = local.value_or(false);
    if (offline) {
      Log()->Errorf("Command '{}', --local is deprecated, use --offline instead", pathText(req));
    }
  }
  auto api = (*ctx)->GetAPI();
  if (!api) return std::unexpected(api.error());
  if (!offline) return *api;
  return (*api)->WithOptions({coreapi::Offline(true)});
}

Result<std::string> GetConfigRoot(const cmds::Environment& env) {
  auto ctx = ContextOf(env);
  if (!ctx) return std::unexpected(ctx.error());
  return (*ctx)->ConfigRoot;
}

Result<std::shared_ptr<files::File>> GetFileArg(files::DirIterator& it) {
  if (!it.Next()) {
    if (auto e = it.Err()) return std::unexpected(*e);
    return Err("expected a file argument");
  }
  auto f = std::dynamic_pointer_cast<files::File>(it.GetNode());
  if (!f) return Err("file argument was nil");
  return f;
}

Result<CidEncoder> getCidBase(const cmds::Request& req, bool autoUpgrade) {
  std::string base;
  if (auto it = req.Options.find(OptionCidBase); it != req.Options.end()) {
    if (const auto* s = it->second.As<std::string>()) base = *s;
  }
  std::optional<bool> upgrade = boolOpt(req, OptionUpgradeCidV0InOutput);

  CidEncoder e;
  if (!base.empty()) {
    auto b = mf::MultibaseFromName(base);
    if (!b) return Err("Unsupported multibase encoding: " + base);
    e.Base = *b;
    if (autoUpgrade) e.Upgrade = true;
  }
  if (upgrade) e.Upgrade = *upgrade;
  return e;
}

Result<CidEncoder> CidEncoderFromPath(std::string_view path) {
  // At most four parts, as a split with a limit gives them.
  std::vector<std::string_view> parts;
  std::string_view rest = path;
  while (parts.size() < 3) {
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) break;
    parts.push_back(rest.substr(0, slash));
    rest = rest.substr(slash + 1);
  }
  parts.push_back(rest);

  const std::string noCid = "no cid in path: " + std::string(path);
  std::string_view candidate;
  if (!parts[0].empty()) {
    candidate = parts[0];
  } else {
    if (parts.size() < 3) return Err(noCid);
    candidate = parts[2];
  }
  auto c = platform::cid::Decode(candidate);
  if (!c) return Err(noCid);
  if (c->Version() == 0) return CidEncoder{};
  auto b = mf::MultibaseFromName(candidate.substr(0, 1));
  if (!b) return Err(noCid);
  return CidEncoder{*b, true};
}

}  // namespace ipfs::core::commands::cmdenv
