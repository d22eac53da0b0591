#include "p2p/core/peerstore/peerstore.h"

namespace p2p::core::peerstore {

const platform::Error& ErrNotFound() {
  static const auto* e = new platform::Error("item not found");
  return *e;
}

}  // namespace p2p::core::peerstore
