#include "p2p/core/sec/sec.h"

namespace p2p::core::sec {

const platform::Error& ErrPeerIDMismatch() {
  static const platform::Error e("peer id mismatch");
  return e;
}

}  // namespace p2p::core::sec
