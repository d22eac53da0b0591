#include "p2p/core/sec/sec.h"

namespace p2p::core::sec {

const platform::Error& ErrPeerIDMismatch() {
  static const auto* e = new platform::Error("peer id mismatch");
  return *e;
}

}  // namespace p2p::core::sec
