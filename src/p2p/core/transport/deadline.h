// Conversions between a Context's steady-clock deadline and the wall-clock deadlines of the
// connection and stream contracts (zero: none).
#pragma once

#include <chrono>
#include <optional>

#include "p2p/core/transport/transport.h"
#include "platform/concurrency/context.h"

namespace p2p::core::transport {

inline Deadline ToDeadline(std::optional<std::chrono::steady_clock::time_point> t) {
  if (!t) return Deadline{};
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(
             *t - std::chrono::steady_clock::now());
}

// The context's deadline in the contracts' form.
inline Deadline ContextDeadline(const platform::concurrency::Context& ctx) {
  return ToDeadline(ctx.Deadline());
}

}  // namespace p2p::core::transport
