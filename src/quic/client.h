// The QUIC client: dials one connection over a UDP socket its caller supplies and returns the
// session once the handshake completed. It owns the session's first connection ID in the
// socket's packet handler map, so it sees a Version Negotiation packet before the session
// does: it then picks another version and starts again with a fresh session that continues the
// packet numbers. Everything else goes straight to the current session.
//
// Threads: AsyncDialContext waits without a thread; DialContext blocks a thread outside the network
// pool. handlePacket runs on the map's read loop and never waits; a Version Negotiation packet
// is handled on the blocking pool.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "quic/session.h"

namespace quic {

class client final : public packetHandler, public std::enable_shared_from_this<client> {
 public:
  void handlePacket(receivedPacket p) override;
  Result<void> Close() override;
  void destroy(const Error& err) override;
  protocol::Perspective getPerspective() const override { return protocol::PerspectiveClient; }
  protocol::VersionNumber GetVersion();

 private:
  friend Task<Result<std::shared_ptr<Session>>> AsyncDialContext(
      Context, std::shared_ptr<packetConn>, Addr, std::string, handshake::TLSConfig, std::optional<Config>);
  client() = default;
  Task<Result<void>> dial(const Context& ctx);
  void createNewTLSSession();
  Task<Result<void>> establishSecureConnection(const Context& ctx);
  void handleVersionNegotiationPacket(receivedPacket p);
  std::shared_ptr<quicSession> currentSession();

  std::mutex mutex_;
  std::shared_ptr<connection> conn_;
  std::shared_ptr<packetHandlerManager> packetHandlers_;
  std::atomic<bool> versionNegotiated_{false};
  bool receivedVersionNegotiationPacket_ = false;
  handshake::TLSConfig tlsConf_;
  std::shared_ptr<const Config> config_;
  ConnectionID srcConnID_;
  ConnectionID destConnID_;
  PacketNumber initialPacketNumber_ = 0;
  protocol::VersionNumber initialVersion_ = 0;
  protocol::VersionNumber version_ = 0;
  std::shared_ptr<quicSession> session_;
  std::shared_ptr<utils::Logger> logger_;
};

// Dials `remoteAddr` over `conn` (which stays the caller's). Without a server name in `tlsConf`,
// `host` (without its port, when it has one) becomes it; a host text the splitter refuses fails
// the dial. The server name is never sent: it names the peer in logs and keys stored tokens. The awaitable form holds no thread while the handshake runs; the
// blocking form is for threads outside the network pool.
Task<Result<std::shared_ptr<Session>>> AsyncDialContext(Context ctx, std::shared_ptr<packetConn> conn,
                                                        Addr remoteAddr, std::string host,
                                                        handshake::TLSConfig tlsConf,
                                                        std::optional<Config> config);
Result<std::shared_ptr<Session>> DialContext(const Context& ctx, std::shared_ptr<packetConn> conn,
                                             const Addr& remoteAddr, const std::string& host,
                                             const handshake::TLSConfig* tlsConf,
                                             const Config* config);

}  // namespace quic
