// Feeds arbitrary bytes to the identify message decoder. It may not crash, and an accepted
// message must encode to bytes that decode to the same encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "p2p/protocol/identify/pb/identify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  p2p::protocol::identify::pb::Identify m;
  if (!m.Unmarshal(platform::ByteView(data, size))) return 0;
  platform::Bytes out = m.Marshal();
  if (out.size() != m.Size()) std::abort();
  p2p::protocol::identify::pb::Identify again;
  if (!again.Unmarshal(out) || again.Marshal() != out) std::abort();
  return 0;
}
