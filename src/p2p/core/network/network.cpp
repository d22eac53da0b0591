#include "p2p/core/network/network.h"

namespace p2p::core::network {

const platform::Error& ErrNoRemoteAddrs() {
  static const platform::Error e("no remote addresses");
  return e;
}
const platform::Error& ErrNoConn() {
  static const platform::Error e("no usable connection to peer");
  return e;
}
const platform::Error& ErrEOF() {
  static const platform::Error e("EOF");
  return e;
}

NoopNotifiee& GlobalNoopNotifiee() {
  static NoopNotifiee n;
  return n;
}

}  // namespace p2p::core::network
