// The route table of the local API: the 146 paths, each with its handler's package and name,
// registered in one pass on a request multiplexer (exact, case-sensitive paths; `/socket.io/`
// serves its subtree; unclean paths and `/socket.io` are redirected with 301, the query kept;
// anything else is 404 "404 page not found").
//
// A route that changes state (settings, wallets and keys, the selected account, contacts,
// folders, tasks and downloads, transfers, publishing, anything that signs or checks a password,
// anything that starts a fetch, a walk or the player) refuses with 403 what a web page sends
// without script (`ScriptedOrSameSiteOnly` of the loopback guard): an image or a form of another
// site reaches loopback without an Origin a guard could refuse. Routes that only read stay open.
//
// Handlers are found by "package.Name" in a `HandlerSet`. A route whose handler group is not
// built yet answers through the frame with the failure envelope "not built yet", so every path
// exists from the start and the front-end gets a clear answer. Log lines about a route name its
// pattern only, never the request's path, which may carry a password.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "client/util/plog/plog.h"
#include "platform/http/handler.h"
#include "platform/http/serve_mux.h"

namespace client::api {

enum class Access { kReads, kChanges };

struct RouteEntry {
  std::string_view path;
  std::string_view package;
  std::string_view handler;
  Access access = Access::kReads;
};

// The 146 paths in the order they are registered (their order has no effect).
std::span<const RouteEntry> RouteTable();

inline constexpr const char* kNotBuiltYet = "not built yet";

class HandlerSet {
 public:
  void Add(std::string_view package, std::string_view name, platform::http::Handler h);
  const platform::http::Handler* Find(std::string_view package, std::string_view name) const;

 private:
  std::map<std::string, platform::http::Handler, std::less<>> map_;
};

// Registers every route of the table on `mux`. A handler that throws is logged with its route
// pattern and the exception goes on to the server, which drops that connection.
void Router(platform::http::ServeMux& mux, const HandlerSet& handlers, const util::plog::Logger& log);

}  // namespace client::api
