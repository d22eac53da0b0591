#include "platform/net/watch.h"

#include "platform/concurrency/select.h"

namespace platform::net {

using namespace platform::concurrency;

void WatchUntilClosed(const AnyExecutor& ex, const Context& ctx, Chan<Empty> done,
                      std::function<void()> onEnd) {
  if (ctx.Done().IsNil()) return;
  Spawn(ex, [](Context ctx, Chan<Empty> done, std::function<void()> onEnd) -> Task<void> {
    bool ended = false;
    Select sel;
    sel.Done(ctx, [&ended] { ended = true; }).Recv(done);
    co_await AsyncRun(sel);
    if (ended) onEnd();
  }(ctx, std::move(done), std::move(onEnd)));
}

}  // namespace platform::net
