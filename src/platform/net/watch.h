// Runs `onEnd` on `ex` when `ctx` ends, unless `done` is closed first; the watch then ends
// at once. A context that cannot end is not watched at all, so an endless watch costs
// nothing. `onEnd` runs at most once.
#pragma once

#include <functional>

#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/context.h"

namespace platform::net {

void WatchUntilClosed(const concurrency::AnyExecutor& ex, const concurrency::Context& ctx,
                      concurrency::Chan<concurrency::Empty> done, std::function<void()> onEnd);

}  // namespace platform::net
