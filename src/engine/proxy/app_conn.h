// The engine's three narrow views of the application: consensus (block execution, handshake and
// replay), mempool (transaction checks) and query (RPC queries and information). Each forwards
// to its own client and adds nothing; no other client operation is reachable through a view.
// Thread rules are the client's.
#pragma once

#include <memory>

#include "engine/abci/client/client.h"

namespace engine::proxy {

namespace abcicli = engine::abci::client;
namespace abcitypes = engine::abci::types;

class AppConnConsensus {
 public:
  explicit AppConnConsensus(std::shared_ptr<abcicli::Client> c) : appConn_(std::move(c)) {}
  void SetResponseCallback(abcicli::Callback cb) { appConn_->SetResponseCallback(std::move(cb)); }
  platform::Result<void> Error() { return appConn_->Error(); }
  platform::Result<abcitypes::ResponseInitChain> InitChainSync(
      const abcitypes::RequestInitChain& req) {
    return appConn_->InitChainSync(req);
  }
  platform::Result<abcitypes::ResponseBeginBlock> BeginBlockSync(
      const abcitypes::RequestBeginBlock& req) {
    return appConn_->BeginBlockSync(req);
  }
  abcicli::ReqResPtr DeliverTxAsync(const abcitypes::RequestDeliverTx& req) {
    return appConn_->DeliverTxAsync(req);
  }
  platform::Result<abcitypes::ResponseEndBlock> EndBlockSync(
      const abcitypes::RequestEndBlock& req) {
    return appConn_->EndBlockSync(req);
  }
  platform::Result<abcitypes::ResponseCommit> CommitSync() { return appConn_->CommitSync(); }

 private:
  std::shared_ptr<abcicli::Client> appConn_;
};

class AppConnMempool {
 public:
  explicit AppConnMempool(std::shared_ptr<abcicli::Client> c) : appConn_(std::move(c)) {}
  void SetResponseCallback(abcicli::Callback cb) { appConn_->SetResponseCallback(std::move(cb)); }
  platform::Result<void> Error() { return appConn_->Error(); }
  abcicli::ReqResPtr FlushAsync() { return appConn_->FlushAsync(); }
  platform::Result<void> FlushSync() { return appConn_->FlushSync(); }
  abcicli::ReqResPtr CheckTxAsync(const abcitypes::RequestCheckTx& req) {
    return appConn_->CheckTxAsync(req);
  }
  // Outside every lock (see Client::PreVerifyTx).
  void PreVerifyTx(platform::ByteView tx) { appConn_->PreVerifyTx(tx); }

 private:
  std::shared_ptr<abcicli::Client> appConn_;
};

class AppConnQuery {
 public:
  explicit AppConnQuery(std::shared_ptr<abcicli::Client> c) : appConn_(std::move(c)) {}
  platform::Result<void> Error() { return appConn_->Error(); }
  platform::Result<abcitypes::ResponseEcho> EchoSync(const std::string& msg) {
    return appConn_->EchoSync(msg);
  }
  platform::Result<abcitypes::ResponseInfo> InfoSync(const abcitypes::RequestInfo& req) {
    return appConn_->InfoSync(req);
  }
  platform::Result<abcitypes::ResponseQuery> QuerySync(const abcitypes::RequestQuery& req) {
    return appConn_->QuerySync(req);
  }

 private:
  std::shared_ptr<abcicli::Client> appConn_;
};

// The engine's information request: version "0.33.0", block protocol 10, peer protocol 7.
const abcitypes::RequestInfo& RequestInfo();

}  // namespace engine::proxy
