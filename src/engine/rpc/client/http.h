// The typed client of the engine's RPC: one operation per route, each one JSON-RPC request over
// HTTP whose result is decoded into the route's result record; batches that send several such
// calls as one request; and event subscriptions over the websocket.
//
// Route operations and batches work on a client that was never started; Start opens the
// websocket and the event listener, Stop closes them and joins every thread. Route operations
// may be called from many threads at once; a batch is guarded by its own lock.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/libs/bytes/hex_bytes.h"
#include "engine/libs/log/logger.h"
#include "engine/libs/service/service.h"
#include "engine/rpc/core/types/event_results.h"
#include "engine/rpc/core/types/responses.h"
#include "engine/rpc/jsonrpc/client/http_client.h"
#include "engine/types/evidence.h"
#include "engine/types/tx.h"
#include "platform/concurrency/chan.h"
#include "platform/concurrency/context.h"

namespace engine::rpc::jsonrpc::client {
class WSClient;
}

namespace engine::rpc::client {

namespace ctypes = engine::rpc::core::types;
using platform::Result;
template <class T>
using Ptr = std::shared_ptr<T>;

struct ABCIQueryOptions {
  int64_t Height = 0;
  bool Prove = false;
};
inline constexpr ABCIQueryOptions DefaultABCIQueryOptions{};

// The route operations over a caller: a client answers at once, a batch on Send. Each gives
// back its record (filled by a client, filled later by a batch) or an error whose text is the
// operation's name, ": " and the cause.
class baseRPCClient {
 public:
  explicit baseRPCClient(jsonrpc::client::JSONRPCCaller* caller) : caller_(caller) {}

  Result<Ptr<ctypes::ResultStatus>> Status();
  Result<Ptr<ctypes::ResultABCIInfo>> ABCIInfo();
  Result<Ptr<ctypes::ResultABCIQuery>> ABCIQuery(const std::string& path, const libs::bytes::HexBytes& data);
  Result<Ptr<ctypes::ResultABCIQuery>> ABCIQueryWithOptions(const std::string& path,
                                                            const libs::bytes::HexBytes& data,
                                                            ABCIQueryOptions opts);
  Result<Ptr<ctypes::ResultBroadcastTxCommit>> BroadcastTxCommit(const engine::types::Tx& tx);
  Result<Ptr<ctypes::ResultBroadcastTx>> BroadcastTxAsync(const engine::types::Tx& tx);
  Result<Ptr<ctypes::ResultBroadcastTx>> BroadcastTxSync(const engine::types::Tx& tx);
  Result<Ptr<ctypes::ResultUnconfirmedTxs>> UnconfirmedTxs(int64_t limit);
  Result<Ptr<ctypes::ResultUnconfirmedTxs>> NumUnconfirmedTxs();
  Result<Ptr<ctypes::ResultNetInfo>> NetInfo();
  Result<Ptr<ctypes::ResultDumpConsensusState>> DumpConsensusState();
  Result<Ptr<ctypes::ResultConsensusState>> ConsensusState();
  Result<Ptr<ctypes::ResultConsensusParams>> ConsensusParams(std::optional<int64_t> height);
  Result<Ptr<ctypes::ResultHealth>> Health();
  Result<Ptr<ctypes::ResultBlockchainInfo>> BlockchainInfo(int64_t minHeight, int64_t maxHeight);
  Result<Ptr<ctypes::ResultGenesis>> Genesis();
  Result<Ptr<ctypes::ResultBlock>> Block(std::optional<int64_t> height);
  Result<Ptr<ctypes::ResultBlockResults>> BlockResults(std::optional<int64_t> height);
  Result<Ptr<ctypes::ResultCommit>> Commit(std::optional<int64_t> height);
  Result<Ptr<ctypes::ResultTx>> Tx(const platform::Bytes& hash, bool prove);
  Result<Ptr<ctypes::ResultTxSearch>> TxSearch(const std::string& query, bool prove, int64_t page, int64_t perPage);
  Result<Ptr<ctypes::ResultValidators>> Validators(std::optional<int64_t> height, int64_t page, int64_t perPage);
  Result<Ptr<ctypes::ResultBroadcastEvidence>> BroadcastEvidence(const engine::types::EvidencePtr& ev);

 protected:
  // Records handed out so far, in call order (a batch's Send returns them).
  virtual void remember(std::shared_ptr<void>) {}

 private:
  template <class R>
  Result<Ptr<R>> call(std::string_view method, const jsonrpc::types::ParamMap& params, std::string_view wrap);

  jsonrpc::client::JSONRPCCaller* caller_;
};

class BatchHTTP final : public baseRPCClient {
 public:
  explicit BatchHTTP(std::unique_ptr<jsonrpc::client::JSONRPCRequestBatch> batch);
  // Sends the queued calls as one request; the records in call order, now filled. The queue is
  // empty afterwards either way.
  Result<std::vector<std::shared_ptr<void>>> Send();
  size_t Clear();
  size_t Count();

