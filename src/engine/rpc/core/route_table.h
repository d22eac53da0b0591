// The route table of the engine's RPC server, built over one node's Environment. The event
// routes (subscribe, unsubscribe, unsubscribe_all) are added by their own owner (EventRoutes).
#pragma once

#include <memory>

#include "engine/rpc/core/env.h"
#include "engine/rpc/jsonrpc/server/rpc_func.h"

namespace engine::rpc::core {

// The 23 request-and-answer routes, each declared once with its argument names; `env` must
// outlive the table's use.
jsonrpc::server::FuncMap Routes(std::shared_ptr<const Environment> env);

// Adds the six operator routes to `m`, replacing entries of the same names. The node calls it
// only when its RPC configuration allows unsafe routes.
void AddUnsafeRoutes(jsonrpc::server::FuncMap& m, std::shared_ptr<const Environment> env);

// The call context the handlers read, taken from the server's.
CallContext CallContextOf(const jsonrpc::server::Context& ctx);

}  // namespace engine::rpc::core
