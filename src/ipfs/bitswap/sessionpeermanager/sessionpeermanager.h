// A session's peer manager: the peers taking part in one session (found by provider searches
// or seen answering), each with a latency measured from a want to its block (averaged 50/50
// with the last value), ranked fastest first. A want that gets no block within 5 s counts as
// answered after 5 s, unless the session cancelled it. The list handed to the session holds
// at most 32 peers, those with a latency first. A peer that disconnects leaves the list (and
// its pending time-outs) until it answers again. Peers are tagged "bs-ses-<id>" in the
// connection manager (10 with a latency, 5 without) until the session ends.
//
// The state belongs to one loop task (queue of 16); time-outs come from the shared timer
// queue. Everything ends with the session context.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "ipfs/bitswap/decision/engine.h"
#include "ipfs/bitswap/sessiondata/sessiondata.h"
#include "platform/concurrency/mutex.h"
#include "platform/concurrency/process_tree.h"
#include "platform/concurrency/timer_queue.h"

namespace ipfs::bitswap::sessionpeermanager {

namespace cc = platform::concurrency;
using p2p::core::peer::ID;
using platform::cid::Cid;
using sessiondata::OptimizedPeer;

inline constexpr size_t maxOptimizedPeers = 32;
inline constexpr int optimizedTagValue = 10;
inline constexpr int unoptimizedTagValue = 5;
inline constexpr std::chrono::seconds defaultTimeoutDuration{5};

class SessionPeerManager final : public sessiondata::PeerManager,
                                 public std::enable_shared_from_this<SessionPeerManager> {
 public:
  static std::shared_ptr<SessionPeerManager> New(const cc::Context& ctx, uint64_t id,
                                                 std::shared_ptr<decision::PeerTagger> tagger,
                                                 std::shared_ptr<sessiondata::PeerProviderFinder> providerFinder,
                                                 const std::shared_ptr<cc::Process>& px);
  ~SessionPeerManager() override;

  void FindMorePeers(const cc::Context& ctx, const Cid& c) override;
  cc::Task<std::vector<OptimizedPeer>> GetOptimizedPeers() override;
  cc::Task<void> RecordCancels(std::vector<Cid> ks) override;
  cc::Task<void> RecordPeerRequests(std::optional<std::vector<ID>> peers, std::vector<Cid> ks) override;
  cc::Task<void> RecordPeerResponse(ID p, std::vector<Cid> ks) override;
  cc::Task<void> RemovePeer(ID p) override;
  cc::Task<bool> HasPeer(ID p) override;
  cc::Task<void> SetTimeoutDuration(std::chrono::steady_clock::duration d);

  const std::string& Tag() const { return tag_; }
  // Provider searches begun so far (asks merged into a running one are not counted).
  uint64_t SearchesStarted() const { return searchesStarted_.load(std::memory_order_relaxed); }

 private:
  using Clock = std::chrono::steady_clock;
  using peerMessage = std::function<void(SessionPeerManager&)>;

  struct requestData {
    Clock::time_point startedAt;
    bool wasCancelled = false;
    cc::TimerQueue::Handle timeoutFunc;
  };
  struct latencyTracker {
    std::unordered_map<Cid, requestData> requests;
    void SetupRequests(const std::vector<Cid>& ks, Clock::duration timeout,
                       const std::function<cc::TimerQueue::Callback(const Cid&)>& onTimeout);
    std::pair<Clock::duration, bool> CheckDuration(const Cid& k) const;
    void RemoveRequest(const Cid& k);
    void RecordCancel(const std::vector<Cid>& ks);
    bool WasCancelled(const Cid& k) const;
    void Shutdown();
  };
  struct peerData {
    bool hasLatency = false;
    Clock::duration latency{0};
    latencyTracker lt;
    void AdjustLatency(const Cid& k, bool hasFallback, Clock::duration fallback);
  };
  // Time-outs fired by the timer queue, waiting for the loop.
  struct timeoutInbox {
    cc::Mutex mu;
    std::deque<peerMessage> q GUARDED_BY(mu);
    cc::Chan<cc::Empty> signal = cc::Chan<cc::Empty>::Make(1);
    void Push(peerMessage m) {
      {
        cc::ScopedLock l(mu);
        q.push_back(std::move(m));
      }
      signal.TrySend(cc::Empty{});
    }
  };

  SessionPeerManager(const cc::Context& ctx, uint64_t id, std::shared_ptr<decision::PeerTagger> tagger,
                     std::shared_ptr<sessiondata::PeerProviderFinder> providerFinder);
  cc::Task<bool> post(peerMessage m, cc::Context also = {});
  cc::Task<void> run();
  cc::Task<void> findMorePeers(cc::Context ctx, Cid c);
  void recordResponse(const ID& p, const std::vector<Cid>& ks);
  void insertPeer(const ID& p, peerData& data);
  void removeOptimized(const ID& p);
  void removeUnoptimized(const ID& p);
  void handlePeerFound(const ID& p);
  void handleRequests(const std::optional<std::vector<ID>>& peers, const std::vector<Cid>& ks);
  void handlePeerTimeout(const ID& p, const Cid& k);
  void removePeer(const ID& p);
  std::vector<OptimizedPeer> getPeers();
  void handleShutdown();
  void tag(const ID& p, int value);

  const cc::Context ctx_;
  std::shared_ptr<decision::PeerTagger> tagger_;
  std::shared_ptr<sessiondata::PeerProviderFinder> providerFinder_;
  const std::string tag_;
  const uint64_t id_;
  std::shared_ptr<cc::Process> px_;
  cc::Chan<peerMessage> peerMessages_;
  std::shared_ptr<timeoutInbox> timeouts_;
  cc::Mutex searchMu_;
  bool searching_ GUARDED_BY(searchMu_) = false;
  std::optional<std::pair<cc::Context, Cid>> nextSearch_ GUARDED_BY(searchMu_);
  std::atomic<uint64_t> searchesStarted_{0};
  // The loop's alone.
  std::unordered_map<ID, peerData, p2p::core::peer::IDHash> activePeers_;
  std::vector<ID> unoptimizedPeersArr_;
  std::vector<ID> optimizedPeersArr_;
  latencyTracker broadcastLatency_;
  Clock::duration timeoutDuration_ = defaultTimeoutDuration;
};

}  // namespace ipfs::bitswap::sessionpeermanager
