// Whether the calling thread is running one of a serial queue's own tasks right now.
#pragma once

#include "platform/concurrency/serial_queue.h"

namespace quic {

inline bool onOwnStrand(const platform::concurrency::SerialQueue& q) {
  // Held here: target() points into the executor object.
  const platform::concurrency::AnyExecutor ex = q.Executor();
  const auto* strand = ex.target<platform::concurrency::SerialQueue::Strand>();
  return strand && strand->running_in_this_thread();
}

}  // namespace quic
