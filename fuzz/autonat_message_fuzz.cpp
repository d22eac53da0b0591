// Feeds arbitrary bytes to the AutoNAT message decoder. It may not crash; an accepted message
// must encode to bytes that decode to the same message and encode the same again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "p2p/autonat/pb/autonat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  p2p::autonat::pb::Message m;
  if (!m.Unmarshal(platform::ByteView(data, size))) return 0;
  platform::Bytes out = m.Marshal();
  if (out.size() != m.Size()) std::abort();
  p2p::autonat::pb::Message again;
  if (!again.Unmarshal(out) || !(again == m) || again.Marshal() != out) std::abort();
  return 0;
}
