// A deadline for one direction of a socket (reads, or writes). Asio 1.74 cancels every
// operation of a socket at once, so when one direction's deadline passes, the other
// direction's operation is aborted too; `Expired()` tells the two apart and the other
// direction simply issues its operation again.
//
// The timer is lazy: an operation only records its deadline, and the timer, when it fires,
// looks at the operation pending then: past its deadline, the operation is ended; otherwise
// the timer sleeps on until that deadline. The usual case (each operation's deadline a little
// later than the last one's) so costs no timer work per operation. The timer is restarted
// only when a deadline moves earlier than the one it sleeps to.
//
// Used only on the socket's strand: Arm, Disarm and the timer's handler all run there.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/steady_timer.hpp>

namespace platform::net::internal {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(const boost::asio::any_io_executor& ex) : timer_(ex) {}

  // Once, before the first Arm: `onExpire` runs on the strand when a pending operation's
  // deadline passes (it cancels the socket); `alive` guards the owner.
  void Init(std::weak_ptr<void> alive, std::function<void()> onExpire) {
    alive_ = std::move(alive);
    onExpire_ = std::move(onExpire);
  }

  void Arm(Clock::time_point when) {
    deadline_ = when;
    pending_ = true;
    expired_ = false;
    if (!running_ || when < expiry_) Start(when);
  }
  void Disarm() { pending_ = false; }
  // Stops the timer for good (the socket closed).
  void Stop() {
    pending_ = false;
    timer_.cancel();
  }
  bool Expired() const { return expired_; }

 private:
  void Start(Clock::time_point when) {
    running_ = true;
    expiry_ = when;
    timer_.expires_at(when);
    timer_.async_wait([this, alive = alive_](const boost::system::error_code& ec) {
      // Aborted: the timer was re-armed (another wait is pending) or is going away.
      if (ec) return;
      auto keep = alive.lock();
      if (!keep) return;
      running_ = false;
      if (!pending_) return;
      if (Clock::now() >= deadline_) {
        expired_ = true;
        onExpire_();
      } else {
        Start(deadline_);
      }
    });
  }

  boost::asio::steady_timer timer_;
  std::weak_ptr<void> alive_;
  std::function<void()> onExpire_;
  Clock::time_point deadline_{};
  Clock::time_point expiry_{};
  bool pending_ = false;
  bool running_ = false;
  bool expired_ = false;
};

}  // namespace platform::net::internal
