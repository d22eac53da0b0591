// The want manager keeps the node's own want list (every want of every session) and the
// broadcast list (the wants sent to all peers), and turns each change into entries for the
// right peer queues through the peer manager. All of it is owned by one loop task that takes
// operations from a queue of 10; callers wait while it is full and give up when the manager
// has stopped. A newly connected peer is given the broadcast wants and the wants that sessions
// last gave to it alone: a peer that lost its connection and came back would otherwise never
// hear of those, and the sessions would wait for them until their idle tick. A want given to
// one peer leaves the lists of the others, and a broadcast leaves every peer's list, so a
// session that moved a want elsewhere does not have it asked again of the peer coming back.
//
// Wants rank in the order they were asked for, across batches: the n-th CID to join the want
// list (from 0) gets priority 2147483647 - n (never below 1), so earlier CIDs rank higher,
// within a batch as before and also over those of every later batch. A CID the list holds
// already keeps its priority, whichever session wants it again and whichever peer it is now
// asked of, so a want moved to another holder after a disconnect keeps its place ahead of
// the newer wants there. Ranks are given on the loop and start again from the top whenever
// the want list empties, so a long-lived node does not run down to the floor. A holder serves a peer's
// wants by priority: were each batch to start again at the top, the wants of a reader asking
// ahead a few at a time would rank each newer one above the older ones still queued there,
// and the block the reader needs next would come last of them, a wait that grows with the
// round trip. The gauge "wantlist_total" counts the CIDs of the want list.
//
// A block that arrives for one session can still be wanted by another that began wanting it
// after the receive path had offered the block to the sessions: that want joined one the peers
// had already answered, so nothing new went on the wire, and the peers, having sent the block,
// will not send it again. The peer queues count sessions per CID and send a cancel only when
// no session wants it any more; and whenever a session leaves wants, because it received the
// blocks (CancelReceived) or because it ended (CancelWants: a session's getter can have its
// blocks before the session's loop has handled their receipts, so an ending session may leave
// wants that were answered), the CIDs that some other session still wants go to the
// stored-block offer, which hands the stored blocks to the sessions that want them, as the
// receive path does. A block not stored leaves the want to the peers.
//
// Any thread may call; the waiting calls are coroutines, CurrentWants also has a blocking
// form for threads outside the network pool.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "ipfs/bitswap/message/message.h"
#include "ipfs/bitswap/peermanager/peermanager.h"
#include "ipfs/bitswap/sessiondata/sessiondata.h"
#include "ipfs/bitswap/wantlist/wantlist.h"
#include "platform/concurrency/process_tree.h"
#include "platform/metrics/counter.h"

namespace ipfs::bitswap::wantmanager {

namespace cc = platform::concurrency;
using p2p::core::peer::ID;
using platform::cid::Cid;

inline constexpr size_t kWantMessagesBuffer = 10;
inline constexpr int64_t kMaxPriority = 2147483647;

class WantManager final : public sessiondata::WantManager {
 public:
  WantManager(const cc::Context& ctx, std::unique_ptr<peermanager::PeerManager> peerHandler);
  ~WantManager() override;

  // Starts the loop under `px`.
  void Startup(const std::shared_ptr<cc::Process>& px);
  void Shutdown() { cancel_(); }

  cc::Task<void> WantBlocks(cc::Context ctx, std::vector<Cid> ks, std::vector<ID> peers, uint64_t ses) override;
  cc::Task<void> CancelWants(cc::Context ctx, std::vector<Cid> ks, std::vector<ID> peers, uint64_t ses) override;
  cc::Task<void> CancelReceived(cc::Context ctx, std::vector<Cid> ks, uint64_t ses) override;
  // Where CancelReceived and CancelWants hand the CIDs other sessions still want; called on
  // the loop, so it must not wait. Set before Startup.
  using StoredOffer = std::function<void(std::vector<Cid>)>;
  void SetStoredOffer(StoredOffer offer) { storedOffer_ = std::move(offer); }
  cc::Task<std::vector<wantlist::Entry>> AsyncCurrentWants();
  std::vector<wantlist::Entry> CurrentWants();
  cc::Task<std::vector<wantlist::Entry>> AsyncCurrentBroadcastWants();
  cc::Task<int> AsyncWantCount();
  cc::Task<void> Connected(ID p);
  // True when that was the peer's last connection.
  cc::Task<bool> Disconnected(ID p);

  const platform::metrics::Gauge& WantlistGauge() const { return wantlistGauge_; }
  // "ipfs_bitswap_wantlist_total", for the node's metrics registry.
  std::shared_ptr<platform::metrics::GaugeVec> WantlistGaugeCollector() const { return gaugeVec_; }

 private:
  using wantMessage = std::function<void(WantManager&)>;
  std::vector<message::Entry> makeEntries(const std::vector<Cid>& ks, bool cancel);
  cc::Task<void> addEntries(cc::Context ctx, std::vector<Cid> ks, std::vector<ID> targets, bool cancel, uint64_t ses);
  cc::Task<bool> post(cc::Context ctx, wantMessage m);
  // Runs `read` on the loop and hands back what it returned; T{} once the manager stopped.
  template <class T>
  cc::Task<T> ask(std::function<T(WantManager&)> read);
  cc::Task<void> run();
  // Gives a want its priority (see above); on the loop.
  void rankWant(message::Entry& e);
  void handleWantSet(std::vector<message::Entry> entries, const std::vector<ID>& targets, uint64_t from);
  // Hands the cancelled CIDs that another session still wants to the stored-block offer.
  void offerStillWanted(const std::vector<message::Entry>& cancelled);

  cc::Chan<wantMessage> wantMessages_;
  // Touched by the loop only.
  wantlist::SessionTrackedWantlist wl_;
  wantlist::SessionTrackedWantlist bcwl_;
  // Per peer, the wants sessions gave to it alone.
  std::unordered_map<ID, wantlist::SessionTrackedWantlist, p2p::core::peer::IDHash> peerWants_;
  void dropPeerWant(const Cid& c, uint64_t ses, const ID* except);
  cc::Context ctx_;
  cc::CancelFunc cancel_;
  std::unique_ptr<peermanager::PeerManager> peerHandler_;
  StoredOffer storedOffer_;
  std::shared_ptr<platform::metrics::GaugeVec> gaugeVec_;
  platform::metrics::Gauge& wantlistGauge_;
  // The rank of the next CID wanted (see above); touched by the loop only.
  int64_t nextRank_ = 0;
};

}  // namespace ipfs::bitswap::wantmanager
