// The dial limiter: the address dials of all peers run as jobs, at most `perPeerLimit` (8) at
// a time for one peer and at most `fdLimit` (160, or "LIBP2P_SWARM_FD_LIMIT") at a time over
// all peers for addresses whose connections hold a socket each (TCP). Addresses that share a
// socket (QUIC) or go through another peer never wait for a descriptor token.
//
// A waiting job is only a list entry: no coroutine waits for a token. A finishing job hands its
// tokens on (a grant starts the next job's coroutine), and cancelled jobs are skipped where they
// are met. Each started job runs `executeDial` as a coroutine of its own on the network pool,
// with a time-out of 5 s for addresses in private and reserved IPv4 ranges (by the first IP of
// the address, so a relayed address takes its service peer's) and 60 s otherwise, then offers
// its result on the job's results channel until the dialling loop takes it or the job's
// context ends (a connection nobody takes is closed).
//
// Any thread or coroutine may call. The destructor waits until every started job has ended
// (their contexts must end: call it outside the network pool, after the dials' contexts).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>

#include "multiaddr/multiaddr.h"
#include "p2p/core/peer/peer.h"
#include "p2p/core/transport/transport.h"
#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/chan.h"
#include "platform/concurrency/context.h"
#include "platform/concurrency/mutex.h"
#include "platform/concurrency/waitgroup.h"
#include "platform/error.h"

namespace p2p::swarm {

using platform::concurrency::Task;
using CapableConnPtr = std::shared_ptr<core::transport::CapableConn>;

inline constexpr int ConcurrentFdDials = 160;
inline constexpr int DefaultPerPeerRateLimit = 8;
inline constexpr std::chrono::seconds DialTimeoutLocal{5};

// Dials one address of one peer; ends with its context.
using AddrDialFunc = std::function<Task<platform::Result<CapableConnPtr>>(
    platform::concurrency::Context, core::peer::ID, multiaddr::Multiaddr)>;

struct dialResult {
  CapableConnPtr Conn;  // null on failure
  multiaddr::Multiaddr Addr;
  std::optional<platform::Error> Err;
};

struct dialJob {
  multiaddr::Multiaddr addr;
  core::peer::ID peer;
  platform::concurrency::Context ctx;
  platform::concurrency::Chan<dialResult> resp;

  bool cancelled() const { return ctx.Err().has_value(); }
  std::chrono::seconds dialTimeout() const;
};
using dialJobPtr = std::shared_ptr<dialJob>;

// The file-descriptor token count from the text of "LIBP2P_SWARM_FD_LIMIT" (null: unset): a
// base-10 32-bit integer replaces 160; anything else leaves 160. A value of 0 or less would let
// no TCP dial ever start, so it is taken as 160 (with a warning on standard error).
int FdLimitFromEnv(const char* value);

// True when `a` begins with an IP address in one of the private or reserved IPv4 ranges whose
// dials get DialTimeoutLocal.
bool IsLowTimeoutAddr(const multiaddr::Multiaddr& a);

class dialLimiter {
 public:
  // The limits of FdLimitFromEnv(getenv("LIBP2P_SWARM_FD_LIMIT")) and 8 per peer.
  explicit dialLimiter(AddrDialFunc dialFunc);
  dialLimiter(int fdLimit, int perPeerLimit, AddrDialFunc dialFunc);
  ~dialLimiter();
  dialLimiter(const dialLimiter&) = delete;
  dialLimiter& operator=(const dialLimiter&) = delete;

  // Takes the tokens the job needs and starts it, or queues it.
  void AddDialJob(dialJobPtr job) EXCLUDES(lk_);
  // Drops the jobs of `p` that wait for a peer token; they never run and report nothing.
  void clearAllPeerDials(const core::peer::ID& p) EXCLUDES(lk_);

  int fdLimit() const { return fdLimit_; }
  int perPeerLimit() const { return perPeerLimit_; }
  // Counters for tests.
  int fdConsuming() const EXCLUDES(lk_);
  int activeForPeer(const core::peer::ID& p) const EXCLUDES(lk_);
  size_t waitingOnFd() const EXCLUDES(lk_);

 private:
  void addCheckPeerLimit(dialJobPtr job) REQUIRES(lk_);
  void addCheckFdLimit(dialJobPtr job) REQUIRES(lk_);
  void freeFDToken() REQUIRES(lk_);
  void freePeerToken(const dialJobPtr& job) REQUIRES(lk_);
  void finishedDial(const dialJobPtr& job) EXCLUDES(lk_);
  void startDial(dialJobPtr job) REQUIRES(lk_);
  Task<void> executeDial(dialJobPtr job);

  const int fdLimit_;
  const int perPeerLimit_;
  AddrDialFunc dialFunc_;

  mutable platform::concurrency::Mutex lk_;
  int fdConsuming_ GUARDED_BY(lk_) = 0;
  std::deque<dialJobPtr> waitingOnFd_ GUARDED_BY(lk_);
  std::unordered_map<core::peer::ID, int, core::peer::IDHash> activePerPeer_ GUARDED_BY(lk_);
  std::unordered_map<core::peer::ID, std::deque<dialJobPtr>, core::peer::IDHash> waitingOnPeerLimit_
      GUARDED_BY(lk_);
  platform::concurrency::WaitGroup running_;
};

}  // namespace p2p::swarm
