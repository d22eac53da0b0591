// Stream multiplexing errors shared by the transports.
#pragma once

#include "platform/error.h"

namespace p2p::core::mux {

// "stream reset": a read or write on a stream the peer or we abandoned.
const platform::Error& ErrReset();

}  // namespace p2p::core::mux
