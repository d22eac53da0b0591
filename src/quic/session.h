// One QUIC connection (draft 24), on either side. A session owns every per-connection part
// (packer and unpacker, sent- and received-packet handlers, handshake driver and crypto
// streams, streams map, framer and queues, connection IDs, flow control, send queue, timer)
// and drives them from one run loop.
//
// Threads (D30): a session has a serial queue of its own on the network pool. Its run loop is a
// coroutine on that queue that waits (without a thread) for a close request, a received packet,
// a send signal, the handshake's completion or its deadline timer; the writer that hands packets
// to the socket is a second coroutine on the same queue. The handshake driver runs inside the
// loop. Other threads reach a session only through queues: handlePacket, the stream callbacks
// and the close requests never wait, and the streams map and framer lock themselves. Close,
// CloseWithError and destroy wait for the loop to end (from a thread outside the network pool;
// on a network thread destroy only queues its request).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "platform/concurrency/serial_queue.h"
#include "quic/config.h"
#include "quic/conn.h"
#include "quic/conn_id_generator.h"
#include "quic/conn_id_manager.h"
#include "quic/crypto_stream.h"
#include "quic/framer.h"
#include "quic/internal/ackhandler/received_packet_handler.h"
#include "quic/internal/ackhandler/sent_packet_handler.h"
#include "quic/internal/handshake/crypto_setup.h"
#include "quic/internal/utils/timer.h"
#include "quic/internal/wire/frame_parser.h"
#include "quic/packet_packer.h"
#include "quic/packet_unpacker.h"
#include "quic/retransmission_queue.h"
#include "quic/streams_map.h"
#include "quic/window_update_queue.h"

namespace quic {

// "closing session in order to recreate it": the run result of a session closed for a version
// switch.
const Error& errCloseForRecreating();

// The connection as applications see it.
class Session {
 public:
  virtual ~Session() = default;
  virtual Result<std::shared_ptr<Stream>> AcceptStream(const platform::concurrency::Context& ctx) = 0;
  virtual Task<Result<std::shared_ptr<Stream>>> AsyncAcceptStream(platform::concurrency::Context ctx) = 0;
  virtual Result<std::shared_ptr<ReceiveStream>> AcceptUniStream(const platform::concurrency::Context& ctx) = 0;
  virtual Result<std::shared_ptr<Stream>> OpenStream() = 0;
  virtual Result<std::shared_ptr<Stream>> OpenStreamSync(const platform::concurrency::Context& ctx) = 0;
  virtual Task<Result<std::shared_ptr<Stream>>> AsyncOpenStreamSync(platform::concurrency::Context ctx) = 0;
  virtual Result<std::shared_ptr<SendStream>> OpenUniStream() = 0;
  virtual Result<std::shared_ptr<SendStream>> OpenUniStreamSync(const platform::concurrency::Context& ctx) = 0;
  virtual Result<void> Close() = 0;
  virtual Result<void> CloseWithError(protocol::ApplicationErrorCode code, const std::string& desc) = 0;
  virtual handshake::ConnectionState ConnectionState() const = 0;
  // Ends when the run loop has ended.
  virtual platform::concurrency::Context Context() const = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;
};

// What the server and client use.
class quicSession : public Session, public packetHandler {
 public:
  // One Close serves both interfaces.
  using Session::Close;
  virtual protocol::VersionNumber GetVersion() const = 0;
  // Ends when the handshake completes.
  virtual platform::concurrency::Context HandshakeComplete() const = 0;
  // Closed when the peer's transport parameters were accepted.
  virtual Chan<Empty> earlySessionReady() const = 0;
  // Destroys the session for a version switch; the next Initial packet number.
  virtual PacketNumber closeForRecreating() = 0;
  virtual void closeRemote(const Error& e) = 0;
  // Starts the run loop on the session's queue.
  virtual void run() = 0;
  // The error the run loop ended with (none for a plain Close); valid once Context() ended.
  virtual std::optional<Error> runError() const = 0;
};

// Everything a session sends after it closed locally: the CONNECTION_CLOSE packet, again on the
// 1st, 2nd, 4th, 8th ... packet that still arrives.
class closedLocalSession final : public packetHandler,
                                 public std::enable_shared_from_this<closedLocalSession> {
 public:
  closedLocalSession(std::shared_ptr<connection> c, Bytes connClosePacket,
                     protocol::Perspective p, std::shared_ptr<utils::Logger> logger)
      : conn_(std::move(c)), connClosePacket_(std::move(connClosePacket)), perspective_(p),
        logger_(std::move(logger)) {}
  void handlePacket(receivedPacket p) override;
  Result<void> Close() override;
  void destroy(const Error&) override { closed_ = true; }
  protocol::Perspective getPerspective() const override { return perspective_; }
  uint64_t counter() const { return counter_.load(); }

 private:
  std::shared_ptr<connection> conn_;
  Bytes connClosePacket_;
  std::atomic<uint64_t> counter_{0};
  std::atomic<bool> closed_{false};
  protocol::Perspective perspective_;
  std::shared_ptr<utils::Logger> logger_;
};

// Absorbs what still arrives after the peer closed.
class closedRemoteSession final : public packetHandler {
 public:
  explicit closedRemoteSession(protocol::Perspective p) : perspective_(p) {}
  void handlePacket(receivedPacket p) override;
  Result<void> Close() override { return {}; }
  void destroy(const Error&) override {}
  protocol::Perspective getPerspective() const override { return perspective_; }

 private:
  protocol::Perspective perspective_;
};

std::shared_ptr<quicSession> newSession(
    std::shared_ptr<connection> conn, std::shared_ptr<sessionRunner> runner,
    std::optional<ConnectionID> origDestConnID, ConnectionID clientDestConnID,
    ConnectionID destConnID, ConnectionID srcConnID, StatelessResetToken statelessResetToken,
    std::shared_ptr<const Config> conf, const handshake::TLSConfig& tlsConf,
    std::shared_ptr<handshake::TokenGenerator> tokenGenerator,
    std::shared_ptr<utils::Logger> logger, protocol::VersionNumber v);

std::shared_ptr<quicSession> newClientSession(
    std::shared_ptr<connection> conn, std::shared_ptr<sessionRunner> runner,
    ConnectionID destConnID, ConnectionID srcConnID, std::shared_ptr<const Config> conf,
    const handshake::TLSConfig& tlsConf, PacketNumber initialPacketNumber,
    protocol::VersionNumber initialVersion, std::shared_ptr<utils::Logger> logger,
    protocol::VersionNumber v);

// Counters of one session for tests: run loop wake-ups, bytes sent and received, and the
// congestion window and bytes in flight as the loop's last wake left them.
struct sessionStats {
  uint64_t loopIterations = 0;
  uint64_t bytesSent = 0;
  uint64_t bytesReceived = 0;
  ByteCount congestionWindow = 0;
  ByteCount bytesInFlight = 0;
};
sessionStats statsOf(const quicSession& s);

}  // namespace quic
