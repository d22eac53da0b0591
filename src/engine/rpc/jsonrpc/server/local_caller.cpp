#include "engine/rpc/jsonrpc/server/local_caller.h"

#include "engine/rpc/jsonrpc/server/server.h"

namespace engine::rpc::jsonrpc::server {

platform::Result<void> LocalCaller::Call(std::string_view method, const types::ParamMap& params,
                                         client::ResultSink result) {
  auto request = types::MapToRequest(cdc_, types::JSONRPCID::Int(++nextID_), std::string(method), params);
  if (!request) return platform::Err(platform::Error::Wrap(request.error(), "failed to encode params"));
  types::RPCResponse reply = CallLocal(funcMap_, cdc_, std::move(*request));
  if (reply.Error) return platform::Err(reply.Error->Error());
  if (!result) return {};
  if (auto r = result(cdc_, reply.Result.empty() ? std::string_view("null") : std::string_view(reply.Result)); !r) {
    return platform::Err(platform::Error::Wrap(r.error(), "error unmarshalling result"));
  }
  return {};
}

}  // namespace engine::rpc::jsonrpc::server
