// The errors of the event-driven sockets, with the texts callers and peers' code compare.
#pragma once

#include "platform/error.h"

namespace platform::net {

const Error& ErrEOF();      // "EOF": the peer closed its side
const Error& ErrTimeout();  // "i/o timeout": a read or write deadline passed
const Error& ErrClosed();   // "use of closed network connection"

}  // namespace platform::net
