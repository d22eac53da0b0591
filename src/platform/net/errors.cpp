#include "platform/net/errors.h"

namespace platform::net {

const Error& ErrEOF() {
  static const Error e("EOF");
  return e;
}

const Error& ErrTimeout() {
  static const Error e("i/o timeout");
  return e;
}

const Error& ErrClosed() {
  static const Error e("use of closed network connection");
  return e;
}

}  // namespace platform::net
