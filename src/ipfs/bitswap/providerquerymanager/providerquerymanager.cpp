#include "ipfs/bitswap/providerquerymanager/providerquerymanager.h"

#include "ipfs/log/eventlog.h"

namespace ipfs::bitswap::providerquerymanager {

namespace {
const std::shared_ptr<ipfs::log::EventLogger>& Log() {
  static const auto* log = new auto(ipfs::log::Logger("bitswap"));
  return *log;
}
}  // namespace

struct findProviderRequest {
  Cid k;
  cc::Context ctx;
};

struct providerQueryMessage {
  enum Kind { kNew, kReceived, kFinished, kCancel } kind;
  Cid k;
  ID p;
  cc::Chan<ProviderQueryManager::inProgressRequest> reply;
  cc::Chan<ID> listener;

  std::string debugMessage() const {
    switch (kind) {
      case kNew: return "New Provider Query on cid: " + k.String();
      case kReceived: return "Received provider (" + p.String() + ") for cid (" + k.String() + ")";
      case kFinished: return "Finished Provider Query on cid: " + k.String();
      case kCancel: return "Cancel provider query on cid: " + k.String();
    }
    return {};
  }
};

std::shared_ptr<ProviderQueryManager> ProviderQueryManager::New(const cc::Context& ctx,
                                                                std::shared_ptr<network::BitSwapNetwork> network) {
  return std::shared_ptr<ProviderQueryManager>(new ProviderQueryManager(ctx, std::move(network)));
}

void ProviderQueryManager::Startup(const std::shared_ptr<cc::Process>& px) {
  px_ = px;
  auto self = shared_from_this();
  px->Go([self](cc::Context) { return self->run(); });
}

void ProviderQueryManager::SetFindProviderTimeout(std::chrono::steady_clock::duration d) {
  cc::ScopedLock l(timeoutMutex_);
  findProviderTimeout_ = d;
}

cc::Task<bool> ProviderQueryManager::post(std::shared_ptr<providerQueryMessage> m, cc::Context also) {
  bool sent = false;
  cc::Select sel;
  sel.Send(providerQueryMessages_, std::move(m), [&sent] { sent = true; }).Done(ctx_).Done(also);
  auto op = cc::AsyncRun(sel);
  co_await std::move(op);
  co_return sent;
}

cc::Task<cc::Chan<ID>> ProviderQueryManager::FindProvidersAsync(cc::Context sessionCtx, Cid k) {
  auto closed = [] {
    auto c = cc::Chan<ID>::Make();
    c.Close();
    return c;
  };
  auto reply = cc::Chan<inProgressRequest>::Make();
  auto m = std::make_shared<providerQueryMessage>();
  m->kind = providerQueryMessage::kNew;
  m->k = k;
  m->reply = reply;
  auto op = post(m, sessionCtx);
  if (!co_await std::move(op)) co_return closed();
  std::optional<inProgressRequest> req;
  {
    cc::Select sel;
    sel.Recv(reply, [&req](inProgressRequest r, bool ok) {
         if (ok) req = std::move(r);
       })
        .Done(ctx_);
    auto wait = cc::AsyncRun(sel);
    co_await std::move(wait);
  }
  if (!req) co_return closed();
  auto out = cc::Chan<ID>::Make();
  auto self = shared_from_this();
  inProgressRequest r = std::move(*req);
  if (!px_->Go([self, sessionCtx, k, r, out](cc::Context) { return self->receiveProviders(sessionCtx, k, r, out); })) {
    out.Close();
  }
  co_return out;
}

cc::Task<void> ProviderQueryManager::receiveProviders(cc::Context sessionCtx, Cid k, inProgressRequest req,
                                                      cc::Chan<ID> out) {
  std::deque<ID> receivedProviders(req.providersSoFar.begin(), req.providersSoFar.end());
  cc::Chan<ID> incoming = req.incoming;
  bool listenerOpen = true;
  while (!receivedProviders.empty() || listenerOpen) {
    int which = -1;
    {
      cc::Select sel;
      sel.Done(ctx_).Done(sessionCtx);
      sel.Recv(listenerOpen ? incoming : cc::Chan<ID>{}, [&](ID p, bool ok) {
        if (!ok) {
          listenerOpen = false;
          return;
        }
        receivedProviders.push_back(std::move(p));
      });
      if (!receivedProviders.empty()) {
        sel.Send(out, receivedProviders.front(), [&receivedProviders] { receivedProviders.pop_front(); });
      }
      auto op = cc::AsyncRun(sel);
      which = static_cast<int>(co_await std::move(op));
    }
    if (which == 0) break;
    if (which == 1) {
      if (listenerOpen) {
        auto op = cancelProviderRequest(k, incoming);
        co_await std::move(op);
      }
      break;
    }
  }
  out.Close();
}

cc::Task<void> ProviderQueryManager::cancelProviderRequest(Cid k, cc::Chan<ID> listener) {
  auto m = std::make_shared<providerQueryMessage>();
  m->kind = providerQueryMessage::kCancel;
  m->k = k;
  m->listener = listener;
  bool posted = false;
  for (;;) {
    int which = -1;
    bool closed = false;
    {
      cc::Select sel;
      sel.Send(posted ? cc::Chan<std::shared_ptr<providerQueryMessage>>{} : providerQueryMessages_, m,
               [&posted] { posted = true; });
      sel.Recv(listener, [&closed](ID, bool ok) { closed = !ok; });
      sel.Done(ctx_);
      auto op = cc::AsyncRun(sel);
      which = static_cast<int>(co_await std::move(op));
    }
    if (which == 2 || (which == 1 && closed)) co_return;
  }
}

cc::Task<void> ProviderQueryManager::run() {
  auto self = shared_from_this();
  px_->Go([self](cc::Context) { return self->providerRequestBufferWorker(); });
  for (int i = 0; i < maxInProcessRequests; ++i) {
    px_->Go([self](cc::Context) { return self->findProviderWorker(); });
  }
  for (;;) {
    std::shared_ptr<providerQueryMessage> m;
    {
      cc::Select sel;
      sel.Recv(providerQueryMessages_, [&m](std::shared_ptr<providerQueryMessage> v) { m = std::move(v); }).Done(ctx_);
      auto op = cc::AsyncRun(sel);
      co_await std::move(op);
    }
    if (!m) break;
    Log()->Debug(m->debugMessage());
    switch (m->kind) {
      case providerQueryMessage::kNew: {
        auto op = handleNew(m->k, m->reply);
        co_await std::move(op);
        break;
      }
      case providerQueryMessage::kReceived: {
        auto op = handleReceived(m->k, m->p);
        co_await std::move(op);
        break;
      }
      case providerQueryMessage::kFinished:
        handleFinished(m->k);
        break;
      case providerQueryMessage::kCancel:
        handleCancel(m->k, m->listener);
        break;
    }
  }
  cleanupInProcessRequests();
}

cc::Task<void> ProviderQueryManager::handleNew(Cid k, cc::Chan<inProgressRequest> reply) {
  auto it = inProgressRequestStatuses_.find(k);
  if (it == inProgressRequestStatuses_.end()) {
    inProgressRequestStatus st;
    std::tie(st.ctx, st.cancelFn) = cc::WithCancel(ctx_);
    auto req = std::make_shared<findProviderRequest>(findProviderRequest{k, st.ctx});
    it = inProgressRequestStatuses_.emplace(k, std::move(st)).first;
    bool sent = false;
    cc::Select sel;
    sel.Send(incomingFindProviderRequests_, req, [&sent] { sent = true; }).Done(ctx_);
    auto op = cc::AsyncRun(sel);
    co_await std::move(op);
    if (!sent) co_return;
    it = inProgressRequestStatuses_.find(k);
  }
  auto listener = cc::Chan<ID>::Make();
  it->second.listeners.push_back(listener);
  cc::Select sel;
  sel.Send(reply, inProgressRequest{it->second.providersSoFar, listener}).Done(ctx_);
  auto op = cc::AsyncRun(sel);
  co_await std::move(op);
}

cc::Task<void> ProviderQueryManager::handleReceived(Cid k, ID p) {
  auto it = inProgressRequestStatuses_.find(k);
  if (it == inProgressRequestStatuses_.end()) {
    Log()->Errorf("Received provider ({}) for cid ({}) not requested", p.String(), k.String());
    co_return;
  }
  it->second.providersSoFar.push_back(p);
  // A copy: the status may change while a send waits (the loop runs nothing else meanwhile,
  // but the list must not move under the iteration).
  const std::vector<cc::Chan<ID>> listeners = it->second.listeners;
  for (const auto& l : listeners) {
    bool ended = false;
    cc::Select sel;
    sel.Send(l, p).Done(ctx_, [&ended] { ended = true; });
    auto op = cc::AsyncRun(sel);
    co_await std::move(op);
    if (ended) co_return;
  }
}

void ProviderQueryManager::handleFinished(const Cid& k) {
  auto it = inProgressRequestStatuses_.find(k);
  if (it == inProgressRequestStatuses_.end()) return;
  for (auto& l : it->second.listeners) l.Close();
  it->second.cancelFn();
  inProgressRequestStatuses_.erase(it);
}

void ProviderQueryManager::handleCancel(const Cid& k, const cc::Chan<ID>& listener) {
  auto it = inProgressRequestStatuses_.find(k);
  if (it == inProgressRequestStatuses_.end()) return;
  auto& ls = it->second.listeners;
  auto pos = std::find(ls.begin(), ls.end(), listener);
  if (pos == ls.end()) return;
  pos->Close();
  ls.erase(pos);
  if (ls.empty()) {
    it->second.cancelFn();
    inProgressRequestStatuses_.erase(it);
  }
}

void ProviderQueryManager::cleanupInProcessRequests() {
  for (auto& [k, st] : inProgressRequestStatuses_) {
    for (auto& l : st.listeners) l.Close();
    st.cancelFn();
  }
  inProgressRequestStatuses_.clear();
}

cc::Task<void> ProviderQueryManager::providerRequestBufferWorker() {
  std::deque<std::shared_ptr<findProviderRequest>> queue;
  for (;;) {
    int which = -1;
    {
      cc::Select sel;
      sel.Recv(incomingFindProviderRequests_, [&queue](std::shared_ptr<findProviderRequest> r, bool ok) {
        if (ok) queue.push_back(std::move(r));
      });
      if (!queue.empty()) {
        sel.Send(providerRequestsProcessing_, queue.front(), [&queue] { queue.pop_front(); });
      } else {
        sel.Send(cc::Chan<std::shared_ptr<findProviderRequest>>{}, nullptr);
      }
      sel.Done(ctx_);
      auto op = cc::AsyncRun(sel);
      which = static_cast<int>(co_await std::move(op));
    }
    if (which == 2) co_return;
  }
}

cc::Task<void> ProviderQueryManager::findProviderWorker() {
  for (;;) {
    std::shared_ptr<findProviderRequest> req;
    {
      cc::Select sel;
      sel.Recv(providerRequestsProcessing_, [&req](std::shared_ptr<findProviderRequest> r) { req = std::move(r); })
          .Done(ctx_);
      auto op = cc::AsyncRun(sel);
      co_await std::move(op);
    }
    if (!req) co_return;
    Log()->Debugf("Beginning Find Provider Request for cid: {}", req->k.String());
    std::chrono::steady_clock::duration timeout;
    {
      cc::ScopedLock l(timeoutMutex_);
      timeout = findProviderTimeout_;
    }
    auto [qctx, cancel] = cc::WithTimeout(req->ctx, timeout);
    cc::Chan<ID> providers = network_->FindProvidersAsync(qctx, req->k, maxProviders);
    auto done = cc::Chan<cc::Empty>::Make(maxProviders);
    int started = 0;
    for (;;) {
      std::optional<ID> p;
      {
        cc::Select sel;
        sel.Recv(providers, [&p](ID v, bool ok) {
          if (ok) p = std::move(v);
        });
        auto op = cc::AsyncRun(sel);
        co_await std::move(op);
      }
      if (!p) break;
      // The network yields at most maxProviders; anything past that is not connected to.
      if (started >= maxProviders) continue;
      auto self = shared_from_this();
      Cid k = req->k;
      ID peer = *p;
      cc::Context c = qctx;
      if (px_->Go([self, c, k, peer, done](cc::Context) { return self->connectProvider(c, k, peer, done); })) {
        ++started;
      }
    }
    for (int i = 0; i < started; ++i) {
      auto op = cc::AsyncRecv(done);
      co_await std::move(op);
    }
    cancel();
    auto m = std::make_shared<providerQueryMessage>();
    m->kind = providerQueryMessage::kFinished;
    m->k = req->k;
    auto op = post(m, cc::Background());
    co_await std::move(op);
  }
}

cc::Task<void> ProviderQueryManager::connectProvider(cc::Context qctx, Cid k, ID p, cc::Chan<cc::Empty> done) {
  auto op = network_->ConnectTo(qctx, p);
  auto r = co_await std::move(op);
  if (!r) {
    Log()->Debugf("failed to connect to provider {}: {}", p.String(), r.error().Text());
  } else {
    auto m = std::make_shared<providerQueryMessage>();
    m->kind = providerQueryMessage::kReceived;
    m->k = k;
    m->p = p;
    auto op2 = post(m, cc::Background());
    co_await std::move(op2);
  }
  done.TrySend(cc::Empty{});
}

}  // namespace ipfs::bitswap::providerquerymanager
