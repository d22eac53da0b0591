// The switch: reactors register their channels with it; it accepts and dials peers through
// the transport, applies the inbound limit and the duplicate test, starts each new peer and
// hands it to every reactor, stops peers on errors or on request, redials persistent peers on
// a short back-off for as long as they are missing, broadcasts messages, and probes learnt
// addresses for reachability.
//
// Assembly (AddReactor, the setters, AddPersistentPeers, AddUnconditionalPeerIDs) happens
// before Start, on one thread. Afterwards any thread may call the rest. The switch owns every
// thread it starts (accept, dials, reconnects, broadcasts, and the reaper that joins stopped
// peers' threads) and joins them when it is destroyed; Stop makes them end promptly. When Stop
// returns, every peer's threads have been joined and no peer is being added, so nothing the
// switch runs calls a reactor again: the reactors may be destroyed from then on.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/config/config.h"
#include "engine/libs/rand/rand.h"
#include "engine/libs/service/service.h"
#include "engine/p2p/peer.h"
#include "engine/p2p/peer_set.h"
#include "engine/p2p/transport.h"
#include "platform/concurrency/chan.h"
#include "platform/concurrency/mutex.h"
#include "platform/concurrency/thread.h"

namespace engine::p2p {

// A missing persistent peer is redialled after a pause that starts at the first interval and
// doubles after each failed dial up to the longest, each with up to a quarter more at random:
// a peer back from an outage is found again within a few seconds, whatever its length, at the
// cost of about one dial a second to a peer that stays away.
inline constexpr auto reconnectFirstInterval = std::chrono::milliseconds(250);
inline constexpr auto reconnectMaxInterval = std::chrono::seconds(1);
inline constexpr int dialRandomizerIntervalMilliseconds = 3000;
inline constexpr auto defaultFilterTimeout = std::chrono::seconds(5);
inline constexpr auto availabilityProbeInterval = std::chrono::seconds(300);

// The switch's view of the address book.
class AddrBook {
 public:
  virtual ~AddrBook() = default;
  virtual platform::Result<void> AddAddress(const NetAddressPtr& addr, const NetAddressPtr& src) = 0;
  virtual void AddOurAddress(const NetAddressPtr& addr) = 0;
  virtual bool HasAddress(const NetAddressPtr& addr) = 0;
  virtual void MarkGood(const ID& id) = 0;
  virtual bool OurAddress(const NetAddressPtr& addr) = 0;
  virtual void RemoveAddress(const NetAddressPtr& addr) = 0;
  virtual void Save() = 0;
};

// Errors of the switch, and the test for an address book's refusal of a private address.
platform::Error ErrCurrentlyDialingOrExistingAddress(const std::string& addr);
bool IsErrCurrentlyDialingOrExistingAddress(const platform::Error& e);
platform::Error ErrSwitchConnectToSelf(const NetAddress& addr);
bool IsErrSwitchConnectToSelf(const platform::Error& e);
// Address book errors about private addresses carry this codespace.
inline constexpr const char* kPrivateAddrCodespace = "p2p/private-addr";
bool isPrivateAddr(const platform::Error& e);

using PeerFilterFunc = std::function<std::optional<platform::Error>(const IPeerSet&, const PeerPtr&)>;

class Switch final : public libs::service::BaseService {
 public:
  using Clock = std::chrono::steady_clock;
  // Sleeps for the duration; false when the switch stopped meanwhile. Replaceable in tests.
  using Sleeper = std::function<bool(Clock::duration)>;

  Switch(std::shared_ptr<const config::P2PConfig> cfg, std::shared_ptr<Transport> transport);
  ~Switch() override;

  // Options.
  void SetPeerFilters(std::vector<PeerFilterFunc> f) { peerFilters_ = std::move(f); }
  void SetMetrics(Metrics m) { metrics_ = std::move(m); }
  void SetSleeperForTest(Sleeper s) { sleeper_ = std::move(s); }
  void SetClockForTest(std::function<Clock::time_point()> now) { now_ = std::move(now); }

  // Assembly. Two reactors claiming one channel raise
  // "Channel %X has multiple reactors %v & %v".
  Reactor* AddReactor(const std::string& name, Reactor* reactor);
  void RemoveReactor(const std::string& name, Reactor* reactor);
  const std::map<std::string, Reactor*>& Reactors() const { return reactors_; }
  Reactor* GetReactor(const std::string& name) const;
  void SetNodeInfo(DefaultNodeInfo ni) { nodeInfo_ = std::move(ni); }
  const DefaultNodeInfo& NodeInfo() const { return nodeInfo_; }
  void SetNodeKey(NodeKey k) { nodeKey_ = std::move(k); }
  void SetAddrBook(std::shared_ptr<AddrBook> book) { addrBook_ = std::move(book); }
  platform::Result<void> AddPersistentPeers(const std::vector<std::string>& addrs);
  platform::Result<void> AddUnconditionalPeerIDs(const std::vector<std::string>& ids);
  const std::vector<conn::ChannelDescriptor>& ChannelDescriptors() const { return chDescs_; }

