// Feeds arbitrary bytes to the through message decoder and to the frame reader over a stream
// that hands them out in small pieces. Neither may crash; an accepted message must encode to
// bytes that decode to the same message and encode the same again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "p2p/through/framing.h"
#include "p2p/through/pb/through.h"
#include "p2p/through/testing.h"
#include "platform/concurrency/executor.h"

namespace {

void RoundTrip(const p2p::through::pb::Through& m) {
  auto out = m.Marshal();
  if (!out) std::abort();  // a decoded message always has its peer ids
  p2p::through::pb::Through again;
  if (!again.Unmarshal(*out) || !(again == m)) std::abort();
  auto twice = again.Marshal();
  if (!twice || *twice != *out) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::ByteView in(data, size);
  p2p::through::pb::Through m;
  if (m.Unmarshal(in)) RoundTrip(m);

  p2p::through::testing::MemStream s(in, 1 + size % 7);
  p2p::through::delimitedReader r(s);
  p2p::through::pb::Through framed;
  auto ok = platform::concurrency::BlockOn(r.ReadMsg(framed));
  if (ok) RoundTrip(framed);
  // The reader never takes more than one prefix of ten bytes and one 4096-byte body.
  if (s.consumed() > 10 + p2p::through::kMaxFrameSize) std::abort();
  r.Close();
  return 0;
}
