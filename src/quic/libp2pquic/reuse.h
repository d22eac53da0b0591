// UDP sockets shared by the libp2p QUIC transport: one socket per listen address, and outgoing
// connections leave from an open socket bound to the unspecified address (so a node listening
// on UDP port 4001 dials from port 4001 too). Each socket counts its uses; a collector closes
// sockets idle for a while, which ends their packet handler maps.
//
// Threads: any thread. The reuse object's lock comes before a socket's. The collector is one
// coroutine per reuse object while it has sockets, ended when they are all gone or the reuse
// object closes. Closing (or destroying) the reuse object closes its sockets too, so no read
// loop outlives the transport that owns them.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/concurrency/context.h"
#include "platform/net/udp.h"
#include "quic/packet_handler_map.h"

namespace quic::libp2pquic {

// Collector period and idle limit (30 s and 10 s; tests shorten them).
extern std::atomic<Duration> garbageCollectInterval;
extern std::atomic<Duration> maxUnusedDuration;

// One shared UDP socket, usable as the QUIC layer's packet socket.
class reuseConn final : public packetConn {
 public:
  explicit reuseConn(std::shared_ptr<platform::net::UdpSocket> s);
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<uint8_t> b) override {
    return inner_->ReadFrom(b);
  }
  Task<Result<size_t>> ReadBatch(std::span<readSlot> slots) override { return inner_->ReadBatch(slots); }
  Task<Result<void>> WriteTo(ByteView b, Addr to) override { return inner_->WriteTo(b, std::move(to)); }
  Task<Result<void>> WriteBatch(std::span<const ByteView> bs, Addr to) override {
    return inner_->WriteBatch(bs, std::move(to));
  }
  uint64_t RefusedSends() const override { return inner_->RefusedSends(); }
  Result<void> Close() override { return inner_->Close(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  platform::concurrency::AnyExecutor Executor() const override { return inner_->Executor(); }
  platform::net::UdpEndpoint LocalEndpoint() const { return socket_->LocalEndpoint(); }

  void IncreaseCount();
  void DecreaseCount();
  bool ShouldGarbageCollect(Time now);
  int refCount();

 private:
  std::shared_ptr<platform::net::UdpSocket> socket_;
  std::shared_ptr<packetConn> inner_;
  std::mutex mutex_;
  int refCount_ = 0;
  Time unusedSince_{};
};

class reuse : public std::enable_shared_from_this<reuse> {
 public:
  reuse();
  // Closes (see Close).
  ~reuse();
  // A new socket bound to `laddr`, with one use taken.
  Result<std::shared_ptr<reuseConn>> Listen(const std::string& network, const platform::net::UdpEndpoint& laddr);
  // A socket for an outgoing connection (the remote address plays no part), one use taken.
  Result<std::shared_ptr<reuseConn>> Dial(const std::string& network, const platform::net::UdpEndpoint& raddr);
  // Sockets filed (for tests).
  size_t numSockets();
  // Ends the collector and closes every socket, in use or not; later Listen and Dial calls
  // fail. Off the network pool it returns once the collector and the sockets' read loops
  // have ended; on a network thread (which must not wait for its own pool) it only starts
  // their end, which follows at once. Calls after the first touch no executor: they wait
  // (off the pools) for the first call's end and return. So the owner closes it while the
  // process's executors run, and a destruction after they have stopped (at exit) is safe.
  void Close();

 private:
  void maybeStartGarbageCollector();
  static Task<void> runGarbageCollector(std::weak_ptr<reuse> self, platform::concurrency::Context ctx,
                                        platform::concurrency::Chan<platform::concurrency::Empty> done);
  // One collector pass; true when no socket is left (the collector then ends).
  bool collect(Time now);

  std::mutex mutex_;
  bool closed_ = false;
  // Closed when the first Close call has done its part.
  platform::concurrency::Chan<platform::concurrency::Empty> closeDone_ =
      platform::concurrency::Chan<platform::concurrency::Empty>::Make(0);
  bool garbageCollectorRunning_ = false;
  // Closed by each collector as it ends (the latest one last).
  std::vector<platform::concurrency::Chan<platform::concurrency::Empty>> collectorsDone_;
  std::unordered_map<std::string, std::map<uint16_t, std::shared_ptr<reuseConn>>> unicast_;
  std::map<uint16_t, std::shared_ptr<reuseConn>> global_;
  platform::concurrency::Context ctx_;
  platform::concurrency::CancelFunc cancel_;
};

class connManager {
 public:
  connManager() : reuseUDP4_(std::make_shared<reuse>()), reuseUDP6_(std::make_shared<reuse>()) {}
  Result<std::shared_ptr<reuseConn>> Listen(const std::string& network, const platform::net::UdpEndpoint& laddr);
  Result<std::shared_ptr<reuseConn>> Dial(const std::string& network, const platform::net::UdpEndpoint& raddr);
  reuse& udp4() { return *reuseUDP4_; }
  // Closes both families' sockets (see reuse::Close).
  void Close() {
    reuseUDP4_->Close();
    reuseUDP6_->Close();
  }

 private:
  Result<std::shared_ptr<reuse>> getReuse(const std::string& network);
  std::shared_ptr<reuse> reuseUDP4_, reuseUDP6_;
};

}  // namespace quic::libp2pquic
