// The node's block exchange: it fetches the blocks the node wants from its peers in sessions,
// serves the node's blocks to peers through the decision engine, announces newly stored blocks
// to content routing, and keeps the exchange's statistics.
//
// Every message it builds carries the user's wallet address (message.h); the engine records
// the sender's address as the supplier of every wanted block a peer sends, before the blocks
// are looked at. A received block that no session wants is counted but not stored.
//
// A peer's connection events are ordered against its messages on one lane per peer: a
// disconnection's clean-up always comes after the messages that came before it, and a message
// that comes after it waits for it.
//
// Everything the exchange runs (8 task workers, the provide collector and worker, the sessions
// and their helpers, the want manager, the provider searches, the message queues) is a
// coroutine of its process; Close ends and waits for all of them. Close, the blocking calls of
// the exchange interface and the destructor must run outside the network pool; the Async
// forms are for coroutines. Sessions must not be used after the exchange is gone.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "ipfs/bitswap/decision/engine.h"
#include "ipfs/bitswap/network/network.h"
#include "ipfs/bitswap/notifications/notifications.h"
#include "ipfs/bitswap/providerquerymanager/providerquerymanager.h"
#include "ipfs/bitswap/session/session.h"
#include "ipfs/bitswap/sessionmanager/sessionmanager.h"
#include "ipfs/bitswap/wantmanager/wantmanager.h"
#include "platform/blockstore/blockservice.h"
#include "platform/blockstore/blockstore.h"
#include "platform/concurrency/process_tree.h"
#include "platform/metrics/histogram.h"

namespace ipfs::bitswap {

namespace cc = platform::concurrency;
using p2p::core::peer::ID;
using platform::Result;
using platform::cid::Cid;
using platform::ipld::Block;

inline constexpr size_t HasBlockBufferSize = 256;
inline constexpr size_t provideKeysBufferSize = 2048;
inline constexpr int TaskWorkerCount = 8;
inline constexpr int provideWorkerMax = 6;
inline constexpr std::chrono::seconds provideTimeout{180};
inline constexpr std::chrono::seconds defaultProvSearchDelay{1};
inline constexpr std::chrono::seconds defaultRebroadcastDelay{60};
// The most keys the provide collector holds for the provide worker; past it the oldest go
// (the reprovider announces every stored block later anyway).
inline constexpr size_t kMaxProvideQueue = 65536;
// Dialling a peer again whose connection ended while it was sending us blocks: the first try
// soon after (a restarted peer usually serves again within a second or two), then waits that
// double up to kRegainMaxWait, kRegainAttempts tries in all (about half a minute), for at most
// kMaxRegaining peers at once.
inline constexpr std::chrono::milliseconds kRegainFirstWait{250};
inline constexpr std::chrono::seconds kRegainMaxWait{8};
inline constexpr std::chrono::seconds kRegainDialTimeout{10};
inline constexpr int kRegainAttempts = 7;
inline constexpr size_t kMaxRegaining = 64;
const std::vector<double>& metricsBuckets();
// After this many block bytes received or sent (or bytes of wanted CIDs received: a flood of
// want lists decodes and frees as much), an interval of kTrimInterval with fewer than
// kTrimQuietBytes of them hands the heap's free memory back to the system (see heapTrimmer).
// Peers repeating their want lists every 30 s move far less than that.
inline constexpr uint64_t kTrimAfterBytes = 32 << 20;
inline constexpr uint64_t kTrimQuietBytes = 1 << 20;
inline constexpr std::chrono::seconds kTrimInterval{2};

// The provide collector's queue of keys waiting for the provide worker: at most `limit`
// keys; past it the oldest goes. Push reports true for the first drop of a burst (a burst
// ends when the queue runs empty), so one warning is logged per burst.
class ProvideQueue {
 public:
  explicit ProvideQueue(size_t limit) : limit_(limit) {}
  bool Push(Cid k);
  std::optional<Cid> Pop();
  size_t Len() const { return keys_.size(); }
  uint64_t Dropped() const { return dropped_; }

