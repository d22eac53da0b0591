// Whether the calling thread is running one of a serial queue's own tasks right now.
#pragma once

#include "platform/concurrency/serial_queue.h"

namespace quic {

inline bool onOwnStrand(const platform::concurrency::SerialQueue& q) {
  const auto* strand = q.Executor().target<platform::concurrency::SerialQueue::Strand>();
  return strand && strand->running_in_this_thread();
}

}  // namespace quic
