// Delivery of process signals (interrupt, termination, hang-up) to channels. `Notify` routes
// the given signals to `ch`; each arrival is offered to every channel registered for it without
// waiting, so a full channel misses that arrival. `StopNotify` ends the routing to `ch`; a
// signal that no channel wants any more gets its default action back. Any thread may call
// both. The routing thread is started on first use and is owned by the process-wide registry,
// which stops and joins it at exit.
#pragma once

#include <initializer_list>
#include <string>

#include "platform/concurrency/chan.h"

namespace platform::os {

using SignalChan = platform::concurrency::Chan<int>;

void Notify(const SignalChan& ch, std::initializer_list<int> signals);
void StopNotify(const SignalChan& ch);

// The signal's name as the platform spells it: "interrupt", "terminated", "hangup", ...
std::string SignalName(int signo);

}  // namespace platform::os
