// The errors of the event-driven sockets, with the texts callers and peers' code compare.
#pragma once

#include <string>

#include "platform/error.h"

namespace platform::net {

const Error& ErrEOF();      // "EOF": the peer closed its side
const Error& ErrTimeout();  // "i/o timeout": a read or write deadline passed
const Error& ErrClosed();   // "use of closed network connection"

// A socket call that the system refused: the error's codespace is kErrnoCodespace and its code
// the system's errno, so callers tell the reasons apart by number rather than by a text that
// another C library or locale words differently. The text is "`where`: " and the system's text.
inline constexpr const char* kErrnoCodespace = "errno";
Error SysError(const std::string& where, int errnum);
// True when `e`, or an error it wraps, is such a refusal with `errnum`.
bool IsErrno(const Error& e, int errnum);

}  // namespace platform::net