 private:
  size_t limit_;
  std::deque<Cid> keys_;
  bool warned_ = false;
  uint64_t dropped_ = 0;
};

// "bitswap is closed".
const platform::Error& ErrClosed();

struct Stat {
  int ProvideBufLen = 0;
  std::vector<Cid> Wantlist;
  std::vector<std::string> Peers;
  uint64_t BlocksReceived = 0;
  uint64_t DataReceived = 0;
  uint64_t BlocksSent = 0;
  uint64_t DataSent = 0;
  uint64_t DupBlksReceived = 0;
  uint64_t DupDataReceived = 0;
  uint64_t MessagesReceived = 0;
};

// The record with its field names as keys, in field order; CIDs as {"/": text}.
Result<std::string> StatJSON(const Stat& s);

class Bitswap;
using Option = std::function<void(Bitswap&)>;
Option ProvideEnabled(bool enabled);

class Bitswap final : public network::Receiver,
                      public platform::blockstore::Exchange,
                      public std::enable_shared_from_this<Bitswap> {
 public:
  static std::shared_ptr<Bitswap> New(const cc::Context& parent, std::shared_ptr<network::BitSwapNetwork> network,
                                      std::shared_ptr<platform::blockstore::Blockstore> bstore,
                                      std::vector<Option> options = {});
  ~Bitswap() override;

  // The exchange interface (blocking forms).
  Result<Block> GetBlock(const cc::Context& ctx, const Cid& k) override;
  Result<std::vector<Block>> GetBlocks(const cc::Context& ctx, const std::vector<Cid>& keys) override;
  Result<void> HasBlock(const Block& b) override;
  bool IsOnline() const override { return true; }
  Result<void> Close() override;

  cc::Task<Result<Block>> AsyncGetBlock(cc::Context ctx, Cid k);
  // The blocks of a new session bound to `ctx`, as they arrive.
  cc::Task<Result<cc::Chan<Block>>> AsyncGetBlocks(cc::Context ctx, std::vector<Cid> keys);
  cc::Task<Result<void>> AsyncHasBlock(Block b);
  std::shared_ptr<session::Session> NewSession(const cc::Context& ctx);
  // A new session as the block service's fetcher.
  std::shared_ptr<platform::blockstore::Exchange> SessionFetcher(const cc::Context& ctx) override;

  std::vector<Cid> GetWantlist();
  std::vector<Cid> WantlistForPeer(const ID& p);
  decision::Receipt LedgerForPeer(const ID& p);
  Result<bitswap::Stat> Stat();

  // Receiver.
  void PeerConnected(const ID& p) override;
  void PeerDisconnected(const ID& p, bool closedHere) override;
  void ReceiveError(const platform::Error& err) override;
  void MessageArriving(const ID& p, uint64_t bytes) override;
  cc::Task<bool> ReceiveMessage(cc::Context ctx, ID p, message::MessagePtr m) override;

  // The exchange's metrics in the scope "ipfs_bitswap" (three histograms and the want-list
  // gauge), for the node's registry.
  std::vector<std::shared_ptr<platform::metrics::Collector>> Collectors() const;

  // Parts, for tests.
  decision::Engine& Engine() { return *engine_; }
  wantmanager::WantManager& WantManager() { return *wm_; }
  sessionmanager::SessionManager& SessionManager() { return *sm_; }
  network::BitSwapNetwork& Network() { return *network_; }

 private:
  friend Option ProvideEnabled(bool);
  Bitswap() = default;
  struct counters {
    uint64_t blocksRecvd = 0;
    uint64_t dupBlocksRecvd = 0;
    uint64_t dupDataRecvd = 0;
    uint64_t blocksSent = 0;
    uint64_t dataSent = 0;
    uint64_t dataRecvd = 0;
    uint64_t messagesRecvd = 0;
  };
  class PeerLanes;

  // True when the message brought a block a session or the engine wanted.
  cc::Task<bool> receiveMessage(cc::Context ctx, ID p, message::MessagePtr m);
  void updateReceiveCounters(const std::vector<Block>& blocks, const std::vector<bool>& held);
  // The blocks to store: all of a local add, else those a session wants.
  std::vector<Block> wantedBlocks(const ID& from, const std::vector<Block>& blks);
  cc::Task<Result<void>> receiveBlocksFrom(cc::Context ctx, ID from, std::vector<Block> blks);
  // The blocking GetBlocks' fetch and the gathering of its stream, as one task.
  static cc::Task<Result<std::vector<Block>>> collectBlocks(Bitswap* self, cc::Context ctx, std::vector<Cid> keys);
  // What follows storing: sessions, engine, notifications, announcements.
  // Offers stored blocks of `ks` to the sessions that still want them and to their getters.
  cc::Task<void> offerStored(std::vector<Cid> ks);
  // Publishes the stored blocks of `ks` to the requests waiting for them (a session's stored
  // offer); the keys the store does not hold.
  cc::Task<std::vector<Cid>> publishStored(std::vector<Cid> ks);
  cc::Task<Result<void>> finishReceive(cc::Context ctx, ID from, std::vector<Block> blks, std::vector<Block> wanted);
  void startWorkers();
  cc::Task<void> taskWorker(int id);
  cc::Task<bool> sendBlocks(decision::Envelope env);
  cc::Task<void> provideCollector();
  cc::Task<void> heapTrimmer();
  cc::Task<void> provideWorker();
  // Dials `p` again in the background, a few times with growing waits, until it is connected
  // or nothing is wanted any more; nothing when `p` is being dialled so already.
  void regain(const ID& p);

  cc::Context ctx_;
  cc::CancelFunc cancel_;
  std::shared_ptr<wantmanager::WantManager> wm_;
  std::shared_ptr<providerquerymanager::ProviderQueryManager> pqm_;
  std::unique_ptr<decision::Engine> engine_;
  std::shared_ptr<network::BitSwapNetwork> network_;
  std::shared_ptr<platform::blockstore::Blockstore> blockstore_;
  std::unique_ptr<notifications::PubSub> notif_;
  cc::Chan<Cid> newBlocks_;
  cc::Chan<Cid> provideKeys_;
  std::shared_ptr<cc::Process> process_;
  cc::Mutex counterLk_;
  counters counters_ GUARDED_BY(counterLk_);
  // The bytes of the CIDs of all want-list entries received, for heapTrimmer.
  uint64_t wantBytesRecvd_ GUARDED_BY(counterLk_) = 0;
  // Blocks a received message is looking up or storing right now (see receiveMessage). Their
  // lock is held across the store's look-ups of a message's blocks: the counters' lock is not.
  cc::Mutex storingLk_;
  std::unordered_set<Cid> storing_ GUARDED_BY(storingLk_);
  // Peers regain is dialling again.
  std::unordered_set<ID, p2p::core::peer::IDHash> regaining_ GUARDED_BY(counterLk_);
  std::shared_ptr<platform::metrics::HistogramVec> dupVec_, allVec_, sentVec_;
  platform::metrics::Histogram* dupMetric_ = nullptr;
  platform::metrics::Histogram* allMetric_ = nullptr;
  platform::metrics::Histogram* sentHistogram_ = nullptr;
  std::unique_ptr<sessionmanager::SessionManager> sm_;
  bool provideEnabled_ = true;
  std::chrono::steady_clock::duration provSearchDelay_ = defaultProvSearchDelay;
  session::DelayFunc rebroadcastDelay_ = session::FixedDelay(defaultRebroadcastDelay);
  std::unique_ptr<PeerLanes> lanes_;
  std::atomic<bool> closed_{false};
};

}  // namespace ipfs::bitswap
