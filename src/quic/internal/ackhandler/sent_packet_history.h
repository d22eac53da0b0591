// The sending half's records: a sent packet with the frames it carried and their callbacks,
// the per-space history of packets awaiting acknowledgement (send order plus a map by number),
// the packet-number generator that now and then skips a random number so that an ACK for a
// number never sent exposes a blindly acknowledging peer, and the send modes. Used by the
// sent-packet handler on the session's thread only.
#pragma once

#include <deque>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "quic/internal/protocol/protocol.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/wire/frames.h"

namespace quic::ackhandler {

using namespace quic::protocol;  // NOLINT

// What becomes of a sent frame: the stream or queue that sent it hears once whether it was
// acknowledged or lost. A plain interface rather than callbacks, so that a frame in flight costs
// no type-erased call objects and no reference count: the handler must outlive every frame that
// names it, and is called on the session's run loop only. A send stream is kept by its
// connection's streams map until its send half has completed, which needs every frame it sent
// acknowledged, or lost (and out of the history) with no copy queued or in flight; and the map
// lets it go on the run loop only, never while the loop is inside one of its handlers, even
// when an application thread's reset or read decided the completion. A closed session's
// history goes before its streams map. The retransmission queue lives as long as the session.
class FrameHandler {
 public:
  // Takes the frame: an acknowledged frame is never needed again, so the packet hands its
  // reference over and a pooled frame goes back without another count taken and dropped.
  virtual void OnAcked(wire::FramePtr f) = 0;
  virtual void OnLost(const wire::FramePtr& f) = 0;

 protected:
  ~FrameHandler() = default;
};

struct Frame {
  wire::FramePtr frame;
  // Null for frames that nobody needs to hear about (ACK, PING, PADDING), until the packer
  // gives the ones it retransmits itself to the retransmission queue.
  FrameHandler* handler = nullptr;

  // Hands the frame to its handler; the frame is empty afterwards.
  void Acked() {
    if (handler) handler->OnAcked(std::move(frame));
  }
  void Lost() const {
    if (handler) handler->OnLost(frame);
  }
};

struct Packet {
  PacketNumber PacketNumber_ = 0;
  std::vector<Frame> Frames;
  PacketNumber LargestAcked = InvalidPacketNumber;
  ByteCount Length = 0;
  EncryptionLevel EncryptionLevel_ = EncryptionUnspecified;
  Time SendTime{};
  bool includedInBytesInFlight = false;
};

// True as soon as one frame is not an ACK frame.
bool HasAckElicitingFrames(const std::vector<Frame>& fs);

class sentPacketHistory {
 public:
  void SentPacket(Packet p);
  Packet* GetPacket(PacketNumber pn);
  // Visits packets from the oldest until `cb` returns false or an error. `cb` must not remove.
  Result<void> Iterate(const std::function<Result<bool>(Packet&)>& cb);
  Packet* FirstOutstanding();
  size_t Len() const { return packetMap_.size(); }
  Result<void> Remove(PacketNumber pn);
  bool HasOutstandingPackets() const { return !packetList_.empty(); }

 private:
  std::list<Packet> packetList_;
  std::unordered_map<PacketNumber, std::list<Packet>::iterator> packetMap_;
};

class packetNumberGenerator {
 public:
  packetNumberGenerator(PacketNumber initial, PacketNumber averagePeriod);
  PacketNumber Peek() const { return next_; }
  PacketNumber Pop();
  // False when the frame acknowledges a recently skipped number.
  bool Validate(const wire::AckFrame& ack) const;
  // For tests: the next number to skip.
  void setNextToSkip(PacketNumber n) { nextToSkip_ = n; }
  PacketNumber nextToSkip() const { return nextToSkip_; }

 private:
  void generateNewSkip();
  PacketNumber averagePeriod_;
  PacketNumber next_;
  PacketNumber nextToSkip_ = 0;
  std::deque<PacketNumber> history_;
};

struct packetNumberSpace {
  explicit packetNumberSpace(PacketNumber initialPN)
      : pns(initialPN, SkipPacketAveragePeriodLength) {}
  sentPacketHistory history;
  packetNumberGenerator pns;
  Time lossTime{};
  Time lastSentAckElicitingPacketTime{};
  PacketNumber largestAcked = InvalidPacketNumber;
  PacketNumber largestSent = InvalidPacketNumber;
};

enum SendMode : uint8_t {
  SendNone = 0,
  SendAck = 1,
  SendPTOInitial = 2,
  SendPTOHandshake = 3,
  SendPTOAppData = 4,
  SendAny = 5,
};
std::string String(SendMode m);

}  // namespace quic::ackhandler
