// A session fetches one related group of blocks (one DAG being read, or the keys of one
// GetBlocks call). Wanted CIDs wait in a queue; at most 64 of them are live (sent as wants)
// while the session knows no peer and 128 once it knows any. The first wants are broadcast;
// once the session knows peers, each new live want goes to one of them: the one holding the
// fewest of the session's live wants (the better ranked on a tie), so no two peers are asked
// for the same block and a faster peer, answering sooner, is given more. When no wanted block
// arrives for a while every live want is broadcast again, the peers it had been given to get
// no new wants until they answer (a dead or empty holder would otherwise keep its share of
// every batch), and, once per quiet stretch,
// providers are searched for: the wait is the initial search delay (1 s) until a latency has
// been measured, then the base tick delay (500 ms) plus three average latencies, multiplied by
// one plus the number of quiet ticks in a row. A periodic search (every 60 s) asks for
// providers of a random live want, and stops for good once no want is live.
//
// A block is asked for once per session, however many of the session's requests name it: a
// CID wanted again while its want is live is not queued a second time, and a CID wanted again
// after its block came is not asked for again. A request can begin waiting just after the
// block it waits for was handed out, so in both cases the block is handed out again from the
// store through the session's stored-block offer once it is there; only without an offer, or
// when the store no longer holds it, is it asked for again.
//
// A peer whose last connection ends leaves the candidates at once (until it answers again) and
// its live wants go to another peer, or to every peer.
//
// The event loop is one task of the owner process that owns the timers and counters; the want
// bookkeeping is shared with the receive path under its own lock. Everything ends with the
// session context. Any thread may call.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "ipfs/bitswap/notifications/notifications.h"
#include "ipfs/bitswap/sessiondata/sessiondata.h"
#include "platform/concurrency/mutex.h"
#include "platform/concurrency/process_tree.h"
#include "platform/concurrency/timer.h"
#include "platform/error.h"
#include "platform/ipld/block.h"

namespace ipfs::bitswap::session {

namespace cc = platform::concurrency;
using p2p::core::peer::ID;
using platform::Result;
using platform::cid::Cid;
using platform::ipld::Block;

inline constexpr size_t broadcastLiveWantsLimit = 64;
inline constexpr size_t targetedLiveWantsLimit = 128;
inline constexpr std::chrono::milliseconds kBaseTickDelay{500};
inline constexpr size_t kIncomingBuffer = 16;

// Hands the stored blocks of `ks` to the requests waiting for them, as received blocks are;
// the keys the store does not hold.
using StoredOffer = std::function<cc::Task<std::vector<Cid>>(std::vector<Cid>)>;

// A delay source: the next wait each time it is asked.
using DelayFunc = std::function<std::chrono::steady_clock::duration()>;
inline DelayFunc FixedDelay(std::chrono::steady_clock::duration d) {
  return [d] { return d; };
}
// Told, on the session's loop, every idle wait the loop arms after the first (the one armed
// at construction); for tests that check the waiting rule without reading clocks.
using DelayObserver = std::function<void(std::chrono::steady_clock::duration)>;

// A queue of CIDs in arrival order; membership is the set's, popping skips removed ones.
class cidQueue {
 public:
  Cid Pop();
  void Push(const Cid& c);
  void Remove(const Cid& c) { eset_.erase(c); }
  bool Has(const Cid& c) const { return eset_.count(c) > 0; }
  size_t Len() const { return eset_.size(); }

