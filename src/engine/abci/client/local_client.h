// The in-process application client: every request becomes a direct call of the application,
// made while holding a lock that all clients of one creator share, so the application runs one
// method at a time whichever connection asked. The lock is not re-entrant: the response
// callback runs under it, in the calling thread, and must not call a client of the same creator.
// The lock is released on every way out, also when the application or the callback throws.
// Echo (synchronous), flush, Error and PreVerifyTx take no lock.
//
// As a service it is named "localClient" and has no start, stop or reset work of its own:
// requests are served before Start, while running and after Stop alike.
#pragma once

#include <memory>

#include "engine/abci/client/client.h"
#include "engine/abci/types/application.h"
#include "platform/concurrency/mutex.h"

namespace engine::abci::client {

class LocalClient final : public Client {
 public:
  // `mtx` is the shared lock; when null the client makes a lock of its own. Both the lock and
  // the application must outlive the client; they are shared, not owned. The client logs to
  // the discarding logger until SetLogger.
  LocalClient(std::shared_ptr<platform::concurrency::Mutex> mtx, std::shared_ptr<types::Application> app);

  void SetResponseCallback(Callback cb) override;
  platform::Result<void> Error() override { return {}; }

  ReqResPtr FlushAsync() override;
  ReqResPtr EchoAsync(const std::string& msg) override;
  ReqResPtr InfoAsync(const types::RequestInfo& req) override;
  ReqResPtr SetOptionAsync(const types::RequestSetOption& req) override;
  ReqResPtr DeliverTxAsync(const types::RequestDeliverTx& req) override;
  ReqResPtr CheckTxAsync(const types::RequestCheckTx& req) override;
  ReqResPtr QueryAsync(const types::RequestQuery& req) override;
  ReqResPtr CommitAsync() override;
  ReqResPtr InitChainAsync(const types::RequestInitChain& req) override;
  ReqResPtr BeginBlockAsync(const types::RequestBeginBlock& req) override;
  ReqResPtr EndBlockAsync(const types::RequestEndBlock& req) override;
  // The application's PreVerifyTx, without the lock; whatever it raises is dropped, since no
  // answer may depend on it.
  void PreVerifyTx(platform::ByteView tx) override;

  platform::Result<void> FlushSync() override { return {}; }
  platform::Result<types::ResponseEcho> EchoSync(const std::string& msg) override;
  platform::Result<types::ResponseInfo> InfoSync(const types::RequestInfo& req) override;
  platform::Result<types::ResponseSetOption> SetOptionSync(
      const types::RequestSetOption& req) override;
  platform::Result<types::ResponseDeliverTx> DeliverTxSync(
      const types::RequestDeliverTx& req) override;
  platform::Result<types::ResponseCheckTx> CheckTxSync(const types::RequestCheckTx& req) override;
  platform::Result<types::ResponseQuery> QuerySync(const types::RequestQuery& req) override;
  platform::Result<types::ResponseCommit> CommitSync() override;
  platform::Result<types::ResponseInitChain> InitChainSync(
      const types::RequestInitChain& req) override;
  platform::Result<types::ResponseBeginBlock> BeginBlockSync(
      const types::RequestBeginBlock& req) override;
  platform::Result<types::ResponseEndBlock> EndBlockSync(
      const types::RequestEndBlock& req) override;

 private:
  // Runs `call` under the shared lock, wraps request and answer in envelopes, hands them to the
  // response callback (still under the lock) and returns the completed record.
  template <class Call>
  ReqResPtr Async(types::Request request, Call&& call);

  std::shared_ptr<platform::concurrency::Mutex> mtx_;
  std::shared_ptr<types::Application> app_;
  Callback callback_;  // guarded by *mtx_
};

}  // namespace engine::abci::client
