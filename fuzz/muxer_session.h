// Drives a multiplexer session whose peer is the fuzzer: the session reads the peer's bytes to
// their end while the application side accepts every stream the peer opens, reads each to its
// end and answers on it. Every outcome must be an error value and a closed session.
#pragma once

#include <cstdlib>
#include <thread>
#include <vector>

#include "mem_raw_conn.h"
#include "p2p/core/mux/mux.h"

namespace fuzz {

inline void RunMuxerSession(p2p::core::mux::Multiplexer& m, const uint8_t* data, size_t size) {
  if (size < 2) return;
  const bool server = data[0] & 1;
  auto conn = std::make_shared<MemRawConn>(platform::Bytes(data + 2, data + size), size_t(data[1] % 64) + 1);
  auto session = m.NewConn(conn, server);
  if (!session) return;
  // One stream of our own, so frames for it are decoded too.
  auto mine = (*session)->OpenStream();
  if (mine) (void)(*mine)->Write(platform::AsBytes("ours"));
  for (;;) {
    auto s = (*session)->AcceptStream();
    if (!s) break;
    uint8_t buf[512];
    while ((*s)->Read(buf)) {
    }
    (void)(*s)->Write(platform::AsBytes("reply"));
  }
  if (!(*session)->IsClosed()) std::abort();
}

}  // namespace fuzz
