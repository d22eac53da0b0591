// Reading one length-prefixed record (an unsigned varint byte count, then that many bytes)
// from a stream, within a size limit that counts the prefix too. Memory follows the bytes
// received: nothing is allocated for a declared length that the limit refuses, and a record
// within the limit is read in pieces of at most 64 KiB, each allocated as it arrives.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/p2p/conn/net_conn.h"
#include "platform/bytes.h"
#include "platform/concurrency/thread.h"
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
  // The buffer grows with the bytes that arrive, never by the length declared: a peer that
  // announces a large record and then sends little makes us hold little.
  constexpr size_t kChunk = 64 * 1024;
  platform::Bytes body;
  while (body.size() < len) {
    const size_t have = body.size();
    const size_t take = std::min<size_t>(kChunk, static_cast<size_t>(len) - have);
    body.resize(have + take);
    if (auto rr = r.ReadFull(body.data() + have, take); !rr) return std::unexpected(rr.error());
  }
  return body;
}

// Reads whole records from a stream for ReadLengthPrefixed.
struct StreamRecordReader {
  NetConn& c;
  platform::Result<void> ReadFull(uint8_t* buf, size_t n) { return conn::ReadFull(c, buf, n); }
};

// Both ends of a handshake write first: `out` is written on a helper thread while this thread
// runs `read`. The first failure in the order write, read is returned. When the read fails the
// stream is closed, so that a write stuck on a silent peer ends; the helper is always joined.
template <class ReadFn>
platform::Result<void> ExchangeRecords(NetConn& c, const platform::Bytes& out, ReadFn read) {
  platform::Result<void> wres;
  platform::concurrency::Thread writer("handshake-write", [&] { wres = c.Write(out); });
  platform::Result<void> rres = read();
  if (!rres) (void)c.Close();
  writer.Join();
  // A write that failed only because the failed read closed the stream is no failure of its own.
  if (!wres && !(!rres && wres.error().Is(ErrClosed()))) return wres;
  return rres;
}

}  // namespace engine::p2p::conn