 private:
  void remember(std::shared_ptr<void> r) override;
  std::unique_ptr<jsonrpc::client::JSONRPCRequestBatch> batch_;
  std::mutex mu_;
  std::vector<std::shared_ptr<void>> records_;
};

// Event subscriptions over the websocket, recorded per query.
class WSEvents final : public libs::service::BaseService {
 public:
  WSEvents(std::shared_ptr<const platform::amino::Codec> cdc, std::string remote, std::string endpoint);
  ~WSEvents() override;

  platform::Result<void> OnStart() override;
  void OnStop() override;

  // The channel of the query's events, with room for `outCapacity` (1 when not given). A second
  // subscription to the same query replaces the recorded channel.
  Result<platform::concurrency::Chan<ctypes::ResultEvent>> Subscribe(const platform::concurrency::Context& ctx,
                                                                     const std::string& subscriber,
                                                                     const std::string& query,
                                                                     std::optional<int> outCapacity = std::nullopt);
  Result<void> Unsubscribe(const platform::concurrency::Context& ctx, const std::string& subscriber,
                           const std::string& query);
  Result<void> UnsubscribeAll(const platform::concurrency::Context& ctx, const std::string& subscriber);

 private:
  void eventListener();
  void redoSubscriptionsAfter(std::chrono::milliseconds d);

  std::shared_ptr<const platform::amino::Codec> cdc_;
  std::string remote_;
  std::string endpoint_;
  std::unique_ptr<jsonrpc::client::WSClient> ws_;
  mutable std::shared_mutex mtx_;
  std::map<std::string, platform::concurrency::Chan<ctypes::ResultEvent>> subscriptions_;  // guarded by mtx_
  platform::concurrency::Chan<platform::concurrency::Empty> quit_;
  std::thread listener_;
};

class HTTP final : public baseRPCClient {
 public:
  // `remote` such as "tcp://127.0.0.1:26657", `wsEndpoint` such as "/websocket". Nothing is
  // dialled here.
  static Result<std::unique_ptr<HTTP>> New(const std::string& remote, const std::string& wsEndpoint);
  static Result<std::unique_ptr<HTTP>> NewWithClient(const std::string& remote, const std::string& wsEndpoint,
                                                     std::shared_ptr<platform::http::Client> client);
  // A client whose route operations are answered by `caller` (an engine in the same process);
  // batches and event subscriptions still go to `remote` over `client`.
  static Result<std::unique_ptr<HTTP>> NewWithCaller(const std::string& remote, const std::string& wsEndpoint,
                                                     std::shared_ptr<platform::http::Client> client,
                                                     std::shared_ptr<jsonrpc::client::JSONRPCCaller> caller);

  std::unique_ptr<BatchHTTP> NewBatch();
  WSEvents& Events() { return *events_; }
  // Service operations of the events.
  Result<void> Start() { return events_->Start(); }
  Result<void> Stop() { return events_->Stop(); }
  bool IsRunning() const { return events_->IsRunning(); }
  std::string String() const { return events_->String(); }
  void SetLogger(libs::log::LoggerPtr logger) { events_->SetLogger(std::move(logger)); }
  const std::string& Remote() const { return remote_; }

 private:
  static Result<std::unique_ptr<HTTP>> Make(const std::string& remote, const std::string& wsEndpoint,
                                            std::shared_ptr<platform::http::Client> client,
                                            std::shared_ptr<jsonrpc::client::JSONRPCCaller> caller);
  HTTP(std::string remote, std::unique_ptr<jsonrpc::client::JSONRPCClient> rpc,
       std::shared_ptr<const platform::amino::Codec> cdc, std::string endpoint,
       std::shared_ptr<jsonrpc::client::JSONRPCCaller> caller = nullptr);

  std::shared_ptr<jsonrpc::client::JSONRPCCaller> caller_;  // the route operations' caller, when not rpc_
  std::string remote_;
  std::unique_ptr<jsonrpc::client::JSONRPCClient> rpc_;
  std::unique_ptr<WSEvents> events_;
};

// Waits until the node's latest height reaches `h`, asking Status and handing the number of
// blocks still missing to `waiter` after each answer (DefaultWaitStrategy when none is given).
using Waiter = std::function<Result<void>(int64_t delta)>;
Result<void> WaitForHeight(baseRPCClient& c, int64_t h, Waiter waiter = nullptr);
// More than 10 blocks missing: "waiting for %d blocks... aborting"; 1 to 10: sleeps (delta-1)
// seconds and a half; none: returns at once.
Result<void> DefaultWaitStrategy(int64_t delta);

}  // namespace engine::rpc::client
