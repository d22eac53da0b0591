// The decision engine: the serving half of the block exchange. It keeps a ledger per partner
// peer, turns the wants of received messages into task blocks of the peer task queue (the
// wanted blocks of one message, grouped in message order up to 524,288 bytes of block data;
// a larger block goes alone), and offers envelopes of blocks to the exchange through a
// rendezvous outbox: a task worker builds an envelope only when a consumer takes its slot.
// The blocks of task blocks are read ahead in the background (at most kReadAheadBytes held,
// readahead.h), their reads started before the task blocks are queued, so a worker usually
// finds its envelope's blocks read; a cancelled want's block is dropped from there at once,
// and so are the blocks of the wants of a peer that leaves.
// Peers with queued work carry the tag "bs-engine-queued-<uuid>" (weight 10) in the connection
// manager, useful peers "bs-engine-useful-<uuid>" weighted by their score.
//
// A peer's ledger files at most kMaxWantsPerPeer wants for blocks this node holds and as many
// for blocks it lacks (ledger.h), so wants it cannot serve never crowd out those it can; all
// ledgers together keep at most kMaxWantsAllPeers of the latter (or kWantShareFloor for each
// peer holding any, when that is more), past which the peers holding the most file no more and
// lose their oldest (a small list is always filed and kept). Only connections keep a ledger: one
// that a message made for a peer not connected goes once the message is handled.
//
// Supplier record: for a received message that names a wallet address, each block whose CID
// the `wanted` predicate accepts when the message arrives is recorded as supplied by that
// address (SupplierRecord). Unasked blocks leave no entry, so a peer cannot claim rewards
// for blocks nobody asked for. A null predicate wants nothing.
//
// How the exchange drives it: NewEngine, then StartWorkers; MessageReceived for every received
// message (before it filters unwanted blocks), AddBlocks for newly stored blocks,
// PeerConnected/PeerDisconnected for connection events; it receives slots from Outbox (an
// `Chan<Chan<Envelope>>`; a slot holds one envelope, or closes empty when its worker ended),
// sends the envelope, calls MessageSent and then the envelope's Sent. The outbox closes when
// the last task worker has ended.
//
// Locks: the engine's `lock` before a ledger's `lk` before the task queue's lock; the queue's
// hooks (and thus the tagger) run under those. The score worker calls the tagger outside every
// lock. Any thread may call the public methods; MessageReceived is a coroutine. The engine
// must outlive every envelope it handed out (their Sent calls back into it). Destroy it from
// a thread outside the network pool: that ends and waits for its own tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ipfs/bitswap/decision/account_contribute.h"
#include "ipfs/bitswap/decision/blockstoremanager.h"
#include "ipfs/bitswap/decision/ledger.h"
#include "ipfs/bitswap/decision/readahead.h"
#include "ipfs/bitswap/message/message.h"
#include "ipfs/peertaskqueue/peertaskqueue.h"
#include "p2p/core/connmgr/connmgr.h"
#include "platform/concurrency/timer.h"

namespace ipfs::bitswap::decision {

using p2p::core::peer::ID;

struct Envelope {
  ID Peer;
  message::MessagePtr Message;
  // Call once after trying to send: reports the task block done and wakes the workers.
  std::function<void()> Sent;
};

// The engine's view of the connection manager.
class PeerTagger {
 public:
  virtual ~PeerTagger() = default;
  virtual void TagPeer(const ID& p, std::string_view tag, int weight) = 0;
  virtual void UntagPeer(const ID& p, std::string_view tag) = 0;
};

// The node's connection manager as a PeerTagger (it must outlive the tagger).
class ConnManagerTagger final : public PeerTagger {
 public:
  explicit ConnManagerTagger(p2p::core::connmgr::ConnManager& cm) : cm_(cm) {}
  void TagPeer(const ID& p, std::string_view tag, int weight) override { cm_.TagPeer(p, tag, weight); }
  void UntagPeer(const ID& p, std::string_view tag) override { cm_.UntagPeer(p, tag); }

 private:
  p2p::core::connmgr::ConnManager& cm_;
};

// The largest sum of block sizes in one task block (exactly this much fits).
inline constexpr int64_t kMaxTaskBlockBytes = 524288;
// The most block bytes read ahead for queued task blocks (readahead.h): sixteen task blocks
// beyond the eight the workers are sending.
inline constexpr int64_t kReadAheadBytes = 16 * kMaxTaskBlockBytes;

struct EngineOptions {
  int TaskWorkers = 8;
  int BlockstoreWorkers = 128;
  std::chrono::steady_clock::duration ThawTick = std::chrono::milliseconds(100);
  // The score tick (`shortTerm`); the long-term scores move every tenth tick.
  std::chrono::steady_clock::duration ShortTerm = std::chrono::seconds(10);
  // Where suppliers are recorded; null: the process-wide AccountContribute().
  SupplierRecord* Record = nullptr;
};

class Engine {
 public:
  using WantedFunc = std::function<bool(const Cid&)>;

