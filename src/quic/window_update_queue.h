// Which streams, and whether the connection, have a new receive limit to announce. The flow
// controllers mark them as their windows open; right before a regular packet is packed the
// session turns the marks into MAX_DATA and MAX_STREAM_DATA frames for the framer. MAX_DATA is
// queued first, so that (control frames leaving newest first) the MAX_STREAM_DATA frames
// precede it in a packet they share.
//
// Threads: any thread. The queue's lock is a leaf: nothing else is called while it is held
// (QueueAll takes the marks first), because streams and flow controllers mark themselves under
// their own locks. QueueAll itself runs on the session's send path, one call at a time.
#pragma once

#include <functional>
#include <memory>
#include <unordered_set>

#include "platform/concurrency/mutex.h"
#include "quic/internal/flowcontrol/flow_controller.h"
#include "quic/streams_map.h"

namespace quic {

class windowUpdateQueue {
 public:
  windowUpdateQueue(std::shared_ptr<streamGetter> streamGetter,
                    flowcontrol::ConnectionFlowController* connFC,
                    std::function<void(wire::FramePtr)> cb)
      : streamGetter_(std::move(streamGetter)), connFlowController_(connFC), callback_(std::move(cb)) {}

  void AddStream(StreamID id);
  void AddConnection();
  void QueueAll();

 private:
  platform::concurrency::Mutex mutex_;
  std::unordered_set<StreamID> queue_ GUARDED_BY(mutex_);
  bool queuedConn_ GUARDED_BY(mutex_) = false;
  std::shared_ptr<streamGetter> streamGetter_;
  flowcontrol::ConnectionFlowController* connFlowController_;
  std::function<void(wire::FramePtr)> callback_;
};

// `connFC` must outlive the queue.
std::unique_ptr<windowUpdateQueue> newWindowUpdateQueue(std::shared_ptr<streamGetter> streamGetter,
                                                        flowcontrol::ConnectionFlowController* connFC,
                                                        std::function<void(wire::FramePtr)> cb);

}  // namespace quic
