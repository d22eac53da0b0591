#include "ipfs/core/corehttp/commands.h"

#include <cstdlib>

#include "ipfs/cmds/http/handler.h"
#include "ipfs/commands/context.h"
#include "ipfs/core/corehttp/logger.h"
#include "multiaddr/protocol.h"
#include "platform/http/headers.h"
#include "platform/http/response_writer.h"

namespace ipfs::core::corehttp {

namespace phttp = platform::http;
using platform::Err;

const std::vector<std::string>& defaultLocalhostOrigins() {
  static const auto* origins = new std::vector<std::string>{
      "http://127.0.0.1:<port>",
      "https://127.0.0.1:<port>",
      "http://localhost:<port>",
      "https://localhost:<port>",
  };
  return *origins;
}

const std::string& apiOriginDeprecation() {
  static const auto* text = new std::string("You are using the API_ORIGINENV Variable.\n"
      "This functionality is deprecated, and will be removed in future versions.\n"
      "Instead, try either adding headers to the config, or passing them via\n"
      "cli arguments:\n"
      "\n"
      "\tipfs config API.HTTPHeaders --json '{\"Access-Control-Allow-Origin\": [\"*\"]}'\n"
      "\tipfs daemon\n");
  return *text;
}

namespace {

constexpr const char* kOrigin = "Access-Control-Allow-Origin";
constexpr const char* kMethods = "Access-Control-Allow-Methods";
constexpr const char* kCredentials = "Access-Control-Allow-Credentials";

std::string lower(std::string s) {
  for (auto& ch : s) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// The map as the log line shows it: map[Name:[a b] Other:[c]].
std::string mapText(const std::map<std::string, std::vector<std::string>>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, vs] : m) {
    if (!first) out += " ";
    first = false;
    out += k + ":[";
    for (size_t i = 0; i < vs.size(); ++i) out += (i ? " " : "") + vs[i];
    out += "]";
  }
  return out + "]";
}

bool isPreflight(const phttp::Request& r) {
  return r.method == "OPTIONS" && !r.header.Get("Access-Control-Request-Method").empty();
}

}  // namespace

void addHeadersFromConfig(cmds::http::ServerConfig& c,
                          const std::optional<std::map<std::string, std::vector<std::string>>>& headers) {
  static const std::map<std::string, std::vector<std::string>> none;
  const auto& h = headers ? *headers : none;
  ServerLog()->Info("Using API.HTTPHeaders: " + mapText(h));
  if (auto it = h.find(kOrigin); it != h.end()) c.SetAllowedOrigins(it->second);
  if (auto it = h.find(kMethods); it != h.end()) c.SetAllowedMethods(it->second);
  if (auto it = h.find(kCredentials); it != h.end()) {
    for (const auto& v : it->second) c.SetAllowCredentials(lower(v) == "true");
  }
  std::map<std::string, std::vector<std::string>> extra;
  for (const auto& [k, vs] : h) {
    std::string key = phttp::CanonicalKey(k);
    if (key == kOrigin || key == kMethods || key == kCredentials) continue;
    auto& slot = extra[key];
    slot.insert(slot.end(), vs.begin(), vs.end());
  }
  extra["Server"] = {ServerHeaderValue()};
  c.Headers = std::move(extra);
}

void addCORSFromEnv(cmds::http::ServerConfig& c) {
  const char* origin = std::getenv("API_ORIGIN");
  if (origin && *origin) {
    ServerLog()->Warn(apiOriginDeprecation());
    c.AppendAllowedOrigins({origin});
  }
}

void addCORSDefaults(cmds::http::ServerConfig& c) {
  if (c.AllowedOrigins().empty()) c.SetAllowedOrigins(defaultLocalhostOrigins());
  if (c.AllowedMethods().empty()) c.SetAllowedMethods({"GET", "POST", "PUT"});
}

void patchCORSVars(cmds::http::ServerConfig& c, const multiaddr::Multiaddr& listener) {
  std::string port;
  for (int code : {multiaddr::P_TCP, multiaddr::P_UDP}) {
    if (auto v = listener.ValueForProtocol(code); v) {
      port = *v;
      break;
    }
  }
  if (port.empty()) return;
  auto origins = c.AllowedOrigins();
  for (auto& o : origins) {
    for (size_t at = o.find("<port>"); at != std::string::npos; at = o.find("<port>", at + port.size())) {
      o.replace(at, 6, port);
    }
  }
  c.SetAllowedOrigins(std::move(origins));
}

ServeOption commandsOption(const std::shared_ptr<ipfs::commands::Context>& cctx,
                           std::shared_ptr<const cmds::Command> root, bool postOnly) {
  cmds::Environment env;
  if (cctx) env = cctx->Copy();
  return [env = std::move(env), root, postOnly](const std::shared_ptr<core::node::IpfsNode>& node,
                                                const multiaddr::Multiaddr& listener,
                                                const std::shared_ptr<phttp::ServeMux>& mux)
             -> Result<std::shared_ptr<phttp::ServeMux>> {
    auto cfg = cmds::http::NewServerConfig();
    cfg->SetAllowedMethods({"GET", "POST", "PUT"});
    cfg->APIPath = "/api/v0";
    cfg->RequestLoggerOf = [](const cmds::Environment& e) -> cmds::http::RequestLogger* {
      const auto* c = std::any_cast<std::shared_ptr<ipfs::commands::Context>>(&e);
      return c ? c->get() : nullptr;
    };
    if (!node || !node->Repo) return Err("the command API needs a node with a repository");
    auto conf = node->Repo->Config();
    if (!conf) return std::unexpected(conf.error());
    addHeadersFromConfig(*cfg, (*conf)->API.HTTPHeaders);
    addCORSFromEnv(*cfg);
    addCORSDefaults(*cfg);
    patchCORSVars(*cfg, listener);

    phttp::Handler h = cmds::http::NewHandler(env, root, cfg);
    const std::string server = ServerHeaderValue();
    mux->Handle("/api/v0/", [h = std::move(h), server, postOnly](phttp::Request& r, phttp::ResponseWriter& w) {
      // Every reply of the command API names the server, refusals included.
      w.Header().Set("Server", server);
      if (postOnly && r.method != "POST" && !isPreflight(r)) {
        phttp::WriteError(w, "only POST allowed", 405);
        return;
      }
      h(r, w);
    });
    return mux;
  };
}

ServeOption CommandsOption(const std::shared_ptr<ipfs::commands::Context>& cctx,
                           std::shared_ptr<const cmds::Command> root) {
  return commandsOption(cctx, std::move(root), true);
}

ServeOption CommandsROOption(const std::shared_ptr<ipfs::commands::Context>& cctx,
                             std::shared_ptr<const cmds::Command> rootRO) {
  return commandsOption(cctx, std::move(rootRO), false);
}

}  // namespace ipfs::core::corehttp
