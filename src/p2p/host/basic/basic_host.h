// The basic host: the node's libp2p host. It binds a network (the swarm) to a
// multistream-select protocol muxer, the identify service, an optional ping service, a
// connection manager and an event bus. Inbound streams are negotiated against the muxer's
// handlers (bounded by the negotiation time-out) and handed to the chosen handler on the
// stream's own task; outbound streams go to the first protocol the peer is known to speak
// (negotiated lazily, with the stream's first write) or are selected in the caller's order.
// Every new connection, inbound or dialled, is identified.
//
// An inbound stream, from its arrival until its handler returns, counts against a bound per peer
// (HostOpts::MaxInboundStreamsPerPeer) and one for all peers together (MaxInboundStreams): peer
// IDs cost nothing and each held stream costs memory, so one past either is reset at once,
// before its protocol is negotiated. The protocols keep tighter bounds of their own.
//
// The host's advertised addresses are its interface listen addresses, the external addresses
// of its port mappings (when a NAT manager found a gateway) or else the addresses peers
// observed for it, after the address factory; once started, a watcher pushes identify to the
// connected peers when that list changes (checked every minute).
//
// Everything the host starts runs as coroutines on the network pool and belongs to the host's
// process: Close (or the end of the context given to NewHost) stops the watcher, the identify
// service, the connection manager and the network, in that order. Close blocks: call it from a
// thread outside the network pool. Every other call may come from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "multiaddr/madns/madns.h"
#include "p2p/core/connmgr/connmgr.h"
#include "p2p/core/event/bus.h"
#include "p2p/core/event/protocols.h"
#include "p2p/core/host/host.h"
#include "p2p/core/network/peer_stream_counts.h"
#include "p2p/host/basic/natmgr.h"
#include "p2p/protocol/identify/id.h"
#include "p2p/protocol/ping/ping.h"
#include "platform/concurrency/mutex.h"
#include "platform/concurrency/process_tree.h"
#include "platform/log/logger.h"

namespace p2p::host::basic {

// Rewrites the advertised address list.
using AddrsFactory = std::function<std::vector<multiaddr::Multiaddr>(std::vector<multiaddr::Multiaddr>)>;
std::vector<multiaddr::Multiaddr> DefaultAddrsFactory(std::vector<multiaddr::Multiaddr> addrs);

// How long an inbound stream may take to choose its protocol.
inline constexpr std::chrono::seconds DefaultNegotiationTimeout{60};
// How often the address watcher compares the advertised addresses with the last pushed ones.
inline constexpr std::chrono::seconds addrChangeTickrate{60};
// Inbound streams held at once by one peer and by all peers together.
inline constexpr size_t DefaultMaxInboundStreamsPerPeer = 256;
inline constexpr size_t DefaultMaxInboundStreams = 4096;
// A Connect resolves fewer DNS addresses than this.
inline constexpr int maxAddressResolution = 32;

struct HostOpts {
  // Replaces the muxer NewHost makes.
  std::shared_ptr<core::host::ProtocolMux> MultistreamMuxer;
  // When not zero, replaces DefaultNegotiationTimeout; a negative value sets no deadline.
  std::chrono::nanoseconds NegotiationTimeout{0};
  basic::AddrsFactory AddrsFactory;
  // Replaces the process-wide resolver; must outlive the host.
  const multiaddr::madns::Resolver* MultiaddrResolver = nullptr;
  // When set, called once with the network and the host's logger; the manager's mappings join
  // the addresses.
  std::function<std::shared_ptr<basic::NATManager>(core::network::Network&, const platform::log::Logger&)>
      NATManager;
  // Used (and its notifiee registered on the network) when set; else the one that does nothing.
  std::shared_ptr<core::connmgr::ConnManager> ConnManager;
  bool EnablePing = false;
  // The identify agent version; identify's default when empty.
  std::string UserAgent;
  // Inbound streams held at once (zero: the defaults above).
  size_t MaxInboundStreamsPerPeer = 0;
  size_t MaxInboundStreams = 0;
};

class BasicHost final : public core::host::Host, public std::enable_shared_from_this<BasicHost> {
 public:
  // Builds the host on `net` and installs its connection and stream handlers: inbound streams
  // are served from here on. The host closes when `ctx` ends.
  static platform::Result<std::shared_ptr<BasicHost>> NewHost(const platform::concurrency::Context& ctx,
                                                              std::shared_ptr<core::network::Network> net,
                                                              HostOpts opts,
                                                              platform::log::Logger log = platform::log::Logger());
  ~BasicHost() override;

  // Starts the address watcher.
  void Start();

