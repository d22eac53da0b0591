// How one QUIC connection reaches its peer through a shared UDP socket (`conn`), the one-slot
// hand-over of packed packets to a session's writer (`sendQueue`), and the process-wide
// multiplexer that gives each socket exactly one packet handler map.
//
// Threads: any thread may call a conn or the multiplexer. A send queue has one sending task and
// one writer task (both on the session's serial queue); Close may come from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "platform/concurrency/awaitable.h"
#include "quic/packet_handler_map.h"
#include "quic/packet_packer.h"

namespace quic {

// The datagram path to one peer.
class connection {
 public:
  virtual ~connection() = default;
  // Sends `b` as one datagram to the current remote address.
  virtual Task<Result<void>> Write(ByteView b) = 0;
  // Sends each of `bs` as one datagram, in order; the socket may take them in one system call.
  // By default one Write each.
  virtual Task<Result<void>> WriteBatch(std::span<const ByteView> bs);
  virtual void SetCurrentRemoteAddr(Addr a) = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;
};

// Holds the socket weakly: its packet handler map and its owner keep it, and a closed session
// waiting out its removal delay must not keep a socket (and its executor) alive beyond them.
class conn final : public connection {
 public:
  conn(const std::shared_ptr<packetConn>& pconn, Addr remote)
      : pconn_(pconn), localAddr_(pconn->LocalAddr()), currentAddr_(std::move(remote)) {}
  // Fails with "use of closed network connection" once the socket is gone.
  Task<Result<void>> Write(ByteView b) override;
  Task<Result<void>> WriteBatch(std::span<const ByteView> bs) override;
  void SetCurrentRemoteAddr(Addr a) override;
  Addr LocalAddr() const override { return localAddr_; }
  Addr RemoteAddr() const override;

 private:
  mutable std::shared_mutex mutex_;
  std::weak_ptr<packetConn> pconn_;
  const Addr localAddr_;
  Addr currentAddr_;
};

// Packed packets on their way from the packer to the socket. The queue holds up to a batch of
// them, so the packer hands a whole sending round over without waiting, and the writer takes
// everything queued in one wake and writes it in one batch.
class sendQueue {
 public:
  explicit sendQueue(std::shared_ptr<connection> c) : conn_(std::move(c)) {}
  ~sendQueue();

  // Packets queued at most; the writer's batch is at most as large.
  static constexpr size_t kCapacity = 64;

  // Hands `p` over, waiting while the queue is full. Once the writer has ended (closed, or
  // stopped by a write error) the packet is dropped instead, so a sender never waits for a
  // writer that is gone.
  Task<void> Send(packedPacketPtr p);
  // The writer: writes the queued packets in batches and gives their buffers back; returns on Close (no error) or
  // with the first write error.
  Task<Result<void>> Run();
  void Close();

 private:
  static void drop(const packedPacketPtr& p);

  Chan<packedPacketPtr> queue_ = Chan<packedPacketPtr>::Make(kCapacity);
  Chan<Empty> closeChan_ = Chan<Empty>::Make(0);
  Chan<Empty> runDone_ = Chan<Empty>::Make(0);
  std::once_flag closeOnce_;
  std::shared_ptr<connection> conn_;
};

// One socket's registration.
struct connManager {
  // The socket registered (another socket may later be bound to the same address).
  const packetConn* conn = nullptr;
  int connIDLen = 0;
  std::shared_ptr<const Bytes> statelessResetKey;
  std::shared_ptr<packetHandlerManager> manager;
};

class multiplexer {
 public:
  virtual ~multiplexer() = default;
  virtual Result<std::shared_ptr<packetHandlerManager>> AddConn(
      std::shared_ptr<packetConn> c, int connIDLen, std::shared_ptr<const Bytes> statelessResetKey) = 0;
  virtual Result<void> RemoveConn(const packetConn& c) = 0;
  // Closes `c`. When a packet handler map serves it, waits until the map's read loop has
  // ended, so no read on the socket is left in flight; call it off the network pool.
  virtual Result<void> CloseConn(packetConn& c) = 0;
};

class connMultiplexer final : public multiplexer {
 public:
  using newPacketHandlerManagerFn = std::function<std::shared_ptr<packetHandlerManager>(
      std::shared_ptr<packetConn>, int, Bytes, std::shared_ptr<utils::Logger>,
      packetHandlerMap::onShutdownFn)>;

  explicit connMultiplexer(newPacketHandlerManagerFn f);
  Result<std::shared_ptr<packetHandlerManager>> AddConn(
      std::shared_ptr<packetConn> c, int connIDLen,
      std::shared_ptr<const Bytes> statelessResetKey) override;
  Result<void> RemoveConn(const packetConn& c) override;
  Result<void> CloseConn(packetConn& c) override;

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, connManager> conns_;
  newPacketHandlerManagerFn newPacketHandlerManager_;
  std::shared_ptr<utils::Logger> logger_;
};

// "udp 0.0.0.0:4001": the socket's key in the multiplexer.
std::string socketKey(const packetConn& c);
// The process-wide multiplexer, made on first use.
multiplexer& getMultiplexer();

}  // namespace quic
