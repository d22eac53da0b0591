// The one thing the post-handshake crypto stream and the stream halves need of the
// connection's framer: a queue for control frames. The framer implements it; it locks itself,
// so any thread may queue.
#pragma once

#include "quic/internal/wire/frames.h"

namespace quic {

class controlFrameQueue {
 public:
  virtual ~controlFrameQueue() = default;
  virtual void QueueControlFrame(wire::FramePtr f) = 0;
};

}  // namespace quic
