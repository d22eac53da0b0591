#include "platform/crypto/random.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

#include "platform/error.h"

namespace platform::crypto {

void RandomFill(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // getrandom hands out at most 32 MiB per call, and may be interrupted by a signal.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Panic(std::string("system random source failed: ") + std::system_category().message(errno));
    }
    done += static_cast<size_t>(n);
  }
}

Bytes RandomBytes(size_t n) {
  Bytes out(n);
  RandomFill(out);
  return out;
}

}  // namespace platform::crypto
