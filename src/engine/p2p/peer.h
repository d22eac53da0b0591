// Peers and reactors. A peer is one connected remote node: its multiplexed connection over
// the secret connection, its handshake record and a data store for the reactors. Reactors own
// channels on the switch and receive the peers' whole messages.
//
// Threads: any thread may call a peer's operations. A started peer runs its connection's send
// and receive threads and a metrics thread; a reactor's Receive runs on the peer's receive
// thread, one message at a time per peer. `Join` waits for all of them after the peer stopped
// and must be called from another thread (the switch does it on a thread of its own).
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/libs/cmap/cmap.h"
#include "engine/libs/service/service.h"
#include "engine/p2p/conn/connection.h"
#include "engine/p2p/metrics.h"
#include "engine/p2p/netaddress.h"
#include "engine/p2p/node_info.h"
#include "platform/concurrency/thread.h"

namespace engine::p2p {

class Switch;
class Peer;
using PeerPtr = std::shared_ptr<Peer>;

// The default reactor: owns no channel and ignores every peer and message. Reactors derive
// from it and override what they need. Its calls may come from any thread.
class BaseReactor : public libs::service::BaseService {
 public:
  explicit BaseReactor(std::string name) : BaseService(nullptr, std::move(name)) {}
  virtual void SetSwitch(Switch* sw) { switch_.store(sw); }
  virtual std::vector<conn::ChannelDescriptor> GetChannels() { return {}; }
  // Called before the peer starts; returns the peer the switch goes on with.
  virtual PeerPtr InitPeer(PeerPtr peer) { return peer; }
  virtual void AddPeer(const PeerPtr&) {}
  // `reason` is none for a graceful stop.
  virtual void RemovePeer(const PeerPtr&, const std::optional<platform::Error>& /*reason*/) {}
  // One whole message; the bytes are valid only during the call.
  virtual void Receive(uint8_t /*chID*/, const PeerPtr&, platform::ByteView /*msg*/) {}

 protected:
  Switch* GetSwitch() const { return switch_.load(); }

 private:
  std::atomic<Switch*> switch_{nullptr};
};
using Reactor = BaseReactor;

class Peer : public libs::service::BaseService, public std::enable_shared_from_this<Peer> {
 public:
  Peer() : BaseService(nullptr, "Peer") {}
  virtual const p2p::ID& ID() const = 0;
  virtual bool IsOutbound() const = 0;
  virtual bool IsPersistent() const = 0;
  virtual const DefaultNodeInfo& NodeInfo() const = 0;
  // The dialled address (outbound) or the remote ID with the socket's IP and port (inbound).
  virtual NetAddressPtr SocketAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual p2p::IP RemoteIP() const = 0;
  virtual conn::ConnectionStatus Status() const = 0;
  virtual bool Send(uint8_t chID, platform::Bytes msg) = 0;
  virtual bool TrySend(uint8_t chID, platform::Bytes msg) = 0;
  virtual bool CanSend(uint8_t chID) const = 0;
  virtual std::optional<std::any> Get(const std::string& key) const = 0;
  virtual void Set(const std::string& key, std::any value) = 0;
  virtual platform::Result<void> CloseConn() = 0;
  // Sends what is queued, then stops the connection; the peer itself is not marked stopped.
  virtual void FlushStop() = 0;
  // Waits for the peer's threads after it stopped; never from one of them.
  virtual void Join() {}
};

// What the transport needs to build a peer: the switch's channels and callbacks.
struct peerConfig {
  std::vector<conn::ChannelDescriptor> chDescs;
  std::function<void(const PeerPtr&, const platform::Error&)> onPeerError;
  bool outbound = false;
  std::function<bool(const NetAddress&)> isPersistent;
  std::shared_ptr<const std::map<uint8_t, Reactor*>> reactorsByCh;
  Metrics metrics;
};

// The connection half of a peer.
struct peerConn {
  bool outbound = false;
  bool persistent = false;
  conn::NetConnPtr conn;
  NetAddressPtr socketAddr;
  p2p::IP ip;  // empty in normal use; RemoteIP answers it when set
};

inline constexpr auto metricsTickerDuration = std::chrono::seconds(10);

// Builds a peer over a secret connection (not started).
PeerPtr newPeer(peerConn pc, const conn::MConnConfig& mConfig, DefaultNodeInfo nodeInfo,
                std::shared_ptr<const std::map<uint8_t, Reactor*>> reactorsByCh,
                const std::vector<conn::ChannelDescriptor>& chDescs,
                std::function<void(const PeerPtr&, const platform::Error&)> onPeerError, Metrics metrics);

}  // namespace engine::p2p