  // Service.
  platform::Result<void> OnStart() override;
  void OnStop() override;

  NetAddressPtr NetAddress() const { return transport_->NetAddress(); }
  const IPeerSet& Peers() const { return peers_; }
  struct PeerCounts {
    int outbound = 0, inbound = 0, dialing = 0;
  };
  PeerCounts NumPeers() const;
  bool IsPeerUnconditional(const ID& id) const { return unconditionalPeerIDs_.count(id) != 0; }
  bool IsPeerPersistent(const p2p::NetAddress& addr) const;
  int MaxNumOutboundPeers() const { return static_cast<int>(config_->MaxNumOutboundPeers); }
  bool IsDialingOrExistingAddress(const p2p::NetAddress& addr) const;

  // Sends on every listed peer, each on a thread of its own; returns at once. The queue gets
  // one result per peer and is then closed.
  platform::concurrency::Chan<bool> Broadcast(uint8_t chID, const platform::Bytes& msg);
  void StopPeerForError(const PeerPtr& peer, const platform::Error& reason);
  void StopPeerGracefully(const PeerPtr& peer);
  void MarkPeerAsGood(const PeerPtr& peer);
  platform::Result<void> DialPeersAsync(const std::vector<std::string>& addrs);
  platform::Result<void> DialPeerWithAddress(const NetAddressPtr& addr);
  // True when a node with the address's ID is connected now (already, or dialled and added by
  // this call). At most one probe per address text in 300 s.
  bool AvailabilityProbe(const NetAddressPtr& addr);

  const libs::log::LoggerPtr& Log() const { return Logger(); }

 private:
  peerConfig makePeerConfig() const;
  // `self`, when given, is set when the address turned out to be this node's.
  platform::Result<void> dialPeerWithAddress(const NetAddressPtr& addr, bool fromReconnect, bool* self = nullptr);
  void acceptRoutine();
  // Sets *reconnect when the address should get a reconnect thread, and *self (when given) when
  // the address turned out to be this node's.
  platform::Result<void> addOutboundPeerWithConfig(const NetAddressPtr& addr, bool* reconnect, bool* self);
  // Cleans up a peer that failed to be added, stopping it when it runs.
  void discardPeer(const PeerPtr& peer);
  platform::Result<void> addPeer(PeerPtr peer);
  std::optional<platform::Error> filterPeer(const PeerPtr& peer);
  void stopAndRemovePeer(const PeerPtr& peer, const std::optional<platform::Error>& reason);
  void reconnectToPeer(NetAddressPtr addr);
  void startReconnect(NetAddressPtr addr);
  void dialPeersAsync(const std::vector<NetAddressPtr>& addrs);
  bool randomSleep(Clock::duration interval);
  void reapLoop();

  std::shared_ptr<const config::P2PConfig> config_;
  std::map<std::string, Reactor*> reactors_;
  std::vector<conn::ChannelDescriptor> chDescs_;
  std::shared_ptr<std::map<uint8_t, Reactor*>> reactorsByCh_ = std::make_shared<std::map<uint8_t, Reactor*>>();
  PeerSet peers_;

  // Node IDs being dialled / having a reconnect thread.
  mutable platform::concurrency::Mutex tablesMu_;
  std::map<ID, NetAddressPtr> dialing_ GUARDED_BY(tablesMu_);
  std::set<ID> reconnecting_ GUARDED_BY(tablesMu_);

  DefaultNodeInfo nodeInfo_;
  NodeKey nodeKey_;
  std::shared_ptr<AddrBook> addrBook_;
  std::vector<NetAddressPtr> persistentPeersAddrs_;
  std::set<ID> unconditionalPeerIDs_;
  std::shared_ptr<Transport> transport_;
  Clock::duration filterTimeout_ = defaultFilterTimeout;
  std::vector<PeerFilterFunc> peerFilters_;
  libs::rand::Rand rng_;
  Metrics metrics_;

  platform::concurrency::Mutex probeMu_;
  std::map<std::string, Clock::time_point> availabilityProbe_ GUARDED_BY(probeMu_);

  Sleeper sleeper_;
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };

  // Stopped peers whose threads the reaper joins.
  platform::concurrency::Mutex reapMu_;
  platform::concurrency::CondVar reapCv_;
  std::vector<PeerPtr> toReap_ GUARDED_BY(reapMu_);
  bool reapDone_ GUARDED_BY(reapMu_) = false;

  // Peers whose threads may still run (started and not yet joined), and the additions under
  // way: Stop waits for those, then stops and joins these, since a peer's threads call the
  // reactors.
  platform::concurrency::Mutex liveMu_;
  platform::concurrency::CondVar liveCv_;
  std::set<PeerPtr> live_ GUARDED_BY(liveMu_);
  int adding_ GUARDED_BY(liveMu_) = 0;

  platform::concurrency::Thread acceptThread_;
  platform::concurrency::Thread reaper_;
  platform::concurrency::ThreadGroup tasks_;
};

}  // namespace engine::p2p
