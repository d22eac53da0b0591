// Feeds arbitrary bytes to the remote signer's message reader, as a signing process (or the
// node, seen from the signing process) could send them: one frame after another from a
// stream, each decoded into a signer message. Whatever decodes must encode to a frame that
// decodes again to the same encoding; nothing may crash or allocate beyond the frame limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mem_reader.h"
#include "engine/p2p/conn/framing.h"
#include "engine/privval/signer_messages.h"

using fuzz::MemReader;
using platform::ByteView;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace pv = engine::privval;
  pv::InitCodec();
  MemReader r{ByteView(data, size)};
  for (int i = 0; i < 16; ++i) {
    auto body = engine::p2p::conn::ReadLengthPrefixed(r, pv::maxRemoteSignerMsgSize);
    if (!body) break;
    auto msg = pv::DecodeSignerMessage(*body);
    if (!msg) continue;  // a whole frame that does not decode leaves the stream in step
    auto again = pv::EncodeSignerMessage(*msg);
    if (!again) continue;  // a decoded value the encoder refuses (a time outside its range)
    MemReader rr{ByteView(*again)};
    auto body2 = engine::p2p::conn::ReadLengthPrefixed(rr, SIZE_MAX);
    if (!body2) std::abort();
    auto back = pv::DecodeSignerMessage(*body2);
    if (!back) std::abort();
    auto third = pv::EncodeSignerMessage(*back);
    if (!third || *third != *again) std::abort();
  }
  return 0;
}