  core::peer::ID ID() const override { return network_->LocalPeer(); }
  core::peerstore::Peerstore& Peerstore() override { return network_->Peerstore(); }
  core::network::Network& Network() override { return *network_; }
  core::host::ProtocolMux& Mux() override { return *mux_; }
  core::event::Bus& EventBus() override { return eventbus_; }
  protocol::identify::IDService& IDService() { return *ids_; }
  core::connmgr::ConnManager& ConnManager() { return *cmgr_; }
  protocol::ping::PingService* Pings() { return pings_.get(); }
  // Null unless the options named a NAT manager.
  basic::NATManager* NATManager() { return natmgr_.get(); }

  void SetStreamHandler(const core::protocol::ID& pid, core::network::StreamHandler handler) override;
  void SetStreamHandlerMatch(const core::protocol::ID& pid, std::function<bool(const std::string&)> match,
                             core::network::StreamHandler handler) override;
  void RemoveStreamHandler(const core::protocol::ID& pid) override;
  core::network::Task<platform::Result<core::network::StreamPtr>> NewStream(
      platform::concurrency::Context ctx, core::peer::ID p, std::vector<core::protocol::ID> pids) override;
  core::network::Task<platform::Result<void>> Connect(platform::concurrency::Context ctx,
                                                      core::peer::AddrInfo pi) override;
  platform::Result<void> Close() override;

  // Every address of the host before the address factory, without repeats: the interface
  // listen addresses; then, without port mappings, the addresses peers observed; with them,
  // each listen address's external counterpart (and, when the gateway's IP is not public, the
  // public IPs peers observed for that listen address with the external port).
  std::vector<multiaddr::Multiaddr> AllAddrs() const;
  std::vector<multiaddr::Multiaddr> Addrs() const override;
  // Pushes identify to the connected peers when Addrs changed since the last push.
  void PushIdentify();

  // The inbound stream handler the network runs per stream (public for tests).
  core::network::Task<void> newStreamHandler(core::network::StreamPtr s);
  // Inbound streams held now, of all peers.
  size_t InboundStreams();

 private:
  BasicHost(std::shared_ptr<core::network::Network> net, platform::log::Logger log);

  core::network::Task<void> newConnHandler(core::network::ConnPtr c);
  core::network::Task<platform::Result<std::vector<multiaddr::Multiaddr>>> resolveAddrs(
      platform::concurrency::Context ctx, core::peer::AddrInfo pi);
  core::network::Task<platform::Result<void>> dialPeer(platform::concurrency::Context ctx, core::peer::ID p);
  core::network::Task<void> background(platform::concurrency::Context ctx);
  void emitProtocols(core::event::EvtLocalProtocolsUpdated evt);
  // Counts an inbound stream of `p`, false past a bound; giveInbound takes it back.
  bool takeInbound(const core::peer::ID& p);
  void giveInbound(const core::peer::ID& p);
  platform::Result<void> teardown();

  std::shared_ptr<core::network::Network> network_;
  std::shared_ptr<core::host::ProtocolMux> mux_;
  std::shared_ptr<protocol::identify::IDService> ids_;
  std::unique_ptr<protocol::ping::PingService> pings_;
  std::shared_ptr<basic::NATManager> natmgr_;
  const multiaddr::madns::Resolver* maResolver_;
  std::shared_ptr<core::connmgr::ConnManager> cmgr_;
  core::event::Bus eventbus_;
  host::basic::AddrsFactory addrsFactory_;
  std::chrono::nanoseconds negtimeout_ = DefaultNegotiationTimeout;
  std::shared_ptr<platform::concurrency::Process> proc_;
  std::shared_ptr<core::event::Emitter<core::event::EvtLocalProtocolsUpdated>> evtLocalProtocolsUpdated_;
  platform::log::Logger log_;

  platform::concurrency::Mutex mx_;
  std::optional<std::vector<multiaddr::Multiaddr>> lastAddrs_ GUARDED_BY(mx_);

  // Inbound streams held now: by peer and in all.
  size_t maxInboundPerPeer_ = DefaultMaxInboundStreamsPerPeer;
  size_t maxInbound_ = DefaultMaxInboundStreams;
  platform::concurrency::Mutex streamsMx_;
  core::network::PeerStreamCounts inbound_ GUARDED_BY(streamsMx_);
};

// True when `a` and `b` hold the same addresses, in any order.
bool sameAddrs(const std::vector<multiaddr::Multiaddr>& a, const std::vector<multiaddr::Multiaddr>& b);
// `addrs` with repeats removed (first occurrences kept, in order).
std::vector<multiaddr::Multiaddr> dedupAddrs(std::vector<multiaddr::Multiaddr> addrs);

}  // namespace p2p::host::basic
