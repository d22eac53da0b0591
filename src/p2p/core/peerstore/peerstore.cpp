#include "p2p/core/peerstore/peerstore.h"

namespace p2p::core::peerstore {

const platform::Error& ErrNotFound() {
  static const platform::Error e("item not found");
  return e;
}

}  // namespace p2p::core::peerstore
