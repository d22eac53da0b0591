// The through client of one host: it decides which side of the through protocol the node plays
// and keeps it there. While the node's reachability detector says public it switches the
// node's through service on and advertises the node under "/libp2p/through"; while private it
// switches the service off, finds one public service peer (peers that connected and answered
// CAN_SERVICE first, then shuffled discovery results), registers with it, keeps the
// registration alive with a PING every 30 s, and makes the host advertise its private
// addresses plus "<service addr>/p2p/<service id>/p2p-through" for each address of the service
// peer worth dialling.
//
// The lock guards only the client's sets and its address cache, and is never held across a
// network exchange, so the host's advertised addresses never wait on a peer. Every exchange
// with a candidate is bounded (RequestTimeout), so a silent candidate stalls nothing for long.
// Work runs as tasks on the network pool (blocking discovery and routing calls on the blocking
// pool); Close ends them and waits, from a thread outside the pools, before the host goes.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "p2p/autonat/autonat.h"
#include "p2p/core/routing/routing.h"
#include "p2p/discovery/discovery.h"
#include "p2p/host/basic/basic_host.h"
#include "p2p/host/through/addrs.h"
#include "p2p/through/through.h"
#include "platform/concurrency/chan.h"
#include "platform/concurrency/mutex.h"
#include "platform/concurrency/waitgroup.h"

namespace p2p::host::through {

struct ClientSettings {
  // Added to the detector's boot delay before the first cycle.
  std::chrono::steady_clock::duration BootDelay = std::chrono::seconds(20);
  // Between searches that found no usable service peer.
  std::chrono::steady_clock::duration SearchRetry = std::chrono::seconds(30);
  std::chrono::steady_clock::duration DiscoverTimeout = std::chrono::seconds(30);
  int DiscoverLimit = 1000;
  std::chrono::steady_clock::duration ConnectTimeout = std::chrono::seconds(60);
  // Each CAN_SERVICE, REGISTER and PING exchange.
  std::chrono::steady_clock::duration RequestTimeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration KeepAliveInterval = std::chrono::seconds(30);
  // The CAN_SERVICE probe of a peer that connected.
  std::chrono::steady_clock::duration ProbeTimeout = std::chrono::seconds(3);
  // How long a rewritten address list is handed out again.
  std::chrono::steady_clock::duration CacheLifetime = std::chrono::seconds(30);
  std::chrono::steady_clock::duration AdvertiseBootDelay = std::chrono::minutes(15);
  std::chrono::nanoseconds AdvertiseTTL = std::chrono::minutes(30);
  size_t DesiredThroughs = 1;
  // Counts a service peer's private addresses as dialable (tests on loopback).
  bool KeepPrivateServiceAddrs = false;
  autonat::Settings AutoNAT;
};

class ThroughClient;

// The host's address factory while a through client runs: built before the host (it goes into
// the host's options) and pointed at the client once there is one. Until then, and after the
// client has gone, it passes the base factory's output on. Any thread.
class AddrsHook {
 public:
  explicit AddrsHook(basic::AddrsFactory base = basic::DefaultAddrsFactory);
  basic::AddrsFactory Factory();
  void Set(std::weak_ptr<ThroughClient> c);
  const basic::AddrsFactory& Base() const { return base_; }

 private:
  const basic::AddrsFactory base_;
  platform::concurrency::Mutex mu_;
  std::weak_ptr<ThroughClient> client_ GUARDED_BY(mu_);
};

class ThroughClient : public std::enable_shared_from_this<ThroughClient> {
 public:
  // Starts the client: its own reachability detector over baseAddrs (or `detector` when given),
  // the host's factory pointed at hostAddrs through `hook`, the network watched. `service` is
  // the host's through service; `discover` (finding and advertising service peers) and `router`
  // (addresses of candidates found without any) may be null.
  static std::shared_ptr<ThroughClient> NewThroughClient(
      const platform::concurrency::Context& ctx, basic::BasicHost& host, std::shared_ptr<AddrsHook> hook,
      std::shared_ptr<p2p::through::Through> service, discovery::Discovery* discover,
      core::routing::PeerRouting* router, ClientSettings settings = {}, platform::log::Logger log = {},
      std::shared_ptr<autonat::AutoNAT> detector = nullptr);
  ~ThroughClient();
  ThroughClient(const ThroughClient&) = delete;
  ThroughClient& operator=(const ThroughClient&) = delete;

