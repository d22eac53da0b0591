// The peer store contract: what a host knows about other peers (addresses with how long to
// keep them, keys, supported protocols, free-form metadata, latency), and the constants for
// how long an address is kept, by where it came from.
//
// Addresses carry a time to live. ConnectedAddrTTL is the sentinel the swarm gives the
// addresses of a live connection; on disconnection it moves them to RecentlyConnectedAddrTTL
// with UpdateAddrs. An address past its expiry is no longer returned.
//
// Implementations are safe for concurrent use from any thread and never block on I/O.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "multiaddr/multiaddr.h"
#include "p2p/core/crypto/key.h"
#include "p2p/core/peer/peer.h"
#include "platform/error.h"

namespace p2p::core::peerstore {

const platform::Error& ErrNotFound();  // "item not found"

using Duration = std::chrono::nanoseconds;

inline constexpr Duration AddressTTL = std::chrono::hours(1);
inline constexpr Duration TempAddrTTL = std::chrono::minutes(2);
inline constexpr Duration ProviderAddrTTL = std::chrono::minutes(10);
inline constexpr Duration RecentlyConnectedAddrTTL = std::chrono::minutes(10);
inline constexpr Duration OwnObservedAddrTTL = std::chrono::minutes(10);
// Effectively forever.
inline constexpr Duration PermanentAddrTTL = Duration(INT64_MAX);
inline constexpr Duration ConnectedAddrTTL = Duration(INT64_MAX - 1);

// The weight of a new sample in the latency average.
inline constexpr double LatencyEWMASmoothing = 0.1;

class AddrBook {
 public:
  virtual ~AddrBook() = default;
  // Adds addresses kept for `ttl` (nothing for ttl <= 0). An address already known keeps the
  // longer of its TTL and `ttl` and the later expiry.
  virtual void AddAddr(const peer::ID& p, const multiaddr::Multiaddr& addr, Duration ttl) = 0;
  virtual void AddAddrs(const peer::ID& p, const std::vector<multiaddr::Multiaddr>& addrs, Duration ttl) = 0;
  // Sets the TTL of each address to `ttl` whatever it had (ttl <= 0 removes it).
  virtual void SetAddr(const peer::ID& p, const multiaddr::Multiaddr& addr, Duration ttl) = 0;
  virtual void SetAddrs(const peer::ID& p, const std::vector<multiaddr::Multiaddr>& addrs, Duration ttl) = 0;
  // Gives every address of `p` whose TTL is `oldTTL` the TTL `newTTL` from now (newTTL <= 0
  // removes them).
  virtual void UpdateAddrs(const peer::ID& p, Duration oldTTL, Duration newTTL) = 0;
  // The unexpired addresses of `p`, in the order they were first added.
  virtual std::vector<multiaddr::Multiaddr> Addrs(const peer::ID& p) = 0;
  virtual void ClearAddrs(const peer::ID& p) = 0;
  // The peers with at least one unexpired address.
  virtual peer::IDSlice PeersWithAddrs() = 0;
};

class KeyBook {
 public:
  virtual ~KeyBook() = default;
  // The key stored for `p`, else the one inlined in the ID; null when neither exists.
  virtual crypto::PubKeyPtr PubKey(const peer::ID& p) = 0;
  // Refused with "ID does not match PublicKey" unless the key's ID is `p`.
  virtual platform::Result<void> AddPubKey(const peer::ID& p, const crypto::PubKeyPtr& k) = 0;
  virtual crypto::PrivKeyPtr PrivKey(const peer::ID& p) = 0;
  // Refused with "sk is nil (PrivKey)" or "ID does not match PrivateKey".
  virtual platform::Result<void> AddPrivKey(const peer::ID& p, const crypto::PrivKeyPtr& k) = 0;
  virtual peer::IDSlice PeersWithKeys() = 0;
};

class PeerMetadata {
 public:
  virtual ~PeerMetadata() = default;
  // ErrNotFound() when nothing was put under `key`.
  virtual platform::Result<std::any> Get(const peer::ID& p, const std::string& key) = 0;
  virtual platform::Result<void> Put(const peer::ID& p, const std::string& key, std::any value) = 0;
};

class Metrics {
 public:
  virtual ~Metrics() = default;
  // Folds a round-trip sample into the peer's moving average (LatencyEWMASmoothing).
  virtual void RecordLatency(const peer::ID& p, Duration next) = 0;
  // Zero when no sample was recorded.
  virtual Duration LatencyEWMA(const peer::ID& p) = 0;
};

class ProtoBook {
 public:
  virtual ~ProtoBook() = default;
  virtual platform::Result<std::vector<std::string>> GetProtocols(const peer::ID& p) = 0;
  virtual platform::Result<void> AddProtocols(const peer::ID& p, const std::vector<std::string>& protos) = 0;
  virtual platform::Result<void> SetProtocols(const peer::ID& p, const std::vector<std::string>& protos) = 0;
  virtual platform::Result<void> RemoveProtocols(const peer::ID& p, const std::vector<std::string>& protos) = 0;
  // The protocols of `protos` the peer supports, in the order of `protos`.
  virtual platform::Result<std::vector<std::string>> SupportsProtocols(const peer::ID& p,
                                                                       const std::vector<std::string>& protos) = 0;
  // The first of `protos` the peer supports; "" when none.
  virtual platform::Result<std::string> FirstSupportedProtocol(const peer::ID& p,
                                                               const std::vector<std::string>& protos) = 0;
};

class Peerstore : public AddrBook, public KeyBook, public PeerMetadata, public Metrics, public ProtoBook {
 public:
  // Stops the store's background work; the store answers no better afterwards.
  virtual platform::Result<void> Close() = 0;
  // The peer's ID and unexpired addresses.
  virtual peer::AddrInfo PeerInfo(const peer::ID& p) = 0;
  // Every peer with keys or unexpired addresses.
  virtual peer::IDSlice Peers() = 0;
};

}  // namespace p2p::core::peerstore
