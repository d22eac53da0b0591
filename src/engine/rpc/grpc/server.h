// The gRPC broadcast service: "zidudodaro.rpc.grpc.BroadcastAPI" with Ping, which answers an
// empty message, and BroadcastTx, which hands the transaction to the broadcast-and-commit route
// and answers the check and deliver results (code, data and log of each).
//
// The platform's gRPC server serves the calls on threads of its own, several at once; the route
// does its own locking. Close stops the server and returns once all of its threads have ended.
#pragma once

#include <memory>
#include <string>

#include "platform/error.h"

namespace engine::rpc::core {
struct Environment;
}

namespace engine::rpc::grpc {

class Server {
 public:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  ~Server();  // closes
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "host:port" the server is bound to (the chosen port when the address asked for port 0).
  std::string Addr() const;
  // Refuses new calls, gives running ones a short grace before they are cancelled, and returns
  // once every call and thread of the server has ended. Later calls do nothing.
  void Close();

 private:
  friend platform::Result<void> StartGRPCServer(Server& s);
  std::unique_ptr<Impl> impl_;
};

// Binds `addr` ("tcp://host:port", "host:port" or "unix://path") and starts the service over
// the routes of `env`, which must outlive the server. At most `maxOpenConnections` calls run at
// once (0: no limit); the platform's server refuses a call beyond them. Fails when the
// address cannot be bound.
platform::Result<std::unique_ptr<Server>> Listen(const std::string& addr, std::shared_ptr<const core::Environment> env,
                                                 int maxOpenConnections);

// Serves until the server is closed, then returns; the serving error, if there was one.
platform::Result<void> StartGRPCServer(Server& s);

}  // namespace engine::rpc::grpc
