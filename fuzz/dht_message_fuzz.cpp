// Feeds arbitrary bytes to the DHT message decoder. It may not crash, and an accepted message
// must encode to bytes of its declared size that decode to the same encoding; its peer entries
// convert without failing on what they carry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "p2p/kaddht/pb/dht.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  p2p::kaddht::pb::Message m;
  if (!p2p::kaddht::pb::Decode(m, platform::ByteView(data, size))) return 0;
  auto out = m.Marshal();
  if (!out || out->size() != m.Size()) std::abort();
  p2p::kaddht::pb::Message again;
  if (!p2p::kaddht::pb::Decode(again, *out) || *again.Marshal() != *out) std::abort();
  (void)p2p::kaddht::pb::PBPeersToPeerInfos(m.closerPeers);
  (void)p2p::kaddht::pb::PBPeersToPeerInfos(m.providerPeers);
  return 0;
}
