// Small pure helpers over the transport's time and number types.
#pragma once

#include <atomic>

#include "quic/internal/protocol/protocol.h"

namespace quic::utils {

inline Time MinTime(Time a, Time b) { return a > b ? b : a; }
inline Time MaxTime(Time a, Time b) { return a > b ? a : b; }
// The zero time stands for "not set" and loses against any set time.
inline Time MinNonZeroTime(Time a, Time b) {
  if (IsZero(a)) return b;
  if (IsZero(b)) return a;
  return MinTime(a, b);
}
inline Duration AbsDuration(Duration d) { return d >= Duration::zero() ? d : -d; }

class AtomicBool {
 public:
  void Set(bool v) { v_.exchange(v ? 1 : 0); }
  bool Get() const { return v_.load() != 0; }

 private:
  std::atomic<int32_t> v_{0};
};

}  // namespace quic::utils
