// A session fetches one related group of blocks (one DAG being read, or the keys of one
// GetBlocks call). Wanted CIDs wait in a queue; at most 64 of them are live (sent as wants)
// while the session knows no peer and 128 once it knows any. The first wants are broadcast;
// once the session knows peers, each live want is given to one peer at a time, so no two
// peers are asked for the same block:
// - Peers that asked this node for blocks of the session are fetching it too (co-fetchers).
//   Every block has one owner among them and this node, the same on every node that sees the
//   same peers (the highest hash of block and peer): a want whose owner is a co-fetcher goes
//   to it, and the owner fetches it once from a holder and hands it on to every co-fetcher
//   that asked. In a crowd the holders then send each block about once, and the co-fetchers
//   serve each other. A session takes at most kMaxCofetchers; once it has that many, a peer
//   that asks takes the place of one that asks this node for nothing any more, or has asked
//   for no block of the session for kCofetcherQuiet (the one quiet longest), so a peer that
//   stopped fetching does not keep later fetchers out.
// - Other wants go to the peers that have sent blocks of the session and fetch nothing
//   themselves (holders), the one with the fewest live wants of the session first; then to
//   co-fetchers that have sent blocks; then, as guesses, to the other peers of the session.
// - Every want given to a peer has a deadline: a few of that peer's measured round trips
//   (its averaged want-to-block time; for a peer that has sent nothing, the shortest one the
//   session has measured). The protocol has no "don't have" answer, so the deadline is what
//   moves a want on: it is cancelled at that peer and given to the next peer it has not been
//   given to. A want given to a co-fetcher that cannot have its block yet, because the
//   holders are still serving wants sent before it, starts its deadline once a holder has
//   answered a want sent no earlier (and waits at most kMaxAnchorWait for that).
// - A peer that has asked this node for a block lacks it, until it cancels that want: it is
//   given the block's want only after every other peer (it would wait there for this node,
//   and this node for it), and a want already at it moves on at once. The protocol has no
//   "don't have" answer, but the peer's own want says as much; this is what keeps two fetchers
//   from waiting on each other while the holders, which have the block, are never asked. A
//   want at a holder that is only slow stays there once, for a doubled wait, before it goes to
//   such peers; a want that moves on because its peer asked for the block waits out a deadline
//   before it goes to another that asked, so it cannot travel around them without a pause.
// - A want at a peer that has sent blocks of the session (a holder, or a co-fetcher that has
//   served some) waits on evidence: its wait runs from the latest sign that the peer is
//   serving this node, the last wanted block it sent or the start of a large message of its
//   (kArrivingBytes, told once the length is read), not from the want's sending. A peer that
//   serves several fetchers sends each its blocks in turn, so a block already on its way, or
//   queued behind the ones arriving, is not asked of another holder too while the peer keeps
//   delivering. A message's start buys one more wait at most (its body may never come), and a
//   co-fetcher's grace is one more wait at most in any case: it may still be fetching the block.
//   A peer that has sent nothing of the session is a guess and is given no such grace.
// - A peer whose block arrives after its want was moved away from it was slow, not lacking:
//   its deadlines double (up to 8 times), and relax again after answers in time.
// When no wanted block arrives for a while every live want is broadcast again, the peers it
// had been given to get no new wants until they answer (a dead or empty holder would
// otherwise keep its share of every batch), and, once per quiet stretch,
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

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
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
// A want given to one peer waits kWaitRtts of that peer's round trips (never less than
// kMinWait) before it moves on; kDefaultRtt stands in until the session has measured one.
inline constexpr int kWaitRtts = 4;
inline constexpr std::chrono::milliseconds kMinWait{100};
inline constexpr std::chrono::milliseconds kDefaultRtt{250};
// A peer's own round trip counts once this many answers have measured it; before that its
// wait is at least the default's, as the first answers of a holder come before the wants of
// the other fetchers queue up there.
inline constexpr int kTurnsToTrust = 4;
// The longest a want given to a co-fetcher waits for the holders to catch up with it.
inline constexpr std::chrono::seconds kMaxAnchorWait{5};
// A peer's deadlines double for each want moved away from it too early, up to 2^kMaxPatience
// times; kInTimeToRelax answers in time halve them again.
inline constexpr int kMaxPatience = 3;
inline constexpr int kInTimeToRelax = 32;
// A message from a peer at least this large carries blocks: its start, before its body has
// arrived, shows that the peer is serving this node (see the file comment).
inline constexpr uint64_t kArrivingBytes = 64 * 1024;
// Live wants given at a time to a peer of the session that has sent no block of it yet.
inline constexpr size_t kProbeWants = 2;
// The most peers a session takes for co-fetchers (see the file comment).
inline constexpr size_t kMaxCofetchers = 128;
// A co-fetcher that has asked for no block of the session this long gives its place to a
// peer that asks, once the session has kMaxCofetchers.
inline constexpr std::chrono::seconds kCofetcherQuiet{10};
// With every place taken by peers still fetching, the places are looked over again no sooner
// than this (each look asks the serving side about every co-fetcher).
inline constexpr std::chrono::seconds kCofetcherRescan{1};

