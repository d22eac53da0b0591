#include "ipfs/bitswap/sessionmanager/sessionmanager.h"

namespace ipfs::bitswap::sessionmanager {

SessionManager::SessionManager(const cc::Context& ctx, SessionFactory sessionFactory,
                               PeerManagerFactory peerManagerFactory, notifications::PubSub& notif,
                               std::shared_ptr<cc::Process> px)
    : ctx_(ctx),
      sessionFactory_(std::move(sessionFactory)),
      peerManagerFactory_(std::move(peerManagerFactory)),
      notif_(notif),
      px_(std::move(px)) {}

uint64_t SessionManager::GetNextSessionID() {
  cc::ScopedLock l(sessIDLk_);
  return ++sessID_;
}

std::shared_ptr<session::Session> SessionManager::NewSession(const cc::Context& ctx,
                                                             std::chrono::steady_clock::duration provSearchDelay,
                                                             session::DelayFunc rebroadcastDelay) {
  const uint64_t id = GetNextSessionID();
  auto [sessionctx, cancel] = cc::WithCancel(ctx);
  auto pm = peerManagerFactory_(sessionctx, id);
  auto s = sessionFactory_(sessionctx, id, pm, notif_, provSearchDelay, std::move(rebroadcastDelay));
  sesTrk tracked{s, pm};
  {
    cc::ScopedLock l(sessLk_);
    sessions_.push_back(tracked);
  }
  cc::Context managerCtx = ctx_;
  cc::Context callerCtx = ctx;
  bool started = px_->Go([this, tracked, cancel, managerCtx, callerCtx](cc::Context) -> cc::Task<void> {
    cc::Select sel;
    sel.Done(managerCtx).Done(callerCtx);
    auto op = cc::AsyncRun(sel);
    co_await std::move(op);
    removeSession(tracked);
    cancel();
  });
  if (!started) {
    // The exchange is closing: the session goes at once.
    removeSession(tracked);
    cancel();
  }
  return s;
}

void SessionManager::removeSession(const sesTrk& tracked) {
  cc::ScopedLock l(sessLk_);
  for (size_t i = 0; i < sessions_.size(); ++i) {
    if (sessions_[i] == tracked) {
      sessions_[i] = std::move(sessions_.back());
      sessions_.pop_back();
      return;
    }
  }
}

cc::Task<void> SessionManager::ReceiveFrom(ID from, std::vector<Cid> ks, std::vector<Cid> stored) {
  std::vector<std::shared_ptr<session::Session>> live;
  {
    cc::ScopedLock l(sessLk_);
    live.reserve(sessions_.size());
    for (const auto& s : sessions_) live.push_back(s.session);
  }
  for (const auto& s : live) {
    auto op = s->ReceiveFrom(from, ks, stored);
    co_await std::move(op);
  }
}

cc::Task<void> SessionManager::TakeStored(std::vector<Cid> ks) {
  std::vector<std::shared_ptr<session::Session>> live;
  {
    cc::ScopedLock l(sessLk_);
    live.reserve(sessions_.size());
    for (const auto& s : sessions_) live.push_back(s.session);
  }
  for (const auto& s : live) {
    auto op = s->TakeStored(ks);
    co_await std::move(op);
  }
}

void SessionManager::PeerDisconnected(const ID& p) {
  cc::ScopedLock l(sessLk_);
  for (const auto& s : sessions_) s.session->PeerDisconnected(p);
}

void SessionManager::PeerWants(const ID& p, const std::vector<Cid>& ks) {
  cc::ScopedLock l(sessLk_);
  for (const auto& s : sessions_) s.session->PeerWants(p, ks);
}

void SessionManager::PeerSending(const ID& p) {
  cc::ScopedLock l(sessLk_);
  for (const auto& s : sessions_) s.session->PeerSending(p);
}

bool SessionManager::IsWanted(const Cid& c) {
  cc::ScopedLock l(sessLk_);
  for (const auto& s : sessions_) {
    if (s.session->IsWanted(c)) return true;
  }
  return false;
}

size_t SessionManager::Len() {
  cc::ScopedLock l(sessLk_);
  return sessions_.size();
}

}  // namespace ipfs::bitswap::sessionmanager
