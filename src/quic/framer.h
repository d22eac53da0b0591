// What the packet packer draws from besides ACK frames and CRYPTO data: control frames waiting
// for their first transmission and the round robin of streams with data to send.
//
// Control frames leave newest first, and the first one that does not fit ends the filling for
// this packet. Streams take turns: each packet visits every queued stream at most once, a
// stream with more data goes back to the end of the queue, and a drained one leaves it until
// it announces data again. The last STREAM frame of a packet carries no length field.
//
// Threads: any thread may call any method. The stream lock is held while streams pop their
// frames, so it comes before any lock a stream takes; control frames have a lock of their own.
#pragma once

#include <deque>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/concurrency/mutex.h"
#include "quic/control_frame_queue.h"
#include "quic/internal/ackhandler/sent_packet_history.h"
#include "quic/streams_map.h"

namespace quic {

// The packer's view of the framer.
class frameSource {
 public:
  virtual ~frameSource() = default;
  // Appends to `frames` what fits into `maxLen` bytes; returns the frames and the length added.
  virtual std::pair<std::vector<ackhandler::Frame>, ByteCount> AppendControlFrames(
      std::vector<ackhandler::Frame> frames, ByteCount maxLen) = 0;
  virtual std::pair<std::vector<ackhandler::Frame>, ByteCount> AppendStreamFrames(
      std::vector<ackhandler::Frame> frames, ByteCount maxLen) = 0;
};

class framer : public frameSource, public controlFrameQueue {
 public:
  // A stream announces that it has data or a FIN to send.
  virtual void AddActiveStream(StreamID id) = 0;
};

class framerI final : public framer {
 public:
  framerI(std::shared_ptr<streamGetter> streamGetter, protocol::VersionNumber version)
      : streamGetter_(std::move(streamGetter)), version_(version) {}

  void QueueControlFrame(wire::FramePtr f) override;
  std::pair<std::vector<ackhandler::Frame>, ByteCount> AppendControlFrames(
      std::vector<ackhandler::Frame> frames, ByteCount maxLen) override;
  void AddActiveStream(StreamID id) override;
  std::pair<std::vector<ackhandler::Frame>, ByteCount> AppendStreamFrames(
      std::vector<ackhandler::Frame> frames, ByteCount maxLen) override;

 private:
  platform::concurrency::Mutex mutex_;
  std::shared_ptr<streamGetter> streamGetter_;
  const protocol::VersionNumber version_;
  std::unordered_set<StreamID> activeStreams_ GUARDED_BY(mutex_);
  std::deque<StreamID> streamQueue_ GUARDED_BY(mutex_);

  platform::concurrency::Mutex controlFrameMutex_;
  std::vector<wire::FramePtr> controlFrames_ GUARDED_BY(controlFrameMutex_);
};

std::shared_ptr<framerI> newFramer(std::shared_ptr<streamGetter> streamGetter,
                                   protocol::VersionNumber version);

}  // namespace quic
