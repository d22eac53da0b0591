#include "platform/net/errors.h"

#include <system_error>

namespace platform::net {

// Never destroyed, as Canceled(): when the process exits, the network pool's threads still run
// the connections that were winding down, and their reads and writes copy these errors while
// the exit destroys statics. A destroyed one would be copied from freed memory.

const Error& ErrEOF() {
  static const Error* e = new Error("EOF");
  return *e;
}

const Error& ErrTimeout() {
  static const Error* e = new Error("i/o timeout");
  return *e;
}

const Error& ErrClosed() {
  static const Error* e = new Error("use of closed network connection");
  return *e;
}

Error SysError(const std::string& where, int errnum) {
  return Error(kErrnoCodespace, static_cast<uint32_t>(errnum),
               where + ": " + std::system_category().message(errnum));
}

bool IsErrno(const Error& e, int errnum) {
  return errnum > 0 && e.Is(Error(kErrnoCodespace, static_cast<uint32_t>(errnum), ""));
}

}  // namespace platform::net
