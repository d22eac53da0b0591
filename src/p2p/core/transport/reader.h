// A buffered reader over a raw connection, for frame decoders (secio, yamux, mplex): small
// header reads are served from one buffer filled by large reads, and a large body is read
// straight into its destination. One reader at a time; it owns the connection's read side.
#pragma once

#include <algorithm>
#include <cstring>
#include <utility>

#include "p2p/core/network/network.h"
#include "p2p/core/transport/raw_conn.h"
#include "platform/concurrency/buffer_pool.h"
#include "platform/net/errors.h"

namespace p2p::core::transport {

class BufferedReader {
 public:
  explicit BufferedReader(RawConn& c, size_t size = 64 * 1024) : c_(c), buf_(size) {}

  // Fills `out` completely. The connection's end before the first byte is EOF, inside it
  // "unexpected EOF".
  Task<platform::Result<void>> ReadFull(std::span<uint8_t> out) {
    size_t done = Take(out);
    while (done < out.size()) {
      const size_t want = out.size() - done;
      platform::Result<size_t> n;
      if (want >= buf_.size()) {
        auto op = c_.AsyncRead(out.subspan(done));
        n = co_await std::move(op);
        if (n) {
          done += *n;
          consumed_ += *n;
        }
      } else {
        auto op = c_.AsyncRead(buf_);
        n = co_await std::move(op);
        if (n) {
          begin_ = 0;
          end_ = *n;
          done += Take(out.subspan(done));
        }
      }
      if (!n) {
        if (done > 0 && n.error().Is(platform::net::ErrEOF())) co_return platform::Err("unexpected EOF");
        co_return std::unexpected(n.error());
      }
    }
    co_return platform::Result<void>{};
  }

  // Bytes already buffered.
  size_t Buffered() const { return end_ - begin_; }
  // Hands over the buffer itself with all that is buffered (the bytes from the returned
  // offset to its end), so a consumer that keeps whole buffers takes them without a copy; the
  // reader goes on with a fresh buffer from the runtime's pool.
  std::pair<platform::Bytes, size_t> TakeBuffer() {
    const size_t size = buf_.size();
    platform::Bytes out = std::exchange(buf_, platform::concurrency::BufferPool::Shared().Get(size));
    out.resize(end_);
    const size_t at = begin_;
    consumed_ += end_ - begin_;
    begin_ = end_ = 0;
    return {std::move(out), at};
  }
  // Bytes handed out so far: a read that failed without changing it took nothing, so the
  // stream is still in step (a passed deadline, say, can be retried).
  uint64_t Consumed() const { return consumed_; }

 private:
  size_t Take(std::span<uint8_t> out) {
    const size_t n = std::min(out.size(), end_ - begin_);
    if (n) std::memcpy(out.data(), buf_.data() + begin_, n);
    begin_ += n;
    consumed_ += n;
    return n;
  }

  RawConn& c_;
  platform::Bytes buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
  uint64_t consumed_ = 0;
};

}  // namespace p2p::core::transport
