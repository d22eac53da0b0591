// Signal delivery to channels lives in the platform layer (platform/os/signals.h), shared with
// the IPFS node's command line; the engine keeps its names for it.
#pragma once

#include "platform/os/signals.h"

namespace engine::libs::os {

using platform::os::Notify;
using platform::os::SignalChan;
using platform::os::SignalName;
using platform::os::StopNotify;

}  // namespace engine::libs::os
