// Turning request arguments into handler parameters, from the one declaration of a route
// (rpc_func.h): JSON-RPC params (an object by name or an array by position, each value Amino
// JSON) and URI query values (plain forms, else Amino JSON).
#pragma once

#include <string>
#include <string_view>

#include "engine/rpc/jsonrpc/server/rpc_func.h"
#include "platform/error.h"

namespace platform::http {
class Request;
}

namespace engine::rpc::jsonrpc::server {

// `params` is the raw JSON of a request's "params" (not empty). An object binds by name (a name
// that is missing or null keeps its zero value, other keys are ignored); an array binds by
// position and must have one element per argument name.
platform::Result<Args> JSONParamsToArgs(const RPCFunc& fn, const platform::amino::Codec& cdc,
                                        std::string_view params);

// The first query value of `name`; when that is empty, the request's form value of that name.
std::string GetParam(platform::http::Request& r, std::string_view name);

// One value per argument name from the request's query and form: an empty or missing value keeps
// the zero value.
platform::Result<Args> HTTPParamsToArgs(const RPCFunc& fn, const platform::amino::Codec& cdc,
                                        platform::http::Request& r);

// The URI form of one argument text (not empty) for the declaration `d`, into `out`.
platform::Result<void> StringToArg(const ArgDecl& d, const platform::amino::Codec& cdc,
                                   std::string_view text, std::any& out);

}  // namespace engine::rpc::jsonrpc::server