 private:
  std::deque<Cid> elems_;
  std::unordered_set<Cid> eset_;
};

// The wants of one session: queued, live (with the time each was last sent) and received.
class sessionWants {
 public:
  using Clock = std::chrono::steady_clock;
  // `fromStore`: the blocks were taken from the store for a want that joined another
  // session's, not received from a peer (see TakeStored).
  std::pair<std::vector<Cid>, Clock::duration> BlocksReceived(const std::vector<Cid>& cids, bool fromStore = false)
      EXCLUDES(mu_);
  std::vector<Cid> GetNextWants(size_t limit, const std::vector<Cid>& newWants) EXCLUDES(mu_);
  // Of `ks`, those received already and not wanted since; the others stay in `ks`.
  std::vector<Cid> TakeReceivedBefore(std::vector<Cid>& ks) EXCLUDES(mu_);
  // Of `received`, those wanted again while live (GetNextWants); each is reported once.
  std::vector<Cid> TakeAskedAgain(const std::vector<Cid>& received) EXCLUDES(mu_);
  // Gives each live CID of `ks` to one of `peers` that is not held back (see HoldBack): the
  // one holding the fewest live wants of this session, the earlier in `peers` on a tie. One request per peer given
  // any, in the order of `peers`, its keys in the order of `ks`; the CIDs no peer could take
  // come last as a request with no peers, to be broadcast.
  std::vector<sessiondata::PartialRequest> AssignPeers(const std::vector<sessiondata::OptimizedPeer>& peers,
                                                       const std::vector<Cid>& ks) EXCLUDES(mu_);
  // `p` answered with blocks: it may be given new wants again.
  void PeerAnswered(const ID& p) EXCLUDES(mu_);
  // `p` is gone (disconnected): it is given no new wants until it answers again. Its live
  // wants are no longer given to anyone; they are returned, to be sent elsewhere.
  std::vector<Cid> HoldBack(const ID& p) EXCLUDES(mu_);
  bool HeldBack(const ID& p) EXCLUDES(mu_);
  // The live wants given to `p`.
  size_t LiveWantsOf(const ID& p) EXCLUDES(mu_);
  // Every live want, each sent again now and to every peer: the peers they were given to have
  // sent nothing for a whole idle wait, so they are held back (HoldBack) and the wants given to
  // no one.
  std::vector<Cid> PrepareBroadcast() EXCLUDES(mu_);
  void CancelPending(const std::vector<Cid>& keys) EXCLUDES(mu_);
  void ForEachUniqDup(const std::vector<Cid>& ks, const std::function<void()>& onUniq,
                      const std::function<void()>& onDup) EXCLUDES(mu_);
  std::vector<Cid> LiveWants() EXCLUDES(mu_);
  Cid RandomLiveWant() EXCLUDES(mu_);
  bool HasLiveWants() EXCLUDES(mu_);
  bool IsWanted(const Cid& c) EXCLUDES(mu_);
  std::vector<Cid> FilterInteresting(const std::vector<Cid>& ks) EXCLUDES(mu_);

 private:
  bool isWanted(const Cid& c) const REQUIRES(mu_) { return liveWants_.count(c) || toFetch_.Has(c); }
  cc::Mutex mu_;
  cidQueue toFetch_ GUARDED_BY(mu_);
  struct liveWant {
    Clock::time_point sent;
    ID peer;  // the peer it was given to; empty for a broadcast
  };
  void dropLive(std::unordered_map<Cid, liveWant>::iterator it) REQUIRES(mu_);
  std::unordered_map<Cid, liveWant> liveWants_ GUARDED_BY(mu_);
  // Live wants per peer given any.
  std::unordered_map<ID, size_t, p2p::core::peer::IDHash> load_ GUARDED_BY(mu_);
  // Peers given no new wants until they answer again: they left wants unanswered for a whole
  // idle wait, or disconnected. Without this a dead or empty holder would keep being handed
  // its share of every new batch, each want moving on only at the next idle tick.
  std::unordered_set<ID, p2p::core::peer::IDHash> heldBack_ GUARDED_BY(mu_);
  void unassign(liveWant& w) REQUIRES(mu_);
  std::unordered_set<Cid> pastWants_ GUARDED_BY(mu_);
  // Taken from the store while the peer's copy may still be on its way to this session: that
  // copy, when it comes, counts as the session's unique block, as it would have without the
  // store, and only later copies are duplicates.
  std::unordered_set<Cid> takenFromStore_ GUARDED_BY(mu_);
  // Live CIDs wanted again by another request of the session.
  std::unordered_set<Cid> askedAgain_ GUARDED_BY(mu_);
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  static std::shared_ptr<Session> New(const cc::Context& ctx, uint64_t id, std::shared_ptr<sessiondata::WantManager> wm,
                                      std::shared_ptr<sessiondata::PeerManager> pm,
                                      std::shared_ptr<sessiondata::RequestSplitter> srs,
                                      notifications::PubSub& notif, std::chrono::steady_clock::duration initialSearchDelay,
                                      DelayFunc periodicSearchDelay, const std::shared_ptr<cc::Process>& px,
                                      DelayObserver onIdleArmed = nullptr, StoredOffer storedOffer = nullptr);
  ~Session();

