#include "platform/net/message.h"

namespace platform::net {

const Error& ErrMessageTooLarge() {
  static const auto* e = new Error("message too large");
  return *e;
}

}  // namespace platform::net
