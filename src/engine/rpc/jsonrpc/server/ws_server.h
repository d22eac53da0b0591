// The websocket endpoint of the RPC server (mounted at "/websocket"): JSON-RPC requests, one
// per message, for every route including the websocket-only ones, whose subscriptions push
// events over the same connection.
//
// A connection costs no thread while it waits: once upgraded, the HTTP server's thread returns
// and coroutines on the event-driven network pool serve it, a reader that reads messages (also
// while a call waits, so a client that leaves is seen at once), a runner that runs their
// handlers one after another (on the blocking pool, as a handler may block), and a writer that
// alone writes replies, events and pings (every 27 s) from a queue of up to 1000 replies that
// grows and shrinks with what waits. One connection's calls are answered in the order they
// came, and each connection has at most one call in flight; the calls of all connections share a bound on the blocking pool
// far above any one client's, and a call whose route answers later (RPCFunc::start) waits
// outside it, holding no thread, so one client's waiting calls never delay another's. A client that sends nothing and answers no ping for 30 s is dropped, and so is a
// message over the read limit. An upgrade whose Origin names another host than the request's
// Host is refused with 403.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/libs/log/logger.h"
#include "engine/rpc/jsonrpc/server/rpc_func.h"
#include "platform/http/handler.h"

namespace engine::rpc::jsonrpc::server {

class WSConnection;
class HeapTrimmer;

// Applied to every new connection, in order.
using WSConnOption = std::function<void(WSConnection&)>;
// Called with the remote address once, when the connection stops (any thread).
WSConnOption OnDisconnect(std::function<void(const std::string& remoteAddr)> cb);
// Largest message accepted, in bytes; 0: no limit.
WSConnOption ReadLimit(int64_t bytes);

class WebsocketManager {
 public:
  // The table and the codec must outlive the manager and every connection it serves.
  WebsocketManager(const FuncMap& funcMap, const platform::amino::Codec& cdc,
                   std::vector<WSConnOption> options = {});
  // Stop.
  ~WebsocketManager();
  WebsocketManager(const WebsocketManager&) = delete;
  WebsocketManager& operator=(const WebsocketManager&) = delete;
  // Not synchronised: call before serving.
  void SetLogger(libs::log::LoggerPtr logger);
  // At most `n` websockets at once (0: no cap); one more is answered 503 before its upgrade.
  // Upgraded connections leave the HTTP server's own count, so this is what bounds them. Any
  // thread.
  void SetMaxConnections(size_t n) { max_.store(n); }
  // Upgrades the request and returns; the client is then served until it goes away.
  void WebsocketHandler(platform::http::Request& req, platform::http::ResponseWriter& w);
  // WebsocketHandler as an HTTP handler; the manager must outlive it.
  platform::http::Handler Handler();
  // Ends every connection and waits until each is done; later upgrades are closed at once. Call
  // it from a thread outside the shared pools, once the HTTP server no longer calls the handler
  // or while it may (any thread).
  void Stop();
  // Connections being served.
  size_t Connections() const;

  // What closed connections freed is handed back to the system by heap trims, at most one a
  // second, after every kTrimAfterCloses closes and after the last connection went.
  struct TrimStats {
    uint64_t requests = 0;  // trims asked for
    uint64_t covered = 0;   // the requests the last trim done started after
    uint64_t trims = 0;     // trims done
  };
  TrimStats HeapTrims() const;

 private:
  // Drops a connection that ended and asks for a trim when one is due; its last touch of the
  // manager.
  void Forget(std::shared_ptr<WSConnection> c);
  static constexpr size_t kTrimAfterCloses = 16;

  const FuncMap& funcMap_;
  const platform::amino::Codec& cdc_;
  std::vector<WSConnOption> options_;
  libs::log::LoggerPtr logger_;
  mutable std::mutex mu_;
  std::condition_variable cv_;  // signalled when a connection ends
  std::set<std::shared_ptr<WSConnection>> live_;  // guarded by mu_
  bool stopping_ = false;                          // guarded by mu_
  size_t upgrading_ = 0;                           // guarded by mu_
  size_t closedSinceTrim_ = 0;                     // guarded by mu_
  size_t forgetting_ = 0;                          // guarded by mu_: left live_, not yet done
  std::unique_ptr<HeapTrimmer> trimmer_;
  std::atomic<size_t> max_{0};
};

}  // namespace engine::rpc::jsonrpc::server
