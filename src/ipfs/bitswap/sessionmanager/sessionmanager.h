// The session manager makes the exchange's sessions, each with its own peer manager, numbers
// them 1, 2, 3, ... for its whole life, tracks the live ones, routes
// every received batch of blocks (with those of it that were stored) to all of them and
// answers whether any of them wants a CID. A session is dropped (and its context cancelled)
// when its caller's context or the manager's ends; a watcher task per session does that.
//
// Any thread may call. ReceiveFrom is a coroutine: it waits while a session's queue is full,
// without holding the manager's lock.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "ipfs/bitswap/notifications/notifications.h"
#include "ipfs/bitswap/session/session.h"
#include "platform/concurrency/mutex.h"
#include "platform/concurrency/process_tree.h"

namespace ipfs::bitswap::sessionmanager {

namespace cc = platform::concurrency;
using p2p::core::peer::ID;
using platform::cid::Cid;

using SessionFactory = std::function<std::shared_ptr<session::Session>(
    const cc::Context& ctx, uint64_t id, std::shared_ptr<sessiondata::PeerManager> pm, notifications::PubSub& notif,
    std::chrono::steady_clock::duration provSearchDelay, session::DelayFunc rebroadcastDelay)>;
using PeerManagerFactory =
    std::function<std::shared_ptr<sessiondata::PeerManager>(const cc::Context& ctx, uint64_t id)>;

class SessionManager {
 public:
  SessionManager(const cc::Context& ctx, SessionFactory sessionFactory, PeerManagerFactory peerManagerFactory,
                 notifications::PubSub& notif, std::shared_ptr<cc::Process> px);

  std::shared_ptr<session::Session> NewSession(const cc::Context& ctx,
                                               std::chrono::steady_clock::duration provSearchDelay,
                                               session::DelayFunc rebroadcastDelay);
  uint64_t GetNextSessionID();
  // `ks`: every CID of a received batch; `stored`: those of them that were stored.
  cc::Task<void> ReceiveFrom(ID from, std::vector<Cid> ks, std::vector<Cid> stored);
  // Stored blocks offered again to every session (see Session::TakeStored).
  cc::Task<void> TakeStored(std::vector<Cid> ks);
  // `p` has no connection left: every session drops it from its candidates (see
  // Session::PeerDisconnected). Does not wait.
  void PeerDisconnected(const ID& p);
  // `p` asked this node for `ks`: every session that fetches any of them learns that `p`
  // fetches it too (see Session::PeerWants). Does not wait.
  void PeerWants(const ID& p, const std::vector<Cid>& ks);
  // A message of `p`'s that carries blocks has begun arriving (see Session::PeerSending).
  // Does not wait.
  void PeerSending(const ID& p);
  bool IsWanted(const Cid& c);
  size_t Len();

 private:
  struct sesTrk {
    std::shared_ptr<session::Session> session;
    std::shared_ptr<sessiondata::PeerManager> pm;
    friend bool operator==(const sesTrk&, const sesTrk&) = default;
  };
  void removeSession(const sesTrk& tracked);

  const cc::Context ctx_;
  SessionFactory sessionFactory_;
  PeerManagerFactory peerManagerFactory_;
  notifications::PubSub& notif_;
  std::shared_ptr<cc::Process> px_;
  cc::Mutex sessLk_;
  std::vector<sesTrk> sessions_ GUARDED_BY(sessLk_);
  cc::Mutex sessIDLk_;
  uint64_t sessID_ GUARDED_BY(sessIDLk_) = 0;
};

}  // namespace ipfs::bitswap::sessionmanager
