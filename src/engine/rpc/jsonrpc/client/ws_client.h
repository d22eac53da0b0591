// The engine's JSON-RPC websocket client: one connection to the RPC server's websocket
// endpoint. Callers hand it requests (Send, Call, Subscribe, ...), which a write thread writes;
// a read thread hands every response that arrives, replies and subscription events alike, to
// ResponsesCh in arrival order. The client does not match responses to requests.
//
// When the connection fails, a reconnect thread redials with exponential back-off (1, 2, 4 ...
// seconds plus a random fraction of a second, at most 26 dials), writes first the one request
// whose write failed, restarts the read and write threads and runs the OnReconnect callback (on
// a thread of its own), with which the owner renews its subscriptions. After the last failed
// dial the client stops itself.
//
// Stop joins every thread the client started and then closes ResponsesCh; a stop during a
// redial ends the redial. Any thread may call any operation.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/libs/service/service.h"
#include "engine/rpc/jsonrpc/types/types.h"
#include "platform/concurrency/chan.h"
#include "platform/concurrency/context.h"

namespace platform::websocket {
class Conn;
}

namespace engine::rpc::jsonrpc::client {

class WSClient;
using WSClientOption = std::function<void(WSClient&)>;
// Runs after each successful redial.
WSClientOption OnReconnect(std::function<void()> cb);

class WSClient final : public libs::service::BaseService {
 public:
  // `remote` as for the HTTP client ("tcp://127.0.0.1:26657"); `endpoint` such as "/websocket".
  // Nothing is dialled yet.
  static platform::Result<std::unique_ptr<WSClient>> New(std::string_view remote,
                                                         std::string endpoint,
                                                         std::vector<WSClientOption> options = {});
  ~WSClient() override;

  // "WSClient{<address> (<endpoint>)}".
  std::string String() const override;

  // Dials; a failure is returned and nothing is started.
  platform::Result<void> OnStart() override;
  // Stops the service, joins the threads, then closes ResponsesCh.
  platform::Result<void> Stop() override;

  bool IsReconnecting() const;
  bool IsActive() const;

  // Waits until the write thread takes the request, or the context ends (its error).
  platform::Result<void> Send(const platform::concurrency::Context& ctx, types::RPCRequest req);
  // The request with the next id and named (or positional) parameters, sent.
  platform::Result<void> Call(const platform::concurrency::Context& ctx, std::string_view method,
                              const types::ParamMap& params);
  platform::Result<void> CallWithArrayParams(const platform::concurrency::Context& ctx,
                                             std::string_view method,
                                             const types::ParamList& params);
  platform::Result<void> Subscribe(const platform::concurrency::Context& ctx, std::string query);
  platform::Result<void> Unsubscribe(const platform::concurrency::Context& ctx, std::string query);
  platform::Result<void> UnsubscribeAll(const platform::concurrency::Context& ctx);

  const platform::amino::Codec& Codec() const { return *cdc_; }
  void SetCodec(std::shared_ptr<const platform::amino::Codec> cdc) { cdc_ = std::move(cdc); }

  // Every response read, in arrival order; unbuffered; closed by Stop.
  const platform::concurrency::Chan<types::RPCResponse>& ResponsesCh() const { return responses_; }

  // Pongs received and their total delay since the ping before each.
  uint64_t PingPongCount() const { return pongs_.load(); }
  std::chrono::nanoseconds PingPongTotal() const { return std::chrono::nanoseconds(pongNanos_.load()); }

  void SetOnReconnect(std::function<void()> cb) { onReconnect_ = std::move(cb); }
  // Durations of 0 mean: no write deadline, no read deadline, no pings (the defaults).
  void SetTimeouts(std::chrono::milliseconds writeWait, std::chrono::milliseconds readWait,
                   std::chrono::milliseconds pingPeriod);

 private:
  WSClient();
  platform::Result<void> Dial();
  void StartReadWriteRoutines();
  void JoinRoutines();
  void ReadRoutine(std::shared_ptr<platform::websocket::Conn> conn,
                   platform::concurrency::Chan<platform::concurrency::Empty> readQuit);
  void WriteRoutine(std::shared_ptr<platform::websocket::Conn> conn,
                    platform::concurrency::Chan<platform::concurrency::Empty> readQuit);
  void ReconnectRoutine();
  platform::Result<void> Reconnect();
  platform::Result<void> ProcessBacklog();
  platform::Result<void> WriteRequest(platform::websocket::Conn& conn, const types::RPCRequest& r);
  int64_t NextID();

  std::string address_;
  std::string unixPath_;  // socket path of a unix remote; empty for TCP
  std::string endpoint_;
  std::string protocol_;
  std::shared_ptr<const platform::amino::Codec> cdc_;
  std::function<void()> onReconnect_;
  int maxReconnectAttempts_ = 25;
  std::chrono::milliseconds writeWait_{0};
  std::chrono::milliseconds readWait_{0};
  std::chrono::milliseconds pingPeriod_{0};

  platform::concurrency::Chan<types::RPCResponse> responses_;
  platform::concurrency::Chan<types::RPCRequest> send_;
  platform::concurrency::Chan<types::RPCRequest> backlog_;
  platform::concurrency::Chan<std::string> reconnectAfter_;

  mutable std::mutex mtx_;  // guards the fields below
  std::shared_ptr<platform::websocket::Conn> conn_;
  bool reconnecting_ = false;
  int64_t nextReqID_ = 0;
  std::chrono::steady_clock::time_point sentLastPingAt_;

  std::mutex routinesMu_;  // serialises starting and joining the read and write threads
  std::thread reader_;
  std::thread writer_;
  std::thread reconnector_;
  std::mutex callbacksMu_;
  std::vector<std::thread> callbacks_;

  std::atomic<uint64_t> pongs_{0};
  std::atomic<int64_t> pongNanos_{0};
};

}  // namespace engine::rpc::jsonrpc::client
