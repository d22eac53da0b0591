// The QUIC server: accepts connections on a UDP socket its caller owns. It sees only the
// datagrams no connection claimed (long headers of unknown IDs): it answers versions it does
// not speak with Version Negotiation, asks unvalidated clients to retry when the settings say
// so, refuses new connections while too many wait to be accepted or are still in their
// handshake, and makes a session for each accepted Initial. Sessions whose handshake completed
// are offered to Accept one at a time.
//
// Threads (D30): unknown datagrams are served one at a time by one bounded serial queue (a
// full queue drops them); each session's wait for its handshake and its place in the accept
// queue is a coroutine that ends with the session or the server. Any thread may call Accept
// and Close; Close never holds the server's lock while the socket's map works, so a socket
// failure reported at the same moment never waits on it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/concurrency/serial_queue.h"
#include "quic/session.h"

namespace quic {

class Listener {
 public:
  virtual ~Listener() = default;
  virtual Result<std::shared_ptr<Session>> Accept(const Context& ctx) = 0;
  virtual Task<Result<std::shared_ptr<Session>>> AsyncAccept(Context ctx) = 0;
  virtual Addr Addr_() const = 0;
  virtual Result<void> Close() = 0;
};

class baseServer final : public Listener,
                         public unknownPacketHandler,
                         public std::enable_shared_from_this<baseServer> {
 public:
  Result<std::shared_ptr<Session>> Accept(const Context& ctx) override;
  Task<Result<std::shared_ptr<Session>>> AsyncAccept(Context ctx) override;
  Addr Addr_() const override { return conn_->LocalAddr(); }
  Result<void> Close() override;

  void handlePacket(receivedPacket p) override;
  void setCloseError(const Error& err) override;

  // Sessions waiting in the accept queue, and sessions still in their handshake.
  int sessionQueueLen() const { return sessionQueueLen_.load(); }
  int handshaking() const { return handshaking_.load(); }
  // Any thread, at any time: the datagrams being served meanwhile log to either logger.
  void setLogger(std::shared_ptr<utils::Logger> l);
  ~baseServer() override;

 private:
  // Tests hold the packet queue busy to see what its close does to what waits in it.
  friend struct serverQueueAccess;
  friend Result<std::shared_ptr<baseServer>> listen(std::shared_ptr<packetConn>,
                                                    const handshake::TLSConfig*, const Config*, bool);
  baseServer() = default;

  static Task<void> handlePacketTask(std::shared_ptr<baseServer> self, ownedPacket p);
  Task<bool> handlePacketImpl(receivedPacket& p);
  Task<Result<std::shared_ptr<quicSession>>> handleInitialImpl(receivedPacket& p, const wire::Header& hdr);
  std::shared_ptr<quicSession> createNewSession(const Addr& remoteAddr,
                                                std::optional<ConnectionID> origDestConnID,
                                                const ConnectionID& clientDestConnID,
                                                const ConnectionID& destConnID,
                                                const ConnectionID& srcConnID, protocol::VersionNumber v);
  static Task<void> handleNewSession(std::shared_ptr<baseServer> self, std::shared_ptr<quicSession> s);
  Task<Result<void>> sendRetry(const Addr& remoteAddr, const wire::Header& hdr);
  Task<Result<void>> sendServerBusy(const Addr& remoteAddr, const wire::Header& hdr);
  Task<void> sendVersionNegotiationPacket(const receivedPacket& p, const wire::Header& hdr);

  std::mutex mutex_;
  bool acceptEarlySessions_ = false;
  handshake::TLSConfig tlsConf_;
  std::shared_ptr<const Config> config_;
  std::shared_ptr<packetConn> conn_;
  std::shared_ptr<handshake::TokenGenerator> tokenGenerator_;
  std::shared_ptr<packetHandlerManager> sessionHandler_;
  std::optional<Error> serverError_;
  Chan<Empty> errorChan_ = Chan<Empty>::Make(0);
  bool closed_ = false;
  Chan<std::shared_ptr<quicSession>> sessionQueue_ = Chan<std::shared_ptr<quicSession>>::Make(0);
  std::atomic<int> sessionQueueLen_{0};
  std::atomic<int> handshaking_{0};
  std::shared_ptr<utils::Logger> logger() const;

  mutable std::mutex loggerMutex_;
  std::shared_ptr<utils::Logger> logger_;  // guarded by loggerMutex_ once the server is shared
  std::unique_ptr<platform::concurrency::SerialQueue> queue_;
};

// Listens on `conn` (which stays the caller's). TLS settings are required.
Result<std::shared_ptr<baseServer>> Listen(std::shared_ptr<packetConn> conn,
                                           const handshake::TLSConfig* tlsConf, const Config* config);
Result<std::shared_ptr<baseServer>> listen(std::shared_ptr<packetConn> conn,
                                           const handshake::TLSConfig* tlsConf, const Config* config,
                                           bool acceptEarly);

}  // namespace quic
