// The websocket transport's frame reader over outside bytes: headers, lengths far beyond what
// arrives, masks, fragments, control frames and close payloads, read in pieces as a socket
// would hand them out. The first input byte picks the side that reads (client or server), the
// piece size and the reader's buffer size; the rest is what the peer sends before it ends.
// Nothing may crash, and the reader may never return more bytes than the peer sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mem_raw_conn.h"
#include "p2p/transport/websocket/websocket.h"
#include "platform/concurrency/executor.h"

namespace {
namespace cc = platform::concurrency;

cc::Task<size_t> ReadAll(p2p::core::transport::RawConnPtr c, size_t bufSize) {
  platform::Bytes buf(bufSize);
  size_t total = 0;
  for (;;) {
    auto n = co_await c->AsyncRead(buf);
    if (!n) break;
    total += *n;
  }
  co_return total;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (256 << 10)) return 0;
  const bool client = data[0] & 1;
  const size_t piece = size_t{1} << ((data[0] >> 1) & 7);  // 1 .. 128 bytes a read
  const size_t bufSize = (data[0] & 0x80) ? 7 : 4096;
  platform::ByteView wire(data + 1, size - 1);
  auto conn = p2p::transport::websocket::NewConn(std::make_shared<fuzz::MemRawConn>(platform::Bytes(wire.begin(), wire.end()), piece), client);
  size_t total = cc::BlockOn(ReadAll(conn, bufSize));
  if (total > wire.size()) std::abort();
  return 0;
}
