// The gateway: content of the IPFS network over plain HTTP. A GET of "/ipfs/<cid>/<path>" or
// "/ipns/<name>/<path>" answers the file there, a directory's index.html or a listing page of
// the directory; a writable gateway also stores what is POSTed and edits trees by PUT and
// DELETE. `IPNSHostnameOption` serves a request whose Host is a domain with a DNSLink record as
// "/ipns/<host>" followed by its path. Content is reached only through the core API.
//
// The options are applied once when a server is built; the handlers they register keep no
// state between requests and run on the server's threads, each request alone.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ipfs/core/corehttp/corehttp.h"
#include "platform/http/handler.h"

namespace ipfs::core::corehttp {

struct GatewayConfig {
  // Headers added to every reply (canonical name to values).
  std::map<std::string, std::vector<std::string>> Headers;
  // Whether POST, PUT and DELETE are served.
  bool Writable = false;
  // Prefixes a front-end proxy may announce in "X-Ipfs-Gateway-Prefix".
  std::vector<std::string> PathPrefixes;
};

// Registers the gateway for each of `paths` followed by "/" ("/ipfs", "/ipns"); the mux given
// comes back. Reads Gateway.HTTPHeaders, Gateway.PathPrefixes and Gateway.NoFetch from the
// node's configuration; an unreadable configuration or listing template is returned.
ServeOption GatewayOption(bool writable, std::vector<std::string> paths);

// Registers for "/" a handler that rewrites requests by DNSLink host name in front of a new
// child mux, and returns the child.
ServeOption IPNSHostnameOption();

// The gateway's dispatch wrapper: a C++ exception escaping `inner` is logged ("A panic occurred
// in the gateway handler!" and its text) and ends only that request, with 500 when no reply was
// started. Exposed for the server frame and its tests.
platform::http::Handler recoverFaults(platform::http::Handler inner);

}  // namespace ipfs::core::corehttp
