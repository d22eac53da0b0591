#include "quic/window_update_queue.h"

#include <utility>

namespace quic {

using platform::concurrency::ScopedLock;

std::unique_ptr<windowUpdateQueue> newWindowUpdateQueue(std::shared_ptr<streamGetter> streamGetter,
                                                        flowcontrol::ConnectionFlowController* connFC,
                                                        std::function<void(wire::FramePtr)> cb) {
  return std::make_unique<windowUpdateQueue>(std::move(streamGetter), connFC, std::move(cb));
}

void windowUpdateQueue::AddStream(StreamID id) {
  ScopedLock l(mutex_);
  queue_.insert(id);
}

void windowUpdateQueue::AddConnection() {
  ScopedLock l(mutex_);
  queuedConn_ = true;
}

void windowUpdateQueue::QueueAll() {
  // Take the marks and let go of the lock before asking anyone for their window: streams and
  // flow controllers mark themselves while holding their own locks, so holding ours while
  // taking theirs (or the streams map's) would invert that order. A mark set meanwhile waits
  // for the next packet.
  bool conn = false;
  std::unordered_set<StreamID> ids;
  {
    ScopedLock l(mutex_);
    conn = std::exchange(queuedConn_, false);
    ids.swap(queue_);
  }
  if (conn) {
    auto f = std::make_shared<wire::MaxDataFrame>();
    f->ByteOffset = connFlowController_->GetWindowUpdate();
    callback_(std::move(f));
  }
  for (StreamID id : ids) {
    auto str = streamGetter_->GetOrOpenReceiveStream(id);
    // The stream may be gone meanwhile, or have nothing to announce any more.
    if (!str || *str == nullptr) continue;
    ByteCount offset = (*str)->getWindowUpdate();
    if (offset == 0) continue;
    auto f = std::make_shared<wire::MaxStreamDataFrame>();
    f->StreamID_ = id;
    f->ByteOffset = offset;
    callback_(std::move(f));
  }
}

}  // namespace quic
