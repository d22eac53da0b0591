#include "quic/stream_sender.h"

namespace quic {

using platform::concurrency::Select;

namespace {
void addDeadline(Select& sel, Time deadline) {
  if (IsZero(deadline)) return;
  auto d = deadline - std::chrono::steady_clock::now();
  sel.Timeout(std::max<std::chrono::steady_clock::duration>(d, std::chrono::nanoseconds(0)));
}
}  // namespace

void waitForSignal(const Chan<Empty>& ch, Time deadline) {
  Select sel;
  sel.Recv(ch);
  addDeadline(sel, deadline);
  sel.Run();
}

Task<void> asyncWaitForSignal(Chan<Empty> ch, Time deadline) {
  Select sel;
  sel.Recv(ch);
  addDeadline(sel, deadline);
  co_await platform::concurrency::AsyncRun(sel);
}

}  // namespace quic
