// Reading one length-prefixed record (an unsigned varint byte count, then that many bytes)
// from a stream, within a size limit that counts the prefix too. Memory follows the limit:
// nothing is allocated for a declared length that the limit refuses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/bytes.h"
#include "platform/error.h"

namespace engine::p2p::conn {

// `R` offers Result<size_t> Read(uint8_t*, size_t) (1 or more bytes, or an error) and
// Result<void> ReadFull(uint8_t*, size_t). Errors: the reader's, or
// "read overflow, maxSize is M but this amino binary object is N bytes" and
// "read overflow, maxSize is M but this length-prefixed amino binary object is P+N bytes".
template <class R>
platform::Result<platform::Bytes> ReadLengthPrefixed(R& r, size_t maxSize) {
  uint64_t len = 0;
  size_t n = 0;
  for (int shift = 0;; shift += 7) {
    if (n == 10) return platform::Err("varint overflows a 64-bit integer");
    uint8_t b = 0;
    if (auto rr = r.ReadFull(&b, 1); !rr) return std::unexpected(rr.error());
    ++n;
    len |= uint64_t(b & 0x7f) << shift;
    if ((b & 0x80) == 0) break;
    if (n >= maxSize) {
      return platform::Err("read overflow, maxSize is " + std::to_string(maxSize) +
                           " but uvarint(length-prefix) is itself greater than maxSize");
    }
  }
  if (len > maxSize) {
    return platform::Err("read overflow, maxSize is " + std::to_string(maxSize) + " but this amino binary object is " +
                         std::to_string(len) + " bytes");
  }
  if (maxSize - n < len) {
    return platform::Err("read overflow, maxSize is " + std::to_string(maxSize) +
                         " but this length-prefixed amino binary object is " + std::to_string(n) + "+" +
                         std::to_string(len) + " bytes");
  }
  platform::Bytes body(static_cast<size_t>(len));
  if (len > 0) {
    if (auto rr = r.ReadFull(body.data(), body.size()); !rr) return std::unexpected(rr.error());
  }
  return body;
}

}  // namespace engine::p2p::conn