  // Hands the loop the interesting CIDs of a received batch (waits while its queue is full).
  // `stored`: those of `ks` that were stored and published; only these satisfy a want, the
  // others are accounted for only. The two-argument form takes the whole batch as stored.
  cc::Task<void> ReceiveFrom(ID from, std::vector<Cid> ks, std::vector<Cid> stored);
  cc::Task<void> ReceiveFrom(ID from, std::vector<Cid> ks);
  // Blocks the store holds whose want joined another session's want after the receive path
  // had offered them (the want manager finds them when that session cancels): those still
  // wanted here are taken as received. Waits while the loop's queue is full.
  cc::Task<void> TakeStored(std::vector<Cid> ks);
  bool IsWanted(const Cid& c) { return sw_.IsWanted(c); }
  cc::Task<Result<Block>> GetBlock(cc::Context ctx, Cid k);
  cc::Task<Result<cc::Chan<Block>>> GetBlocks(cc::Context ctx, std::vector<Cid> ks);
  // Wants `ks` without a request waiting for them: their blocks are stored as they come, as
  // every wanted block is. Does not wait.
  void Want(std::vector<Cid> ks);
  // latTotal / fetchcnt; -1 ms once the session has ended, 0 before any block came.
  cc::Task<std::chrono::nanoseconds> GetAverageLatency();
  cc::Task<void> SetBaseTickDelay(std::chrono::steady_clock::duration d);

  // `p` has no connection left: it is no longer a candidate for this session's wants, and
  // those given to it go at once to another peer (or to every peer). Does not wait.
  void PeerDisconnected(p2p::core::peer::ID p);

  uint64_t ID() const { return id_; }
  const cc::Context& Context() const { return ctx_; }

 private:
  enum opType { opReceive = 0, opWant = 1, opCancel = 2, opStored = 3, opDisconnect = 4 };
  struct op {
    opType type = opReceive;
    p2p::core::peer::ID from;
    std::vector<Cid> keys;
    std::vector<Cid> stored;  // opReceive: the keys that were stored
  };
  // Want and cancel operations of the getters, which must not wait: kept in order here.
  struct opInbox {
    cc::Mutex mu;
    std::deque<op> q GUARDED_BY(mu);
    cc::Chan<cc::Empty> signal = cc::Chan<cc::Empty>::Make(1);
    void Push(op o) {
      {
        cc::ScopedLock l(mu);
        q.push_back(std::move(o));
      }
      signal.TrySend(cc::Empty{});
    }
  };

  Session(const cc::Context& ctx, uint64_t id, std::shared_ptr<sessiondata::WantManager> wm,
          std::shared_ptr<sessiondata::PeerManager> pm, std::shared_ptr<sessiondata::RequestSplitter> srs,
          notifications::PubSub& notif, std::chrono::steady_clock::duration initialSearchDelay,
          DelayFunc periodicSearchDelay);

  cc::Task<void> run();
  cc::Task<void> handleOp(op o);
  cc::Task<void> handleReceive(p2p::core::peer::ID from, std::vector<Cid> ks, std::vector<Cid> stored);
  cc::Task<void> takeReceived(std::vector<Cid> wanted, std::chrono::steady_clock::duration totalLatency);
  cc::Task<void> wantBlocks(std::vector<Cid> newks);
  // Sends the live wants `ks`: each to one peer of the session, or to every peer.
  cc::Task<void> sendWants(std::vector<Cid> ks);
  cc::Task<void> handleDisconnect(p2p::core::peer::ID p);
  cc::Task<void> handleIdleTick();
  cc::Task<void> handlePeriodicSearch();
  cc::Task<void> handleShutdown();
  std::chrono::steady_clock::duration idleDelay() const;
  void resetIdleTick();

  const cc::Context ctx_;
  std::shared_ptr<sessiondata::WantManager> wm_;
  std::shared_ptr<sessiondata::PeerManager> pm_;
  std::shared_ptr<sessiondata::RequestSplitter> srs_;
  sessionWants sw_;
  cc::Chan<std::shared_ptr<op>> incoming_;
  std::shared_ptr<opInbox> getterOps_;
  cc::Chan<cc::Chan<std::chrono::nanoseconds>> latencyReqs_;
  cc::Chan<std::chrono::steady_clock::duration> tickDelayReqs_;
  // The loop's alone.
  cc::Timer idleTick_;
  cc::Timer periodicSearchTimer_;
  std::chrono::steady_clock::duration baseTickDelay_ = kBaseTickDelay;
  std::chrono::steady_clock::duration latTotal_{0};
  int64_t fetchcnt_ = 0;
  int consecutiveTicks_ = 0;
  const std::chrono::steady_clock::duration initialSearchDelay_;
  DelayFunc periodicSearchDelay_;
  DelayObserver onIdleArmed_;  // set before the loop starts; read by the loop alone
  StoredOffer storedOffer_;    // the same
  // Hands out `ks` again from the store; what it does not hold is wanted again.
  cc::Task<void> offerAgain(std::vector<Cid> ks);
  bool periodicSearching_ = true;
  notifications::PubSub& notif_;
  std::string uuid_;
  const uint64_t id_;
};

}  // namespace ipfs::bitswap::session
