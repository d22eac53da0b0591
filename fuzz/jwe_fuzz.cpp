// The sealed form of keyring files: the JWE compact text is read from a folder that other
// programs can write to. Any text must open or fail as a value; an iteration count above the
// bound is refused before any work.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/crypto/jwe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)platform::crypto::jwe::Decrypt(text, {});
  return 0;
}
