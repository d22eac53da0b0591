// swarm.key files from outside: any bytes either decode to a key, which then survives its
// own file form and has a 16-byte fingerprint, or fail with a privnet error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "p2p/core/pnet/pnet.h"
#include "p2p/pnet/psk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (64 << 10)) return 0;
  auto key = p2p::pnet::DecodeV1PSK(platform::ByteView(data, size));
  if (!key) {
    if (!p2p::core::pnet::IsPNetError(key.error())) std::abort();
    return 0;
  }
  auto again = p2p::pnet::DecodeV1PSK(platform::AsBytes(p2p::pnet::EncodeV1PSK(*key)));
  if (!again || *again != *key) std::abort();
  if (p2p::pnet::Fingerprint(*key).size() != 16) std::abort();
  return 0;
}
