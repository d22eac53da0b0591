// Length-prefixed messages over a byte stream: an unsigned varint length, then that many
// bytes. Works with anything that has the stream calls of a TcpConn or of a muxed stream:
//   Task<Result<size_t>> Read(span) or AsyncRead(span);  Write(ByteView) or AsyncWrite(ByteView);
//   SetReadDeadline(time point) and ReadDeadline(), the deadline last set.
// The reader owns the stream for the call (no other reader at the same time).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "platform/bytes.h"
#include "platform/concurrency/awaitable.h"
#include "platform/encoding/varint.h"
#include "platform/error.h"
#include "platform/net/errors.h"

namespace platform::net {

// "message too large": the declared length is above the caller's limit.
const Error& ErrMessageTooLarge();

namespace detail {
// Sets the stream's read deadline for one call and puts back the one the caller had set.
template <class Stream>
struct ReadDeadlineScope {
  using Previous = decltype(std::declval<Stream&>().ReadDeadline());
  template <class TimePoint>
  ReadDeadlineScope(Stream& s, TimePoint deadline) : s(s), previous(s.ReadDeadline()) {
    (void)s.SetReadDeadline(deadline);
  }
  ~ReadDeadlineScope() { (void)s.SetReadDeadline(previous); }
  ReadDeadlineScope(const ReadDeadlineScope&) = delete;
  ReadDeadlineScope& operator=(const ReadDeadlineScope&) = delete;
  Stream& s;
  Previous previous;
};

// Reads into `out` through the stream's awaitable read, whichever form it has.
template <class Stream>
auto ReadSome(Stream& s, std::span<uint8_t> out) {
  if constexpr (requires { s.AsyncRead(out); }) {
    return s.AsyncRead(out);
  } else {
    return s.Read(out);
  }
}

template <class Stream>
concurrency::Task<Result<uint64_t>> ReadLength(Stream& s, size_t maxBytes) {
  uint64_t length = 0;
  for (int shift = 0, i = 0;; shift += 7, ++i) {
    // A uint64 takes at most ten varint bytes.
    if (i == 10) co_return Err("varint overflows a 64-bit integer");
    uint8_t b = 0;
    auto n = co_await ReadSome(s, std::span<uint8_t>(&b, 1));
    if (!n) {
      if (i > 0 && n.error().Is(ErrEOF())) co_return Err("unexpected EOF");
      co_return std::unexpected(n.error());
    }
    if (i == 9 && b > 1) co_return Err("varint overflows a 64-bit integer");
    length |= uint64_t{b & 0x7fu} << shift;
    if (!(b & 0x80)) break;
  }
  if (length > maxBytes) co_return std::unexpected(ErrMessageTooLarge());
  co_return length;
}

template <class Stream>
concurrency::Task<Result<Bytes>> ReadBody(Stream& s, uint64_t length) {
  constexpr size_t kChunk = 64 * 1024;
  Bytes out;
  while (out.size() < length) {
    const size_t at = out.size();
    out.resize(at + std::min<uint64_t>(length - at, kChunk));
    size_t filled = at;
    while (filled < out.size()) {
      auto n = co_await ReadSome(s, std::span<uint8_t>(out.data() + filled, out.size() - filled));
      if (!n) {
        if (n.error().Is(ErrEOF())) co_return Err("unexpected EOF");
        co_return std::unexpected(n.error());
      }
      filled += *n;
    }
  }
  co_return out;
}
}  // namespace detail

// Reads one message of at most `maxBytes` bytes, all of it before `deadline` (the stream's
// read deadline is set for the call; the one the caller had set is put back after it). The buffer grows with the bytes
// that arrive, never ahead of them, so a peer that declares a large length and sends little
// costs little. A stream that ends before the first byte gives ErrEOF(); one that ends
// inside the message gives "unexpected EOF".
template <class Stream, class TimePoint>
concurrency::Task<Result<Bytes>> ReadVarintMessage(Stream& s, size_t maxBytes, TimePoint deadline) {
  detail::ReadDeadlineScope<Stream> scope(s, deadline);
  auto length = co_await detail::ReadLength(s, maxBytes);
  if (!length) co_return std::unexpected(length.error());
  co_return co_await detail::ReadBody(s, *length);
}

// The two halves of ReadVarintMessage, for a reader that must know a message's size before it
// takes its bytes off the stream: a message left unread stays in the transport's receive window,
// which its flow control bounds, while a message read whole sits in the reader's memory and
// lets the peer send the next one. ReadVarintLength reads the length (at most `maxBytes`, as
// above; ErrEOF() for a stream that ends before it); ReadVarintBody then reads exactly
// `length` bytes ("unexpected EOF" for a stream that ends first). Each call sets the read
// deadline for itself and puts the caller's back.
template <class Stream, class TimePoint>
concurrency::Task<Result<uint64_t>> ReadVarintLength(Stream& s, size_t maxBytes, TimePoint deadline) {
  detail::ReadDeadlineScope<Stream> scope(s, deadline);
  co_return co_await detail::ReadLength(s, maxBytes);
}

template <class Stream, class TimePoint>
concurrency::Task<Result<Bytes>> ReadVarintBody(Stream& s, uint64_t length, TimePoint deadline) {
  detail::ReadDeadlineScope<Stream> scope(s, deadline);
  co_return co_await detail::ReadBody(s, length);
}

namespace detail {
// Writes all of `data` through the stream's awaitable write, whichever form it has.
template <class Stream>
concurrency::Task<Result<void>> WriteAll(Stream& s, ByteView data) {
  if constexpr (requires { s.AsyncWrite(data); }) {
    auto w = co_await s.AsyncWrite(data);
    if (!w) co_return std::unexpected(w.error());
    co_return Result<void>{};
  } else {
    co_return co_await s.Write(data);
  }
}
}  // namespace detail

// Appends `msg` preceded by its length to `frame`.
inline void AppendVarintMessage(Bytes& frame, ByteView msg) {
  encoding::PutUvarint(frame, msg.size());
  Append(frame, msg);
}

// Writes `msg` preceded by its length, in one write.
template <class Stream>
concurrency::Task<Result<void>> WriteVarintMessage(Stream& s, ByteView msg) {
  Bytes frame;
  frame.reserve(encoding::UvarintSize(msg.size()) + msg.size());
  AppendVarintMessage(frame, msg);
  co_return co_await detail::WriteAll(s, frame);
}

}  // namespace platform::net
