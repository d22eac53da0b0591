// A deadline for one direction of a socket (reads, or writes). Asio 1.74 cancels every
// operation of a socket at once, so when one direction's deadline passes, the other
// direction's operation is aborted too; `Expired()` tells the two apart and the other
// direction simply issues its operation again.
//
// Used only on the socket's strand: Arm, Disarm and the timer's handler all run there.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/steady_timer.hpp>

namespace platform::net::internal {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(const boost::asio::any_io_executor& ex) : timer_(ex) {}

  // Starts the timer for one operation; when it fires first, `onExpire` runs on the strand
  // (it cancels the socket). `alive` guards the owner: the handler does nothing once it is
  // gone.
  template <class OnExpire>
  void Arm(Clock::time_point when, std::weak_ptr<void> alive, OnExpire onExpire) {
    const uint64_t gen = ++gen_;
    expired_ = false;
    timer_.expires_at(when);
    timer_.async_wait([this, gen, alive = std::move(alive),
                       onExpire = std::move(onExpire)](const boost::system::error_code& ec) {
      if (ec) return;
      auto keep = alive.lock();
      if (!keep) return;
      // A handler already queued when the operation finished belongs to an older
      // operation: it must not end the next one.
      if (gen != gen_ || !armed_) return;
      expired_ = true;
      onExpire();
    });
    armed_ = true;
  }
  void Disarm() {
    armed_ = false;
    timer_.cancel();
  }
  bool Expired() const { return expired_; }

 private:
  boost::asio::steady_timer timer_;
  uint64_t gen_ = 0;
  bool armed_ = false;
  bool expired_ = false;
};

}  // namespace platform::net::internal
