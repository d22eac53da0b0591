// A re-armable deadline timer owned by one task: firings arrive on a one-slot channel, and a
// reset never lets a stale firing be seen afterwards. Not safe for concurrent use.
#pragma once

#include "platform/concurrency/timer.h"
#include "quic/internal/protocol/protocol.h"

namespace quic::utils {

class Timer {
 public:
  // Armed for a time so far away that it never fires in practice; no deadline.
  Timer();
  const platform::concurrency::Chan<platform::concurrency::WallTime>& Chan() const { return t_.C(); }
  // The owner took the last firing from Chan.
  void SetRead() { read_ = true; }
  // Re-arms for `deadline` (one in the past fires at once); the zero time disarms.
  void Reset(Time deadline);
  Time Deadline() const { return deadline_; }

 private:
  platform::concurrency::Timer t_;
  bool read_ = false;
  Time deadline_{};
};

}  // namespace quic::utils
