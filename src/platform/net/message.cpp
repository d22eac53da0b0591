#include "platform/net/message.h"

namespace platform::net {

const Error& ErrMessageTooLarge() {
  static const Error e("message too large");
  return e;
}

}  // namespace platform::net
