#include "engine/abci/client/local_client.h"

#include "platform/concurrency/after_unlock.h"

namespace engine::abci::client {

namespace t = engine::abci::types;

namespace {
ReqResPtr NewLocalReqRes(RequestPtr req, ResponsePtr res) {
  auto rr = std::make_shared<ReqRes>(std::move(req), std::move(res));
  rr->SetDone();
  return rr;
}
}  // namespace

LocalClient::LocalClient(std::shared_ptr<platform::concurrency::Mutex> mtx, std::shared_ptr<t::Application> app)
    : Client(nullptr, "localClient"),
      mtx_(mtx ? std::move(mtx) : std::make_shared<platform::concurrency::Mutex>()), app_(std::move(app)) {}

void LocalClient::SetResponseCallback(Callback cb) {
  platform::concurrency::ScopedLock lock(*mtx_);
  callback_ = std::move(cb);
}

template <class Call>
ReqResPtr LocalClient::Async(t::Request request, Call&& call) {
  // Opened before the lock, closed after it: what the application hands over runs unlocked.
  platform::concurrency::AfterUnlock unlocked;
  platform::concurrency::ScopedLock lock(*mtx_);
  auto req = std::make_shared<const t::Request>(std::move(request));
  auto res = std::make_shared<const t::Response>(call());
  if (callback_) callback_(req, res);
  return NewLocalReqRes(std::move(req), std::move(res));
}

ReqResPtr LocalClient::FlushAsync() {
  return NewLocalReqRes(std::make_shared<const t::Request>(t::ToRequestFlush()), nullptr);
}

ReqResPtr LocalClient::EchoAsync(const std::string& msg) {
  return Async(t::ToRequestEcho(msg), [&] { return t::ToResponseEcho(msg); });
}

ReqResPtr LocalClient::InfoAsync(const t::RequestInfo& req) {
  return Async(t::ToRequestInfo(req), [&] { return t::ToResponseInfo(app_->Info(req)); });
}

ReqResPtr LocalClient::SetOptionAsync(const t::RequestSetOption& req) {
  return Async(t::ToRequestSetOption(req),
               [&] { return t::ToResponseSetOption(app_->SetOption(req)); });
}

ReqResPtr LocalClient::DeliverTxAsync(const t::RequestDeliverTx& req) {
  return Async(t::ToRequestDeliverTx(req),
               [&] { return t::ToResponseDeliverTx(app_->DeliverTx(req)); });
}

ReqResPtr LocalClient::CheckTxAsync(const t::RequestCheckTx& req) {
  return Async(t::ToRequestCheckTx(req),
               [&] { return t::ToResponseCheckTx(app_->CheckTx(req)); });
}

void LocalClient::PreVerifyTx(platform::ByteView tx) {
  try {
    app_->PreVerifyTx(tx);
  } catch (...) {
    // Nothing depends on it: the check that follows does the whole work itself.
  }
}

ReqResPtr LocalClient::QueryAsync(const t::RequestQuery& req) {
  return Async(t::ToRequestQuery(req), [&] { return t::ToResponseQuery(app_->Query(req)); });
}

ReqResPtr LocalClient::CommitAsync() {
  return Async(t::ToRequestCommit(), [&] { return t::ToResponseCommit(app_->Commit()); });
}

ReqResPtr LocalClient::InitChainAsync(const t::RequestInitChain& req) {
  return Async(t::ToRequestInitChain(req),
               [&] { return t::ToResponseInitChain(app_->InitChain(req)); });
}

ReqResPtr LocalClient::BeginBlockAsync(const t::RequestBeginBlock& req) {
  return Async(t::ToRequestBeginBlock(req),
               [&] { return t::ToResponseBeginBlock(app_->BeginBlock(req)); });
}

ReqResPtr LocalClient::EndBlockAsync(const t::RequestEndBlock& req) {
  return Async(t::ToRequestEndBlock(req),
               [&] { return t::ToResponseEndBlock(app_->EndBlock(req)); });
}

platform::Result<t::ResponseEcho> LocalClient::EchoSync(const std::string& msg) {
  return t::ResponseEcho{.Message = msg};
}

platform::Result<t::ResponseInfo> LocalClient::InfoSync(const t::RequestInfo& req) {
  platform::concurrency::ScopedLock lock(*mtx_);
  return app_->Info(req);
}

platform::Result<t::ResponseSetOption> LocalClient::SetOptionSync(const t::RequestSetOption& req) {
  platform::concurrency::ScopedLock lock(*mtx_);
  return app_->SetOption(req);
}

platform::Result<t::ResponseDeliverTx> LocalClient::DeliverTxSync(const t::RequestDeliverTx& req) {
  platform::concurrency::ScopedLock lock(*mtx_);
  return app_->DeliverTx(req);
}

platform::Result<t::ResponseCheckTx> LocalClient::CheckTxSync(const t::RequestCheckTx& req) {
  platform::concurrency::ScopedLock lock(*mtx_);
  return app_->CheckTx(req);
}

platform::Result<t::ResponseQuery> LocalClient::QuerySync(const t::RequestQuery& req) {
  platform::concurrency::AfterUnlock unlocked;
  platform::concurrency::ScopedLock lock(*mtx_);
  return app_->Query(req);
}

platform::Result<t::ResponseCommit> LocalClient::CommitSync() {
  platform::concurrency::ScopedLock lock(*mtx_);
  return app_->Commit();
}

platform::Result<t::ResponseInitChain> LocalClient::InitChainSync(const t::RequestInitChain& req) {
  platform::concurrency::ScopedLock lock(*mtx_);
  return app_->InitChain(req);
}

platform::Result<t::ResponseBeginBlock> LocalClient::BeginBlockSync(
    const t::RequestBeginBlock& req) {
  platform::concurrency::ScopedLock lock(*mtx_);
  return app_->BeginBlock(req);
}

platform::Result<t::ResponseEndBlock> LocalClient::EndBlockSync(const t::RequestEndBlock& req) {
  // The end of a block may hand the application's slow writes to after the lock.
  platform::concurrency::AfterUnlock unlocked;
  platform::concurrency::ScopedLock lock(*mtx_);
  return app_->EndBlock(req);
}

}  // namespace engine::abci::client
