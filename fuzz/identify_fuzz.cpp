// Feeds arbitrary bytes to the identify message decoders, binary and JSON. They may not crash,
// and an accepted message must encode to bytes (or JSON) that decode to the same encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "p2p/protocol/identify/pb/identify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  p2p::protocol::identify::pb::Identify j;
  if (j.UnmarshalJSON(std::string_view(reinterpret_cast<const char*>(data), size))) {
    std::string json = j.MarshalJSON();
    p2p::protocol::identify::pb::Identify again;
    if (!again.UnmarshalJSON(json) || again.MarshalJSON() != json) std::abort();
  }
  p2p::protocol::identify::pb::Identify m;
  if (!m.Unmarshal(platform::ByteView(data, size))) return 0;
  platform::Bytes out = m.Marshal();
  if (out.size() != m.Size()) std::abort();
  p2p::protocol::identify::pb::Identify again;
  if (!again.Unmarshal(out) || again.Marshal() != out) std::abort();
  return 0;
}
