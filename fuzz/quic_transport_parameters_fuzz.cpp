// Feeds arbitrary transport-parameter blocks to the decoder as sent by either side. Nothing may
// crash; a block a server's peer accepts must re-encode to a block that decodes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "quic/internal/handshake/transport_parameters.h"

namespace {

using namespace quic;
using namespace quic::handshake;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  TransportParameters c;
  (void)c.Unmarshal(in, PerspectiveClient);
  TransportParameters s;
  if (s.Unmarshal(in, PerspectiveServer)) {
    (void)s.String();
    // Values the encoder cannot carry (above 2^62-1) never come from a decoded block.
    TransportParameters back;
    Check(back.Unmarshal(s.Marshal(), PerspectiveServer).has_value());
    Check(back.InitialMaxData == s.InitialMaxData && back.MaxBidiStreamNum == s.MaxBidiStreamNum &&
          back.OriginalConnectionID == s.OriginalConnectionID &&
          back.PreferredAddress_.has_value() == s.PreferredAddress_.has_value());
  }
  return 0;
}