  // Ends the tasks and waits for them. Idempotent; not from the network pool.
  void Close();

  // The host's factory: the base factory's output, rewritten while private.
  std::vector<multiaddr::Multiaddr> hostAddrs(std::vector<multiaddr::Multiaddr> addrs);
  // What the detector asks peers to dial back: the base factory over every own address.
  std::vector<multiaddr::Multiaddr> baseAddrs();
  // While private: the private addresses of `addrs`, then the through addresses of each
  // service peer in use; cached for CacheLifetime. Otherwise `addrs` unchanged.
  std::vector<multiaddr::Multiaddr> throughAddrs(std::vector<multiaddr::Multiaddr> addrs);

  size_t numThroughs();
  bool usingThrough(const core::peer::ID& p);
  autonat::NATStatus Status();

 private:
  ThroughClient(const platform::concurrency::Context& ctx, basic::BasicHost& host, std::shared_ptr<AddrsHook> hook,
                std::shared_ptr<p2p::through::Through> service, discovery::Discovery* discover,
                core::routing::PeerRouting* router, ClientSettings settings, platform::log::Logger log);
  class Watcher;

  platform::concurrency::Task<void> background();
  platform::concurrency::Task<bool> findThroughServer();
  platform::concurrency::Task<bool> findThroughServerOnce();
  platform::concurrency::Task<platform::Result<std::vector<core::peer::AddrInfo>>> discoverThroughServer();
  std::vector<core::peer::AddrInfo> selectThroughServer(std::vector<core::peer::AddrInfo> found);
  platform::concurrency::Task<bool> tryThroughServer(core::peer::AddrInfo pi);
  platform::concurrency::Task<bool> connect(core::peer::AddrInfo pi);
  platform::concurrency::Task<void> keepAlive(core::peer::ID p, multiaddr::Multiaddr remote);
  platform::concurrency::Task<void> probe(core::peer::ID p);
  platform::concurrency::Task<void> advertise();
  void removeThrough(const core::peer::ID& p);
  void onConnected(core::network::Conn& c);
  void onDisconnected(core::network::Conn& c);
  core::peer::AddrInfo ownRecord();
  bool spawn(platform::concurrency::Task<void> t);

  platform::concurrency::Context ctx_;
  platform::concurrency::CancelFunc cancel_;
  basic::BasicHost& host_;
  core::network::Network* net_;
  std::shared_ptr<AddrsHook> hook_;
  std::shared_ptr<p2p::through::Through> service_;
  discovery::Discovery* discover_;
  core::routing::PeerRouting* router_;
  const ClientSettings settings_;
  const platform::log::Logger log_;
  std::shared_ptr<autonat::AutoNAT> autonat_;
  std::shared_ptr<autonat::AmbientAutoNAT> ownDetector_;
  std::unique_ptr<Watcher> watcher_;
  platform::concurrency::Chan<core::peer::ID> disconnect_;
  platform::concurrency::WaitGroup tasks_;
  std::unique_ptr<discovery::AdvertiseLoop> advertising_;  // written by the advertise task only

  platform::concurrency::Mutex mx_;
  std::set<core::peer::ID> throughs_ GUARDED_BY(mx_);
  autonat::NATStatus status_ GUARDED_BY(mx_) = autonat::NATStatusUnknown;
  std::set<core::peer::ID> discoveredService_ GUARDED_BY(mx_);
  std::optional<std::vector<multiaddr::Multiaddr>> cachedAddrs_ GUARDED_BY(mx_);
  std::chrono::steady_clock::time_point cachedAddrsExpiry_ GUARDED_BY(mx_);
  bool advertiseStarted_ GUARDED_BY(mx_) = false;
  bool closed_ GUARDED_BY(mx_) = false;
};

}  // namespace p2p::host::through
