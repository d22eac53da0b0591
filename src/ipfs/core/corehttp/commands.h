// The command API mount: the command framework's handler for a command tree at "/api/v0/",
// with its cross-origin settings, allowed methods and extra reply headers taken from the
// node's configuration (API.HTTPHeaders), the environment (API_ORIGIN) and the loopback
// defaults, "<port>" in an allowed origin patched with the listener's port.
//
// The API listener's mount (CommandsOption) runs a command only for POST: any other method
// (a cross-origin preflight aside) gets 405 "only POST allowed", whatever the configuration
// allows, because a web page can make a browser send a GET to the API without an Origin or a
// Referer to check. The gateway's read-only mount (CommandsROOption) keeps the configured
// methods.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ipfs/cmds/command.h"
#include "ipfs/core/corehttp/corehttp.h"

namespace ipfs::cmds::http {
class ServerConfig;
}
namespace ipfs::commands {
class Context;
}

namespace ipfs::core::corehttp {

// "http://127.0.0.1:<port>", "https://127.0.0.1:<port>", "http://localhost:<port>",
// "https://localhost:<port>".
const std::vector<std::string>& defaultLocalhostOrigins();

// The text logged when API_ORIGIN is used.
const std::string& apiOriginDeprecation();

// The command API for `root`. The commands run with a copy of `cctx` taken when the option is
// made (its request log records each request); a null context gives them an empty
// environment. `postOnly` refuses every method but POST.
ServeOption commandsOption(const std::shared_ptr<ipfs::commands::Context>& cctx,
                           std::shared_ptr<const cmds::Command> root, bool postOnly);
// The full tree on the API listener (POST only).
ServeOption CommandsOption(const std::shared_ptr<ipfs::commands::Context>& cctx,
                           std::shared_ptr<const cmds::Command> root);
// The read-only tree on the gateway.
ServeOption CommandsROOption(const std::shared_ptr<ipfs::commands::Context>& cctx,
                             std::shared_ptr<const cmds::Command> rootRO);

// The configuration steps of the mount, in their order, on `c`: the configured headers, the
// origin from the environment, the defaults, then the listener's port.
void addHeadersFromConfig(cmds::http::ServerConfig& c,
                          const std::optional<std::map<std::string, std::vector<std::string>>>& headers);
void addCORSFromEnv(cmds::http::ServerConfig& c);
void addCORSDefaults(cmds::http::ServerConfig& c);
void patchCORSVars(cmds::http::ServerConfig& c, const multiaddr::Multiaddr& listener);

}  // namespace ipfs::core::corehttp
