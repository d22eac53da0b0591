// Feeds arbitrary bytes to the publish-subscribe RPC decoder. It may not crash, and an accepted
// RPC must encode to bytes of its declared size that decode to the same encoding; the
// signature check of each message it carries must not crash either.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "p2p/pubsub/pubsub.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  p2p::pubsub::pb::RPC m;
  if (!p2p::pubsub::pb::Decode(m, platform::ByteView(data, size))) return 0;
  auto out = m.Marshal();
  if (!out || out->size() != m.Size()) std::abort();
  p2p::pubsub::pb::RPC again;
  if (!p2p::pubsub::pb::Decode(again, *out) || *again.Marshal() != *out) std::abort();
  for (const auto& msg : m.publish) {
    (void)p2p::pubsub::VerifySignature(msg);
    (void)p2p::pubsub::MsgID(msg);
  }
  return 0;
}