// Hands the stored blocks of `ks` to the requests waiting for them, as received blocks are;
// the keys the store does not hold.
using StoredOffer = std::function<cc::Task<std::vector<Cid>>(std::vector<Cid>)>;

// A delay source: the next wait each time it is asked.
using DelayFunc = std::function<std::chrono::steady_clock::duration()>;
inline DelayFunc FixedDelay(std::chrono::steady_clock::duration d) {
  return [d] { return d; };
}
// Whether a peer has asked this node for a block and not cancelled that want (it lacks the
// block). Called under the session's want lock: it must not call back into the session.
using PeerLacks = std::function<bool(const ID&, const Cid&)>;
// Whether a peer asks this node for nothing (its wants here are gone). Called under the
// session's want lock, as PeerLacks.
using PeerWantsNothing = std::function<bool(const ID&)>;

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

// The wants of one session: queued, live (with the time each was last sent, the peer it is
// given to and its deadline there) and received, and what the session knows of its peers.
// The calls that take `now` read no clock; the others read the steady clock.
class sessionWants {
 public:
  using Clock = std::chrono::steady_clock;
  // This node: one of the owners among co-fetchers (see Owner). Set before any other call.
  void SetSelf(ID self) { self_ = std::move(self); }
  // What this node's serving side knows of the peers' wants (see PeerLacks). Set before any
  // other call; none: no peer is known to lack a block.
  void SetPeerLacks(PeerLacks f) { lacks_ = std::move(f); }
  // The same for PeerWantsNothing; none: every co-fetcher may still want something.
  void SetPeerWantsNothing(PeerWantsNothing f) { wantsNothing_ = std::move(f); }
  // The least a want waits at one peer (kMinWait unless set); for tests that watch the other
  // rules with no want moving on.
  void SetMinWait(Clock::duration d) EXCLUDES(mu_) {
    cc::ScopedLock l(mu_);
    minWait_ = d;
  }
  // `fromStore`: the blocks were taken from the store for a want that joined another
  // session's, not received from a peer (see TakeStored). `from`: the peer that sent them,
  // whose round trip the wants given to it measure.
  std::pair<std::vector<Cid>, Clock::duration> BlocksReceived(const std::vector<Cid>& cids, bool fromStore = false,
                                                              const ID& from = ID(), Clock::time_point now = Clock::now())
      EXCLUDES(mu_);
  std::vector<Cid> GetNextWants(size_t limit, const std::vector<Cid>& newWants) EXCLUDES(mu_);
  // Of `ks`, those received already and not wanted since; the others stay in `ks`.
  std::vector<Cid> TakeReceivedBefore(std::vector<Cid>& ks) EXCLUDES(mu_);
  // Of `received`, those wanted again while live (GetNextWants); each is reported once.
  std::vector<Cid> TakeAskedAgain(const std::vector<Cid>& received) EXCLUDES(mu_);
  // Gives each live CID of `ks` to one peer (see the file comment for the order): `peers`, the
  // session peer manager's list, and the co-fetchers, less those held back (see HoldBack).
  // One request per peer given any, in the order the peers were first chosen, its keys in
  // the order of `ks`; the CIDs no peer could take come last as a request with no peers, to
  // be broadcast.
  std::vector<sessiondata::PartialRequest> AssignPeers(const std::vector<sessiondata::OptimizedPeer>& peers,
                                                       const std::vector<Cid>& ks,
                                                       Clock::time_point now = Clock::now()) EXCLUDES(mu_);
  // The wants whose deadline has passed by `now`, moved on: `cancels` per peer they leave,
  // `wants` per peer they go to (as AssignPeers). A want no other peer can take stays where
  // it is with a new deadline, and nothing goes on the wire for it.
  struct Moves {
    std::vector<sessiondata::PartialRequest> cancels;
    std::vector<sessiondata::PartialRequest> wants;
  };
  Moves TakeExpired(const std::vector<sessiondata::OptimizedPeer>& peers, Clock::time_point now) EXCLUDES(mu_);
  // The earliest deadline of a live want, if any has one.
  std::optional<Clock::time_point> NextDeadline() EXCLUDES(mu_);
  // `p` sent the blocks `ks` (wanted or not) of this session: it holds blocks of it, and it
  // may be given new wants again.
  void PeerAnswered(const ID& p, const std::vector<Cid>& ks = {}) EXCLUDES(mu_);
  // A message of `p`'s large enough to carry blocks has begun arriving at `now`: when `p` has
  // sent blocks of the session, the waits of its live wants run from now (see the file comment).
  void PeerSending(const ID& p, Clock::time_point now = Clock::now()) EXCLUDES(mu_);
  // `p` asked this node for the blocks `ks` at `now`: when any is of this session, `p` is
  // fetching it too (a co-fetcher), unless kMaxCofetchers are already and none of them has
  // stopped fetching (see the file comment). Whether it is one.
  bool NotePeerWants(const ID& p, const std::vector<Cid>& ks, Clock::time_point now = Clock::now()) EXCLUDES(mu_);
  // `p` asked this node for `ks`, so it lacks them: the live wants of `ks` given to `p` are
  // due to move on at `now` (TakeExpired). How many were.
  size_t PeerLacksBlocks(const ID& p, const std::vector<Cid>& ks, Clock::time_point now = Clock::now())
      EXCLUDES(mu_);
  // Of `self` and the co-fetchers given, the owner of `c`: the highest hash of the two.
  static ID Owner(const Cid& c, const ID& self, const std::vector<ID>& cofetchers);
  // `p` is gone (disconnected): it is given no new wants until it answers again, and is no
  // co-fetcher until it asks again. Its live wants are no longer given to anyone; they are
  // returned, to be sent elsewhere.
  std::vector<Cid> HoldBack(const ID& p) EXCLUDES(mu_);
  bool HeldBack(const ID& p) EXCLUDES(mu_);
  // Whether `p` has anything to do with this session's wants: it answered, fetches them too,
  // or holds live wants of it.
  bool Knows(const ID& p) EXCLUDES(mu_);
  // The live wants given to `p`.
  size_t LiveWantsOf(const ID& p) EXCLUDES(mu_);
  // How long a want given to `p` now waits there (without a holder to catch up with).
  Clock::duration WaitFor(const ID& p) EXCLUDES(mu_);
  // The live wants to send again now to every peer: those given to no peer, and those past
  // their deadline at the peer they were given to (that peer is held back, see HoldBack, and
  // the want given to no one). A want still inside its deadline stays where it is: its peer
  // is still serving the wants sent before it, and asking every peer for it brings a copy from
  // each that has it.
  std::vector<Cid> PrepareBroadcast(Clock::time_point now = Clock::now()) EXCLUDES(mu_);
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
  ID self_;
  PeerLacks lacks_;
  PeerWantsNothing wantsNothing_;
  Clock::duration minWait_ GUARDED_BY(mu_) = kMinWait;
  cidQueue toFetch_ GUARDED_BY(mu_);
  struct liveWant {
    Clock::time_point sent;
    ID peer;  // the peer it was given to; empty for a broadcast
    // Given to a co-fetcher: when the holders had answered every want of the session sent
    // before it (none yet: they are still busy with them).
    bool atCofetcher = false;
    std::optional<Clock::time_point> caughtUp;
    // Kept at its peer after its deadline, for want of another: its wait starts again here.
    std::optional<Clock::time_point> restarted;
    // Its peer asked this node for the block (it lacks it): due to move on from then.
    std::optional<Clock::time_point> lacked;
    std::vector<ID> tried;  // the peers it was moved away from
    // Times it has been around every peer: each doubles its waits (up to 2^kMaxPatience), so
    // a block no peer holds does not keep the wire busy.
    int rounds = 0;
  };
  struct peerInfo {
    bool holder = false;     // sent blocks of the session
    bool cofetcher = false;  // asked for blocks of the session
    std::optional<Clock::time_point> lastAsked;  // as a co-fetcher, for a block of the session
    // Its round trip: the shortest want-to-block time measured, and the time from a want's
    // turn (its sending, or the peer's answer before it) to its block, averaged 50/50.
    std::optional<Clock::duration> minLatency;
    std::optional<Clock::duration> turn;
    int turns = 0;
    std::optional<Clock::time_point> lastAnswer;
    // The start of its latest large message (PeerSending), taken only once it is a holder.
    std::optional<Clock::time_point> lastArriving;
    int patience = 0;
    int inTime = 0;
  };
  // The latest sign that holder `i` is serving this node; none for a peer that has sent nothing.
  static std::optional<Clock::time_point> servingSince(const peerInfo& i);
  // When `w` moves on from its peer; none while broadcast.
  std::optional<Clock::time_point> deadlineOf(const liveWant& w) const REQUIRES(mu_);
  // Marks the wants at co-fetchers whose holders have caught up with them by `now`.
  void catchUp(Clock::time_point now) REQUIRES(mu_);
  void dropLive(std::unordered_map<Cid, liveWant>::iterator it) REQUIRES(mu_);
  std::vector<ID> candidates(const std::vector<sessiondata::OptimizedPeer>& peers) const REQUIRES(mu_);
  // What lacks_ answered about one want's peers during one pass over the wants: each peer is
  // asked at most once per want and pass, so a pass costs at most one look-up in the serving
  // side's ledgers per want and candidate.
  struct lackMemo {
    std::vector<std::pair<ID, bool>> known;
  };
  bool lacking(const ID& p, const Cid& c, lackMemo& memo) const REQUIRES(mu_);
  // The peer `c` goes to next, leaving out its current peer and those it left; empty for none.
  // `lackingToo`: a peer that asked this node for the block may be chosen, after all others;
  // without it such a peer is left out, and with no one else the want is broadcast.
  ID choose(const Cid& c, const liveWant& w, const std::vector<ID>& cands, bool lackingToo, lackMemo& memo) const
      REQUIRES(mu_);
  void give(liveWant& w, const ID& p, Clock::time_point now) REQUIRES(mu_);
  Clock::duration waitFor(const ID& p) const REQUIRES(mu_);
  bool isSource(const ID& p) const REQUIRES(mu_);
  std::unordered_map<Cid, liveWant> liveWants_ GUARDED_BY(mu_);
  // Live wants per peer given any.
  std::unordered_map<ID, size_t, p2p::core::peer::IDHash> load_ GUARDED_BY(mu_);
  std::unordered_map<ID, peerInfo, p2p::core::peer::IDHash> peers_ GUARDED_BY(mu_);
  // Peers marked as co-fetchers, at most kMaxCofetchers: every one is a candidate for every
  // want, so past the bound a peer that asks is not marked (it stays a guess, if listed).
  size_t cofetchers_ GUARDED_BY(mu_) = 0;
  // With every place taken: frees the place of the co-fetcher that stopped fetching and has
  // been quiet longest, if one has. Whether one was freed.
  bool freeCofetcherPlace(Clock::time_point now) REQUIRES(mu_);
  // No place is looked for before this, after a look found none.
  std::optional<Clock::time_point> nextPlaceLook_ GUARDED_BY(mu_);
  // The shortest round trip measured from any peer.
  std::optional<Clock::duration> minLatency_ GUARDED_BY(mu_);
  // The peers each CID was moved away from, kept after its block came (a late copy from one
  // of them shows that it was slow); bounded by kMaxMovedRecords.
  std::unordered_map<Cid, std::vector<ID>> movedFrom_ GUARDED_BY(mu_);
  static constexpr size_t kMaxMovedRecords = 1 << 16;
  // Peers given no new wants until they answer again: they left wants unanswered for a whole
  // idle wait, or disconnected. Without this a dead or empty holder would keep being handed
  // its share of every new batch, each want moving on only at the next idle tick.
  // At most kMaxHeldBack: past it an arbitrary one is given wants again, which costs at worst
  // a want that waits out its deadline there.
  std::unordered_set<ID, p2p::core::peer::IDHash> heldBack_ GUARDED_BY(mu_);
  static constexpr size_t kMaxHeldBack = 1024;
  void holdBack(const ID& p) REQUIRES(mu_);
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
                                      std::shared_ptr<sessiondata::PeerManager> pm, notifications::PubSub& notif,
                                      std::chrono::steady_clock::duration initialSearchDelay,
                                      DelayFunc periodicSearchDelay, const std::shared_ptr<cc::Process>& px,
                                      DelayObserver onIdleArmed = nullptr, StoredOffer storedOffer = nullptr,
                                      p2p::core::peer::ID self = {}, PeerLacks peerLacks = nullptr,
                                      PeerWantsNothing peerWantsNothing = nullptr);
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
  // `p` asked this node for `ks`: when any is of this session, `p` is a co-fetcher of it.
  // Does not wait.
  // The live wants of `ks` given to `p` move on at once: it lacks those blocks.
  void PeerWants(const p2p::core::peer::ID& p, const std::vector<Cid>& ks);
  // A message of `p`'s that carries blocks has begun arriving (see sessionWants::PeerSending).
  // Does not wait.
  void PeerSending(const p2p::core::peer::ID& p) { sw_.PeerSending(p); }

  // Blocks received from peers: those the session still wanted, and copies of blocks it had.
  struct Received {
    uint64_t unique = 0;
    uint64_t duplicate = 0;
  };
  Received BlockCounts() const { return {uniqueBlocks_.load(), duplicateBlocks_.load()}; }
  // Whether `p` has anything to do with this session's wants (see sessionWants::Knows).
  bool Knows(const p2p::core::peer::ID& p) { return sw_.Knows(p); }
  // See sessionWants::SetMinWait. Before the wants it applies to are sent.
  void SetMinWait(std::chrono::steady_clock::duration d) { sw_.SetMinWait(d); }

  uint64_t ID() const { return id_; }
  const cc::Context& Context() const { return ctx_; }

 private:
  enum opType { opReceive = 0, opWant = 1, opCancel = 2, opStored = 3, opDisconnect = 4, opDeadlines = 5 };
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
          std::shared_ptr<sessiondata::PeerManager> pm, notifications::PubSub& notif, std::chrono::steady_clock::duration initialSearchDelay,
          DelayFunc periodicSearchDelay);

  cc::Task<void> run();
  cc::Task<void> handleOp(op o);
  cc::Task<void> handleReceive(p2p::core::peer::ID from, std::vector<Cid> ks, std::vector<Cid> stored);
  cc::Task<void> takeReceived(std::vector<Cid> wanted, std::chrono::steady_clock::duration totalLatency);
  cc::Task<void> wantBlocks(std::vector<Cid> newks);
  // Sends the live wants `ks`: each to one peer of the session, or to every peer.
  cc::Task<void> sendWants(std::vector<Cid> ks);
  cc::Task<void> handleDisconnect(p2p::core::peer::ID p);
  // Moves on the wants whose deadline has passed.
  cc::Task<void> handleDeadlines();
  // Arms the deadline timer for the earliest deadline, or stops it.
  void armDeadline();
  cc::Task<void> handleIdleTick();
  cc::Task<void> handlePeriodicSearch();
  cc::Task<void> handleShutdown();
  std::chrono::steady_clock::duration idleDelay() const;
  void resetIdleTick();

  const cc::Context ctx_;
  std::shared_ptr<sessiondata::WantManager> wm_;
  std::shared_ptr<sessiondata::PeerManager> pm_;
  sessionWants sw_;
  std::atomic<uint64_t> uniqueBlocks_{0};
  std::atomic<uint64_t> duplicateBlocks_{0};
  cc::Chan<std::shared_ptr<op>> incoming_;
  std::shared_ptr<opInbox> getterOps_;
  cc::Chan<cc::Chan<std::chrono::nanoseconds>> latencyReqs_;
  cc::Chan<std::chrono::steady_clock::duration> tickDelayReqs_;
  // The loop's alone.
  cc::Timer idleTick_;
  cc::Timer periodicSearchTimer_;
  cc::Timer deadlineTimer_;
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
