#include "platform/metrics/counter.h"

namespace platform::metrics {

void Counter::Add(double v) {
  if (v < 0) throw Panic("counter cannot decrease in value");
  value_.fetch_add(v, std::memory_order_relaxed);
}

}  // namespace platform::metrics
