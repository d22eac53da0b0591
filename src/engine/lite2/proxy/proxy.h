// The light-client proxy: a local RPC server that offers a node's routes (JSON-RPC over HTTP,
// the URI form and the websocket endpoint, as the node serves them) and answers each through
// the verifying RPC client, so that whatever a proof ties to a trusted header is checked before
// it is answered. "block_by_hash" is not offered.
//
// ListenAndServe blocks until Close (from another thread) closes the listener. Listen and Serve
// split it, so a caller can learn the bound address (port 0 picks one) before serving. The
// fields are set before Listen and not changed afterwards.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "engine/libs/log/logger.h"
#include "engine/lite2/rpc/client.h"
#include "engine/rpc/jsonrpc/server/rpc_func.h"
#include "engine/rpc/jsonrpc/server/server.h"

namespace platform::amino {
class Codec;
}

namespace engine::rpc::jsonrpc::server {
class WebsocketManager;
}

namespace engine::lite2::proxy {

// The proxy's route table over the verifying client.
::engine::rpc::jsonrpc::server::FuncMap RPCRoutes(std::shared_ptr<rpc::Client> c);

inline constexpr const char* kDefaultListenAddr = "tcp://127.0.0.1:8888";

class Proxy {
 public:
  Proxy();
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  std::string Addr = kDefaultListenAddr;  // "tcp://host:port" or "unix:///path"
  ::engine::rpc::jsonrpc::server::Config Config;
  std::shared_ptr<platform::amino::Codec> Codec;
  std::shared_ptr<rpc::Client> Client;
  libs::log::LoggerPtr Logger;

  // Listen, then Serve.
  platform::Result<void> ListenAndServe();
  // Registers the result kinds into the codec, mounts the routes and the websocket endpoint,
  // starts the verifying client when it is not running ("Client#Start: ..."), and binds Addr
  // ("failed to listen on ..." or the invalid-address error).
  platform::Result<void> Listen();
  // Serves until Close; returns the server's final error.
  platform::Result<void> Serve();
  // "host:port" bound by Listen; empty before.
  std::string ListenAddr();
  // Closes the listener, which ends Serve. Safe from any thread but a handler, more than once.
  void Close();

 private:
  struct State;
  std::unique_ptr<State> st_;
  std::mutex mu_;  // guards the listener's presence against Close from another thread
};

}  // namespace engine::lite2::proxy
