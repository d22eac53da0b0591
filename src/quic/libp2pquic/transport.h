// The QUIC transport for the libp2p host: connections come out of the QUIC handshake already
// authenticated (libp2p TLS: each side's certificate carries its host key) and multiplexed
// (QUIC streams are the connection's streams), so the swarm runs no upgrade over them. Sockets
// are shared through the reuse layer: dials leave from the listening socket.
//
// Settings are fixed: draft 24, 4-byte connection IDs, no Retry (every Initial is accepted), at
// most 1000 bidirectional streams from a peer and no unidirectional ones, stream and connection
// windows up to 3 MiB and 4.5 MiB, keep-alive on. The stateless reset key is derived from the
// host key, so a restarted host answers the packets of connections it forgot with resets that
// the peer recognises, and the peer ends such a connection at once instead of after its idle
// time-out. Each socket binds that key to its own address before it derives a token, so no
// socket of the host can produce the token of a connection that lives on another.
//
// Threads (D30): the awaitable forms hold no thread; each dialled connection has one coroutine
// that gives its socket use back when the connection ends. Any thread may call.
#pragma once

#include <memory>

#include "p2p/core/transport/transport.h"
#include "quic/libp2pquic/reuse.h"
#include "quic/server.h"

namespace quic::libp2pquic {

namespace tpt = p2p::core::transport;

// The QUIC settings of the transport, less the stateless reset key (see statelessResetKey).
const Config& quicConfig();
// The stateless reset key of a host: the same for the same host key, across restarts, and
// telling nothing of the key itself.
platform::Bytes statelessResetKey(const p2p::core::crypto::PrivKey& key);
// The single-component multiaddress /quic.
const multiaddr::Multiaddr& quicMA();

// An ip4, ip6, dns, dns4, dns6 or dnsaddr component, then udp, then quic, and nothing else.
bool IsQuicMultiaddr(const multiaddr::Multiaddr& m);
platform::Result<multiaddr::Multiaddr> toQuicMultiaddr(const Addr& a);
platform::Result<Addr> fromQuicMultiaddr(const multiaddr::Multiaddr& m);

class transport final : public tpt::Transport,
                        public tpt::Closer,
                        public std::enable_shared_from_this<transport> {
 public:
  // Closes the shared sockets (see reuse::Close): connections still on them end, and later
  // dials and listens fail.
  platform::Result<void> Close() override;
  bool CanDial(const multiaddr::Multiaddr& addr) const override { return IsQuicMultiaddr(addr); }
  platform::Result<std::shared_ptr<tpt::CapableConn>> Dial(const platform::concurrency::Context& ctx,
                                                           const multiaddr::Multiaddr& addr,
                                                           const p2p::core::peer::ID& p) override;
  Task<platform::Result<std::shared_ptr<tpt::CapableConn>>> AsyncDial(
      platform::concurrency::Context ctx, multiaddr::Multiaddr addr, p2p::core::peer::ID p) override;
  platform::Result<std::shared_ptr<tpt::Listener>> Listen(const multiaddr::Multiaddr& addr) override;
  std::vector<int> Protocols() const override { return {multiaddr::P_QUIC}; }
  bool Proxy() const override { return false; }
  std::string TypeName() const override { return "*libp2pquic.transport"; }
  std::string String() const override { return "QUIC"; }

  const p2p::core::peer::ID& LocalPeer() const { return localPeer_; }
  connManager& sockets() { return connManager_; }
  // quicConfig() with this host's stateless reset key.
  const Config& config() const { return config_; }

 private:
  friend platform::Result<std::shared_ptr<transport>> NewTransport(p2p::core::crypto::PrivKeyPtr key);
  p2p::core::crypto::PrivKeyPtr privKey_;
  p2p::core::peer::ID localPeer_;
  libp2ptls::Identity identity_;
  Config config_;
  connManager connManager_;
};

platform::Result<std::shared_ptr<transport>> NewTransport(p2p::core::crypto::PrivKeyPtr key);

}  // namespace quic::libp2pquic
