// The bound on how deeply decoded values may nest, shared by the binary and JSON decoders.
// Types that hold values of their own interface (a threshold key made of keys) would otherwise
// let a few bytes per level recurse until the stack runs out; real values nest a handful of
// levels. A decoder holds a DepthGuard for each level it descends and fails when the guard is
// not ok. The count is per thread, since decoders are pure functions that any thread may call.
#pragma once

#include <string>

#include "platform/error.h"

namespace platform::amino::detail {

inline constexpr int kMaxDepth = 100;

// Levels of nested values being decoded on this thread.
inline thread_local int depth = 0;

// Holds one level of nesting while it lives; `ok` is false (and nothing is held) when the
// value would be nested deeper than kMaxDepth.
struct DepthGuard {
  const bool ok = depth < kMaxDepth;
  DepthGuard() {
    if (ok) ++depth;
  }
  ~DepthGuard() {
    if (ok) --depth;
  }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  static Error TooDeep() {
    return Error("exceeded max depth of " + std::to_string(kMaxDepth) + " nested values");
  }
};

}  // namespace platform::amino::detail
