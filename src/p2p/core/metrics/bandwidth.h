// The bandwidth counter: bytes sent and received in total, per protocol and per remote peer, with
// smoothed per-second rates (flow.h). The swarm reports every stream read and write through the
// Reporter interface; the bandwidth statistics command reads it. Figures are those of the last
// once-a-second sample. Any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "p2p/core/metrics/flow.h"
#include "p2p/core/peer/peer.h"
#include "p2p/core/protocol/protocol.h"

namespace p2p::core::metrics {

struct Stats {
  int64_t TotalIn = 0;
  int64_t TotalOut = 0;
  double RateIn = 0;
  double RateOut = 0;
};

// The meters of one stream (its protocol and its remote peer, and the totals), found once, so
// that each read and write of the stream marks them without a look-up by name. Calls on one
// object must not overlap (the stream makes them under a lock of its own).
class StreamMeters {
 public:
  virtual ~StreamMeters() = default;
  // As LogRecvMessage and LogRecvMessageStream together, and LogSentMessage with
  // LogSentMessageStream.
  virtual void LogRecv(int64_t size) = 0;
  virtual void LogSent(int64_t size) = 0;
};

class Reporter {
 public:
  virtual ~Reporter() = default;
  // Meters for a stream of `proto` with peer `p`, or null when the reporter keeps none: the
  // stream then reports through the calls below. The reporter must outlive them.
  virtual std::unique_ptr<StreamMeters> NewStreamMeters(const protocol::ID& proto, const peer::ID& p);
  virtual std::map<peer::ID, Stats> GetBandwidthByPeer() = 0;
  virtual std::map<protocol::ID, Stats> GetBandwidthByProtocol() = 0;
  virtual Stats GetBandwidthForPeer(const peer::ID& p) = 0;
  virtual Stats GetBandwidthForProtocol(const protocol::ID& proto) = 0;
  virtual Stats GetBandwidthTotals() = 0;
  virtual void LogRecvMessage(int64_t size) = 0;
  virtual void LogRecvMessageStream(int64_t size, const protocol::ID& proto, const peer::ID& p) = 0;
  virtual void LogSentMessage(int64_t size) = 0;
  virtual void LogSentMessageStream(int64_t size, const protocol::ID& proto, const peer::ID& p) = 0;
};

class BandwidthCounter final : public Reporter {
 public:
  // On the process-wide sweeper.
  BandwidthCounter() : BandwidthCounter(flow::GlobalSweeper()) {}
  explicit BandwidthCounter(std::shared_ptr<flow::Sweeper> sweeper);

  std::map<peer::ID, Stats> GetBandwidthByPeer() override;
  std::map<protocol::ID, Stats> GetBandwidthByProtocol() override;
  // Creates the peer's (empty) meters when they do not exist.
  Stats GetBandwidthForPeer(const peer::ID& p) override;
  Stats GetBandwidthForProtocol(const protocol::ID& proto) override;
  Stats GetBandwidthTotals() override;
  void LogRecvMessage(int64_t size) override;
  // Per protocol and per peer only; the totals are not touched.
  void LogRecvMessageStream(int64_t size, const protocol::ID& proto, const peer::ID& p) override;
  void LogSentMessage(int64_t size) override;
  void LogSentMessageStream(int64_t size, const protocol::ID& proto, const peer::ID& p) override;
  std::unique_ptr<StreamMeters> NewStreamMeters(const protocol::ID& proto, const peer::ID& p) override;

  // Totals back to zero and every per-peer and per-protocol meter gone.
  void Reset();
  // Removes the per-peer and per-protocol meters that have not changed since t.
  void TrimIdle(flow::Clock::time_point t);

 private:
  std::shared_ptr<flow::Sweeper> sweeper_;  // outlives the meters below
  std::shared_ptr<flow::Meter> totalIn_, totalOut_;
  flow::MeterRegistry protocolIn_, protocolOut_, peerIn_, peerOut_;
  // Moves on whenever meters may leave the registries (Reset, TrimIdle): a stream's meters
  // then look theirs up again, so that they never mark one that is no longer listed.
  std::atomic<uint64_t> epoch_{0};
  class Cached;
};

inline std::unique_ptr<BandwidthCounter> NewBandwidthCounter() { return std::make_unique<BandwidthCounter>(); }

}  // namespace p2p::core::metrics
