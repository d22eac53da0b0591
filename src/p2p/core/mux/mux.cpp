#include "p2p/core/mux/mux.h"

namespace p2p::core::mux {

const platform::Error& ErrReset() {
  static const auto* e = new platform::Error("stream reset");
  return *e;
}

}  // namespace p2p::core::mux
