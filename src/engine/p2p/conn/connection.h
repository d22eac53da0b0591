// The multiplexed connection: many prioritised message channels over one byte stream. A whole
// message handed to Send is queued on its channel, cut into packets of at most the payload
// limit, interleaved with other channels' packets by a fair share weighted by priority, and
// reassembled on the far side, where the receive callback gets the whole message. Pings and
// pongs keep the link alive; send and receive rates are limited; writes are buffered and
// flushed at most FlushThrottle after the first unflushed packet.
//
// Threads: Send, TrySend, CanSend and Status may be called from any thread. The connection
// runs a send thread and a receive thread from Start until it stops; the receive callback and
// (for read failures) the error callback run on the receive thread, so a callback must not
// wait for the connection to be joined. `Join` waits for both threads and must be called from
// another thread; the destructor joins too. The error callback runs at most once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/libs/flowrate/flowrate.h"
#include "engine/libs/service/service.h"
#include "engine/libs/timer/throttle_timer.h"
#include "engine/p2p/conn/net_conn.h"
#include "platform/concurrency/chan.h"
#include "platform/concurrency/mutex.h"
#include "platform/concurrency/thread.h"
#include "platform/concurrency/timer.h"

namespace engine::p2p::conn {

using Duration = std::chrono::steady_clock::duration;

inline constexpr int defaultMaxPacketMsgPayloadSize = 1024;
inline constexpr int numBatchPacketMsgs = 10;
inline constexpr int defaultSendQueueCapacity = 1;
inline constexpr int defaultRecvBufferCapacity = 4096;
inline constexpr int defaultRecvMessageCapacity = 22020096;  // 21 MiB
inline constexpr auto defaultSendTimeout = std::chrono::seconds(10);

struct MConnConfig {
  int64_t SendRate = 512000;
  int64_t RecvRate = 512000;
  int MaxPacketMsgPayloadSize = defaultMaxPacketMsgPayloadSize;
  Duration FlushThrottle = std::chrono::milliseconds(100);
  Duration PingInterval = std::chrono::seconds(60);
  // Also the longest a write may wait for the peer to take bytes: a peer that stops reading
  // fails the connection instead of holding its send thread.
  Duration PongTimeout = std::chrono::seconds(45);
};
MConnConfig DefaultMConnConfig();

struct ChannelDescriptor {
  uint8_t ID = 0;
  int Priority = 0;
  int SendQueueCapacity = 0;
  int RecvBufferCapacity = 0;
  int RecvMessageCapacity = 0;
  // A copy with zero capacities replaced by their defaults.
  ChannelDescriptor FillDefaults() const;
};

struct ChannelStatus {
  uint8_t ID = 0;
  int SendQueueCapacity = 0;
  int SendQueueSize = 0;
  int Priority = 0;
  int64_t RecentlySent = 0;
};

struct ConnectionStatus {
  conn::Duration Duration{};
  libs::flowrate::Status SendMonitor;
  libs::flowrate::Status RecvMonitor;
  std::vector<ChannelStatus> Channels;
};

class MConnection;

// One channel's state inside a connection.
class Channel {
 public:
  Channel(MConnection* conn, const ChannelDescriptor& desc, int maxPacketMsgPayloadSize);

  const ChannelDescriptor& Desc() const { return desc_; }
  // Queues a whole message, waiting up to 10 s for a place.
  bool sendBytes(platform::Bytes bytes);
  bool trySendBytes(platform::Bytes bytes);
  bool canSend() const { return sendQueueSize_.load() < defaultSendQueueCapacity; }
  int32_t sendQueueSize() const { return sendQueueSize_.load(); }
  int64_t recentlySent() const { return recentlySent_.load(); }

  // Send thread only.
  bool isSendPending();
  // Appends the next framed packet to `out`; returns its size.
  platform::Result<size_t> writePacketMsgTo(platform::Bytes& out);
  void updateStats();
  // Receive thread only: appends a packet's bytes; a whole message when it ends one.
  platform::Result<std::optional<platform::ByteView>> recvPacketMsg(uint8_t eof, platform::ByteView bytes);

