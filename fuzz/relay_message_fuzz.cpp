// Feeds arbitrary bytes to the circuit relay message decoder. It may not crash; an accepted
// message must encode to bytes that decode to the same message and encode the same again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "p2p/circuit/pb/relay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  p2p::circuit::pb::CircuitRelay m;
  if (!m.Unmarshal(platform::ByteView(data, size))) return 0;
  auto out = m.Marshal();
  if (!out) std::abort();  // a decoded message always has its peer ids
  p2p::circuit::pb::CircuitRelay again;
  if (!again.Unmarshal(*out) || !(again == m)) std::abort();
  auto twice = again.Marshal();
  if (!twice || *twice != *out) std::abort();
  return 0;
}
