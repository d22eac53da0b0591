// The application client interface through which the engine's connections reach the
// application, and the pending-request record (`ReqRes`) that asynchronous calls return.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "engine/abci/types/types.h"
#include "engine/libs/service/service.h"
#include "platform/concurrency/mutex.h"
#include "platform/error.h"

namespace engine::abci::client {

using RequestPtr = std::shared_ptr<const types::Request>;
using ResponsePtr = std::shared_ptr<const types::Response>;

// The response callback: sees the request and response envelope of every asynchronous call.
// Both envelopes may be kept; their ownership is shared with the pending-request record.
using Callback = std::function<void(const RequestPtr&, const ResponsePtr&)>;

// A request with its answer. Records made by the in-process client are complete (done) when the
// caller first sees them. Thread-safe.
class ReqRes {
 public:
  ReqRes(RequestPtr request, ResponsePtr response)
      : Request(std::move(request)), Response(std::move(response)) {}

  const RequestPtr Request;
  // Null for a flush.
  const ResponsePtr Response;

  // When the record is done, calls `cb` at once with the response, in this thread and outside
  // the record's lock; otherwise stores it for the completion.
  void SetCallback(std::function<void(const ResponsePtr&)> cb);
  std::function<void(const ResponsePtr&)> GetCallback() const;
  void SetDone();

 private:
  mutable platform::concurrency::Mutex mtx_;
  bool done_ GUARDED_BY(mtx_) = false;
  std::function<void(const ResponsePtr&)> cb_ GUARDED_BY(mtx_);
};

using ReqResPtr = std::shared_ptr<ReqRes>;

// An application client. It is a service (start, stop, logger, quit signal) and, for every
// request kind, has an asynchronous form, which returns a complete record after the response
// callback has seen the request and answer, and a synchronous form, which returns the answer. A
// failure raised by the application passes out of the call.
class Client : public libs::service::BaseService {
 public:
  ~Client() override = default;

  // Makes `cb` the one response callback of this client, replacing the one set before.
  virtual void SetResponseCallback(Callback cb) = 0;
  // Always no error for the in-process client.
  virtual platform::Result<void> Error() = 0;

  virtual ReqResPtr FlushAsync() = 0;
  virtual ReqResPtr EchoAsync(const std::string& msg) = 0;
  virtual ReqResPtr InfoAsync(const types::RequestInfo& req) = 0;
  virtual ReqResPtr SetOptionAsync(const types::RequestSetOption& req) = 0;
  virtual ReqResPtr DeliverTxAsync(const types::RequestDeliverTx& req) = 0;
  virtual ReqResPtr CheckTxAsync(const types::RequestCheckTx& req) = 0;
  virtual ReqResPtr QueryAsync(const types::RequestQuery& req) = 0;
  virtual ReqResPtr CommitAsync() = 0;
  virtual ReqResPtr InitChainAsync(const types::RequestInitChain& req) = 0;
  virtual ReqResPtr BeginBlockAsync(const types::RequestBeginBlock& req) = 0;
  virtual ReqResPtr EndBlockAsync(const types::RequestEndBlock& req) = 0;

  // Lets the application do ahead what the check of `tx` may find done (see
  // Application::PreVerifyTx): on the calling thread, outside any lock, answering nothing.
  // Clients of an application in another process do nothing.
  virtual void PreVerifyTx(platform::ByteView /*tx*/) {}

  virtual platform::Result<void> FlushSync() = 0;
  virtual platform::Result<types::ResponseEcho> EchoSync(const std::string& msg) = 0;
  virtual platform::Result<types::ResponseInfo> InfoSync(const types::RequestInfo& req) = 0;
  virtual platform::Result<types::ResponseSetOption> SetOptionSync(
      const types::RequestSetOption& req) = 0;
  virtual platform::Result<types::ResponseDeliverTx> DeliverTxSync(
      const types::RequestDeliverTx& req) = 0;
  virtual platform::Result<types::ResponseCheckTx> CheckTxSync(
      const types::RequestCheckTx& req) = 0;
  virtual platform::Result<types::ResponseQuery> QuerySync(const types::RequestQuery& req) = 0;
  virtual platform::Result<types::ResponseCommit> CommitSync() = 0;
  virtual platform::Result<types::ResponseInitChain> InitChainSync(
      const types::RequestInitChain& req) = 0;
  virtual platform::Result<types::ResponseBeginBlock> BeginBlockSync(
      const types::RequestBeginBlock& req) = 0;
  virtual platform::Result<types::ResponseEndBlock> EndBlockSync(
      const types::RequestEndBlock& req) = 0;

 protected:
  Client(libs::log::LoggerPtr logger, std::string name)
      : BaseService(std::move(logger), std::move(name)) {}
};

}  // namespace engine::abci::client
