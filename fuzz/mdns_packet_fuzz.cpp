// Feeds arbitrary bytes to the multicast DNS message decoder. It may not crash, and an accepted
// message that can be written again must decode from its own encoding to the same encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "p2p/discovery/mdns/dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = p2p::discovery::mdns::Unpack(platform::ByteView(data, size));
  if (!m) return 0;
  // A decoded message may hold what Pack refuses (an empty label inside a name); that is fine.
  auto out = p2p::discovery::mdns::Pack(*m);
  if (!out) return 0;
  auto again = p2p::discovery::mdns::Unpack(*out);
  if (!again) std::abort();
  auto out2 = p2p::discovery::mdns::Pack(*again);
  if (!out2 || *out2 != *out) std::abort();
  return 0;
}
