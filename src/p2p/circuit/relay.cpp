#include "p2p/circuit/relay.h"

namespace p2p::circuit {

const multiaddr::Protocol& Protocol() { return multiaddr::ProtocolWithCode(multiaddr::P_CIRCUIT); }

const multiaddr::Multiaddr& circuitAddr() {
  static const auto* a =
      new multiaddr::Multiaddr(*multiaddr::NewMultiaddrBytes(platform::Bytes{0xa2, 0x02}));
  return *a;
}

}  // namespace p2p::circuit
