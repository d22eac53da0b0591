// The in-memory peer store (core/peerstore/peerstore.h).
//
// Memory stays bounded by expiry: a sweep, run by a thread the store owns every
// `sweepInterval`, removes expired addresses and forgets every peer left with no unexpired
// address and no private key (its public key, protocols, metadata and latency go too; identify
// learns them again on the next connection). The addresses of live connections carry
// ConnectedAddrTTL and never expire, so a connected peer is never forgotten. A peer's protocol
// list is capped at kMaxProtocols, and its addresses at kMaxAddrsPerPeer.
//
// Close (or the destructor) stops and joins the sweeper. Every method is safe from any thread;
// none waits for anything but the store's lock.
#pragma once

#include <atomic>
#include <functional>
#include <unordered_map>
#include <memory>
#include <random>

#include "p2p/core/peerstore/peerstore.h"
#include "platform/concurrency/chan.h"
#include "platform/concurrency/mutex.h"
#include "platform/concurrency/thread.h"

namespace p2p::peerstore::pstoremem {

namespace ps = core::peerstore;
using Clock = std::chrono::steady_clock;

inline constexpr size_t kMaxProtocols = 1024;

// The most addresses kept for one peer. A peer names its own addresses (in identify, in the
// provider records it announces), so without a bound one peer could grow the store without
// end: a single DHT request can list some 200,000. A legitimate peer has a few dozen at most
// (each interface, IPv4 and IPv6, each transport, a few relays). At the bound a new address
// takes the place of the entry that expires soonest, and only if that entry would expire before
// the new one: a flood of short-lived addresses never pushes out longer-lived ones. Permanent
// addresses and those a connection of ours was on (while they live, also after the
// disconnection) never make room for another peer's word: a DHT answer or provider record
// that names the peer cannot push out the address we reach it on.
inline constexpr size_t kMaxAddrsPerPeer = 64;

// The most addresses and peers kept in all. Peer IDs cost nothing to make, and a DHT answer or
// provider record names other peers with their addresses, so the per-peer bound alone leaves
// the store open to any number of peers. At the bound expired entries make room first, then a
// random entry that is neither a connection's nor permanent (one of a peer that only others
// named first; at the peer bound, such a peer whole), so newcomers still get in; the
// connections' addresses and permanent ones are never pushed out, and always go in.
// Some 256 K addresses are a few tens of MiB; an ordinary node keeps a few thousand.
inline constexpr size_t kMaxAddrs = size_t{1} << 18;
inline constexpr size_t kMaxPeers = size_t{1} << 16;

// "too many protocols"
const platform::Error& ErrTooManyProtocols();

struct Options {
  std::chrono::steady_clock::duration sweepInterval = std::chrono::hours(1);
  // The time source (tests move time by hand).
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

class Peerstore final : public ps::Peerstore {
 public:
  explicit Peerstore(Options opts = {});
  ~Peerstore() override;

  // AddrBook
  void AddAddr(const core::peer::ID& p, const multiaddr::Multiaddr& addr, ps::Duration ttl) override;
  void AddAddrs(const core::peer::ID& p, const std::vector<multiaddr::Multiaddr>& addrs, ps::Duration ttl) override;
  void SetAddr(const core::peer::ID& p, const multiaddr::Multiaddr& addr, ps::Duration ttl) override;
  void SetAddrs(const core::peer::ID& p, const std::vector<multiaddr::Multiaddr>& addrs, ps::Duration ttl) override;
  void UpdateAddrs(const core::peer::ID& p, ps::Duration oldTTL, ps::Duration newTTL) override;
  std::vector<multiaddr::Multiaddr> Addrs(const core::peer::ID& p) override;
  void ClearAddrs(const core::peer::ID& p) override;
  core::peer::IDSlice PeersWithAddrs() override;

  // KeyBook
  core::crypto::PubKeyPtr PubKey(const core::peer::ID& p) override;
  platform::Result<void> AddPubKey(const core::peer::ID& p, const core::crypto::PubKeyPtr& k) override;
  core::crypto::PrivKeyPtr PrivKey(const core::peer::ID& p) override;
  platform::Result<void> AddPrivKey(const core::peer::ID& p, const core::crypto::PrivKeyPtr& k) override;
  core::peer::IDSlice PeersWithKeys() override;

  // PeerMetadata
  platform::Result<std::any> Get(const core::peer::ID& p, const std::string& key) override;
  platform::Result<void> Put(const core::peer::ID& p, const std::string& key, std::any value) override;

  // Metrics
  void RecordLatency(const core::peer::ID& p, ps::Duration next) override;
  ps::Duration LatencyEWMA(const core::peer::ID& p) override;

  // ProtoBook
  platform::Result<std::vector<std::string>> GetProtocols(const core::peer::ID& p) override;
  platform::Result<void> AddProtocols(const core::peer::ID& p, const std::vector<std::string>& protos) override;
  platform::Result<void> SetProtocols(const core::peer::ID& p, const std::vector<std::string>& protos) override;
  platform::Result<void> RemoveProtocols(const core::peer::ID& p, const std::vector<std::string>& protos) override;
  platform::Result<std::vector<std::string>> SupportsProtocols(const core::peer::ID& p,
                                                               const std::vector<std::string>& protos) override;
  platform::Result<std::string> FirstSupportedProtocol(const core::peer::ID& p,
                                                       const std::vector<std::string>& protos) override;

  platform::Result<void> Close() override;
  core::peer::AddrInfo PeerInfo(const core::peer::ID& p) override;
  core::peer::IDSlice Peers() override;

  // Runs one sweep now (the sweeper's work).
  void Sweep();

 private:
  struct Record;
  Record& RecordOf(const core::peer::ID& p) REQUIRES(mu_);
  Record* Find(const core::peer::ID& p) REQUIRES(mu_);
  void sweepLocked(Clock::time_point now) REQUIRES(mu_);
  // Whether an address of `p` of this TTL that the store does not hold yet may go in.
  bool roomFor(const core::peer::ID& p, ps::Duration ttl, Clock::time_point now) REQUIRES(mu_);
  void addNewAddr(Record*& r, const core::peer::ID& p, const multiaddr::Multiaddr& a, ps::Duration ttl,
                  Clock::time_point exp, Clock::time_point now) REQUIRES(mu_);
  // A random peer other than `except` (null when the draw hits `except` or the store is empty).
  Record* samplePeer(const core::peer::ID& except, core::peer::ID* id) REQUIRES(mu_);
  // Removes one random address that may make room (see kMaxAddrs), or a whole peer that only
  // others named; false when a few tries found none.
  bool evictAddr(const core::peer::ID& except) REQUIRES(mu_);
  bool evictPeer(const core::peer::ID& except) REQUIRES(mu_);
  static constexpr int kEvictionTries = 64;

  const Options opts_;
  platform::concurrency::Mutex mu_;
  std::unordered_map<core::peer::ID, Record, core::peer::IDHash> peers_ GUARDED_BY(mu_);
  size_t addrCount_ GUARDED_BY(mu_) = 0;
  Clock::time_point lastSweep_ GUARDED_BY(mu_){};
  std::minstd_rand rng_ GUARDED_BY(mu_){std::random_device{}()};
  std::atomic<bool> closed_{false};
  platform::concurrency::Chan<platform::concurrency::Empty> stop_;
  platform::concurrency::Thread sweeper_;
};

}  // namespace p2p::peerstore::pstoremem
