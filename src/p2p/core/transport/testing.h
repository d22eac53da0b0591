// Test helper for raw connections: read exactly a number of bytes. Blocking; call from threads
// outside the network pool.
#pragma once

#include "p2p/core/transport/raw_conn.h"

namespace p2p::core::transport::testing {

// The next `n` bytes of `c`; the first failed read's error otherwise.
inline platform::Result<platform::Bytes> ReadExactly(RawConn& c, size_t n) {
  platform::Bytes out(n);
  size_t got = 0;
  while (got < n) {
    auto r = c.Read(std::span(out.data() + got, n - got));
    if (!r) return std::unexpected(r.error());
    got += *r;
  }
  return out;
}

}  // namespace p2p::core::transport::testing