 private:
  MConnection* conn_;
  ChannelDescriptor desc_;
  platform::concurrency::Chan<platform::Bytes> sendQueue_;
  std::atomic<int32_t> sendQueueSize_{0};
  platform::Bytes recving_;
  bool recvDone_ = false;
  platform::Bytes sending_;
  size_t sendingOff_ = 0;
  bool hasSending_ = false;
  std::atomic<int64_t> recentlySent_{0};
  int maxPacketMsgPayloadSize_;
};

class MConnection : public libs::service::BaseService {
 public:
  using ReceiveCb = std::function<void(uint8_t chID, platform::ByteView msg)>;
  using ErrorCb = std::function<void(const platform::Error&)>;

  // Raises "pongTimeout must be less than pingInterval (otherwise, next ping will reset pong
  // timer)" and "Channel default priority must be a positive integer" for bad settings.
  MConnection(NetConnPtr conn, const std::vector<ChannelDescriptor>& chDescs, ReceiveCb onReceive,
              ErrorCb onError, MConnConfig config);
  ~MConnection() override;

  platform::Result<void> OnStart() override;
  void OnStop() override;
  // Stops the threads, then sends everything still queued, flushes and closes the stream.
  void FlushStop();
  // Waits for the send and receive threads; never from one of them.
  void Join();

  bool Send(uint8_t chID, platform::Bytes msg);
  bool TrySend(uint8_t chID, platform::Bytes msg);
  bool CanSend(uint8_t chID) const;
  ConnectionStatus Status() const;
  void SetLogger(libs::log::LoggerPtr logger) override;
  // "MConn{remote address}".
  std::string String() const override;

  // The largest framed packet read, length prefix included.
  size_t maxPacketMsgSize() const { return maxPacketMsgSize_; }

 private:
  friend class Channel;
  void sendRoutine();
  void recvRoutine();
  bool sendSomePacketMsgs();
  bool sendPacketMsg();
  void flush();
  // Writes `bz` through the buffer: the stream sees the bytes at the latest at the next flush.
  platform::Result<void> bufWrite(platform::ByteView bz);
  platform::Result<void> bufFlush();
  bool stopServices();
  void stopForError(const platform::Error& err);
  const libs::log::LoggerPtr& log() const { return Logger(); }

  NetConnPtr conn_;
  MConnConfig config_;
  ReceiveCb onReceive_;
  ErrorCb onError_;
  std::vector<std::unique_ptr<Channel>> channels_;
  std::map<uint8_t, Channel*> channelsIdx_;
  libs::flowrate::Monitor sendMonitor_;
  libs::flowrate::Monitor recvMonitor_;
  platform::concurrency::Chan<platform::concurrency::Empty> send_;
  platform::concurrency::Chan<platform::concurrency::Empty> pong_;
  platform::concurrency::Chan<bool> pongTimeoutCh_;
  std::atomic<uint32_t> errored_{0};
  std::chrono::steady_clock::time_point created_;
  size_t maxPacketMsgSize_ = 0;
  platform::Bytes pingBytes_;
  platform::Bytes pongBytes_;

  // Buffered writer: the send thread's, then FlushStop's once the send thread has ended.
  platform::Bytes wbuf_;
  // Buffered reader: the receive thread's.
  platform::Bytes rbuf_;
  size_t rpos_ = 0;
  size_t rend_ = 0;

  platform::concurrency::Mutex stopMtx_;
  platform::concurrency::Chan<platform::concurrency::Empty> quitSendRoutine_;
  platform::concurrency::Chan<platform::concurrency::Empty> doneSendRoutine_;
  platform::concurrency::Chan<platform::concurrency::Empty> quitRecvRoutine_;
  std::unique_ptr<libs::timer::ThrottleTimer> flushTimer_;
  std::unique_ptr<platform::concurrency::Ticker> pingTimer_;
  std::unique_ptr<platform::concurrency::Ticker> chStatsTimer_;
  // Guarded by joinMtx_: stored by OnStart, joined by Join.
  platform::concurrency::Thread sendThread_;
  platform::concurrency::Thread recvThread_;
  std::mutex joinMtx_;

  struct RecvReader;
};

}  // namespace engine::p2p::conn