  // Builds the engine over `bs` and starts its score worker, which runs until `ctx` ends or
  // the engine goes.
  static std::unique_ptr<Engine> NewEngine(const cc::Context& ctx,
                                           std::shared_ptr<platform::blockstore::Blockstore> bs,
                                           std::shared_ptr<PeerTagger> tagger, WantedFunc wanted,
                                           EngineOptions opts = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts the blockstore pool and the task workers under `px`; they end when `ctx` ends or
  // `px` closes. Call once.
  void StartWorkers(const cc::Context& ctx, const std::shared_ptr<cc::Process>& px);
  const cc::Chan<cc::Chan<Envelope>>& Outbox() const { return outbox_; }

  // Book-keeping of one received message. Await the task at once.
  cc::Task<void> MessageReceived(const cc::Context& ctx, const ID& p, message::MessagePtr m);
  // Queues the newly stored blocks for every peer that wants them.
  void AddBlocks(const std::vector<Cid>& cids);
  // Counts the message's blocks as sent to `p` and drops them from its want list; nothing for
  // a peer without a ledger.
  void MessageSent(const ID& p, const message::BitSwapMessage& m);
  void PeerConnected(const ID& p);
  void PeerDisconnected(const ID& p);
  // Read-only: a peer without a ledger is answered as an empty one, and none is made.
  std::vector<wantlist::Entry> WantlistForPeer(const ID& p);
  // Whether `p`'s want list here holds `c` (it asked for the block and has not cancelled).
  bool PeerWants(const ID& p, const Cid& c);
  // Whether `p` asks this node for nothing: no ledger, or an empty want list.
  bool PeerWantsNothing(const ID& p);
  Receipt LedgerForPeer(const ID& p);
  std::vector<ID> Peers();
  // Blocks read ahead and held (for tests: every held block is one a queued task will take).
  size_t ReadAheadHeld() const;
  // The wants for blocks this node lacks that all ledgers together keep.
  size_t LackingWants() const { return wantBudget_->lacking.load(std::memory_order_relaxed); }
  // Passes over all ledgers to trim those wants so far (for tests: a pass that cannot trim is
  // not made).
  uint64_t TrimPasses() const { return trimPasses_.load(std::memory_order_relaxed); }

  const std::string& TagQueued() const { return tagQueued_; }
  const std::string& TagUseful() const { return tagUseful_; }

 private:
  Engine(std::shared_ptr<platform::blockstore::Blockstore> bs, std::shared_ptr<PeerTagger> tagger,
         WantedFunc wanted, EngineOptions opts);

  struct update {
    ID peer;
    int score;
  };

  static cc::Task<void> messageReceived(Engine* e, cc::Context ctx, ID p, message::MessagePtr m);
  std::shared_ptr<ledger> findOrCreate(const ID& p) EXCLUDES(lock_);
  std::shared_ptr<ledger> find(const ID& p) EXCLUDES(lock_);
  void signalNewWork();
  void onPeerAdded(const ID& p);
  void onPeerRemoved(const ID& p);
  void addBlocks(const std::vector<Cid>& cids) REQUIRES(lock_);
  // Past the bound of all peers' wants for lacking blocks, drops the oldest of every ledger
  // above its share.
  void trimWants() EXCLUDES(lock_);
  // Removes `l`, p's ledger, when no connection holds it (ref 0): a message handled before the
  // peer's connection was reported or after it ended made it, and only a disconnect would
  // remove it otherwise.
  void dropIfUnconnected(const ID& p, const std::shared_ptr<ledger>& l) EXCLUDES(lock_);
  cc::Task<void> taskWorker(cc::Context ctx, cc::Context pctx);
  void taskWorkerExit() EXCLUDES(taskWorkerLock_);
  cc::Task<Result<Envelope>> nextEnvelope(cc::Context ctx, cc::Context pctx);
  // Queues again the sent blocks whose wants the peer filed anew while they were in flight.
  void requeueWantedAgain(const ID& p, const std::vector<Cid>& sent) EXCLUDES(lock_);
  cc::Task<void> scoreWorker(cc::Context ctx);

  const EngineOptions opts_;
  SupplierRecord& record_;
  WantedFunc wanted_;
  std::unique_ptr<peertaskqueue::PeerTaskQueue> peerRequestQueue_;
  cc::Chan<cc::Empty> workSignal_;
  cc::Chan<cc::Chan<Envelope>> outbox_;
  blockstoreManager bsm_;
  ReadAhead readAhead_;
  std::shared_ptr<PeerTagger> peerTagger_;
  std::string tagQueued_;
  std::string tagUseful_;
  cc::Mutex lock_;
  std::unordered_map<ID, std::shared_ptr<ledger>, p2p::core::peer::IDHash> ledgerMap_ GUARDED_BY(lock_);
  // The wants of all ledgers together (ledger.h).
  const std::shared_ptr<WantBudget> wantBudget_ = std::make_shared<WantBudget>();
  std::atomic<uint64_t> trimPasses_{0};
  cc::Ticker ticker_;
  cc::Mutex taskWorkerLock_;
  int taskWorkerCount_ GUARDED_BY(taskWorkerLock_);
  // The score worker's owner, and the task workers' (a child of StartWorkers' process).
  std::shared_ptr<cc::Process> proc_;
  std::shared_ptr<cc::Process> workers_;
};

// A fresh version-4 UUID in its 36-character lower-case text.
std::string NewUUID4();

}  // namespace ipfs::bitswap::decision
