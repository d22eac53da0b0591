// A re-armable deadline timer owned by one task: firings arrive on a one-slot channel. A reset
// to the zero time removes a firing not yet taken. A reset to a later deadline while an earlier
// one is still armed keeps the earlier one (a session moves its idle deadline with every
// datagram, and re-arming a shared timer for each costs more than one early wake-up): the
// owner may so be woken before its deadline and must check its times on every firing, as it
// does on any other wake-up. Not safe for concurrent use.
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
  // The time the timer is armed for; zero when it is not armed for any asked deadline.
  Time armed_{};
};

}  // namespace quic::utils
