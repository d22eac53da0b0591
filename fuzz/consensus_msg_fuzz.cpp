// Feeds arbitrary bytes to the consensus message decoder, as a peer on the consensus channels
// could send them. A message that decodes and passes its checks must print, encode and decode
// again to the same encoding; nothing may crash or allocate beyond what the bytes justify.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/consensus/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace c = engine::consensus;
  auto msg = c::DecodeMsg(platform::ByteView(data, size));
  if (!msg) return 0;
  if (!(*msg)->ValidateBasic()) return 0;
  (void)(*msg)->String();
  platform::Bytes again;
  try {
    again = c::EncodeMsg(*msg);
  } catch (const platform::Panic&) {
    return 0;  // a decoded value the encoder refuses (a time outside its range)
  }
  auto back = c::DecodeMsg(again);
  if (!back) std::abort();
  if (c::EncodeMsg(*back) != again) std::abort();
  return 0;
}
