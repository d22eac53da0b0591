// A JSON-RPC caller answered by a route table in the same process: what a client on the same
// machine would get from the HTTP entrance, without the loopback connection, the server thread it
// wakes and the access log. The program's own REST server reaches its engine through one.
//
// Any number of threads may call it at once; the route table and codec are only read.
#pragma once

#include <atomic>
#include <memory>

#include "engine/rpc/jsonrpc/client/http_client.h"
#include "engine/rpc/jsonrpc/server/rpc_func.h"

namespace engine::rpc::jsonrpc::server {

class LocalCaller final : public client::JSONRPCCaller {
 public:
  // `owner` keeps `funcMap` and `cdc` alive as long as the caller lives.
  LocalCaller(std::shared_ptr<const void> owner, const FuncMap& funcMap, const platform::amino::Codec& cdc)
      : owner_(std::move(owner)), funcMap_(funcMap), cdc_(cdc) {}

  // Errors read as a client over HTTP reads them: the reply's error text, or the result decoder's
  // error under "error unmarshalling result".
  platform::Result<void> Call(std::string_view method, const types::ParamMap& params,
                              client::ResultSink result) override;

 private:
  std::shared_ptr<const void> owner_;
  const FuncMap& funcMap_;
  const platform::amino::Codec& cdc_;
  std::atomic<int64_t> nextID_{0};
};

}  // namespace engine::rpc::jsonrpc::server
