#include "quic/window_update_queue.h"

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
  ScopedLock l(mutex_);
  if (queuedConn_) {
    auto f = std::make_shared<wire::MaxDataFrame>();
    f->ByteOffset = connFlowController_->GetWindowUpdate();
    callback_(std::move(f));
    queuedConn_ = false;
  }
  for (StreamID id : queue_) {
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
  queue_.clear();
}

}  // namespace quic
