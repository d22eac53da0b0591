// multistream-select 1.0: how two ends of a connection or stream agree on the protocol that
// follows. Every message is an unsigned varint length and that many bytes, the last of which
// is "\n". Each side first sends the header "/multistream/1.0.0"; the dialer then proposes a
// protocol, which the listener echoes when it has a handler for it or answers "na"; "ls"
// asks for the listener's protocols.
//
// Everything here works over any stream with the calls of platform/net/message.h (a TcpConn,
// a muxed stream, a secured connection): awaitable reads and writes and a read deadline.
// Every read is bounded in length (kMaxLineLength per line, kMaxLsLength for a list) and in
// time (the deadline the caller passes; the stream's own read deadline is put back after).
// Reads never take a byte past the negotiation, so the stream continues with the protocol.
//
// `Muxer<Handler>` is the listening side with its handler table; `SelectProtoOrFail` and
// `SelectOneOf` the dialing side; `LazyClientConn` a dialing side that sends its header and
// choice with the stream's first write and checks the answer on its first read, so a
// protocol that speaks first costs no round trip.
#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/bytes.h"
#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/mutex.h"
#include "platform/error.h"
#include "platform/net/message.h"

namespace p2p::multistream {

using platform::Bytes;
using platform::ByteView;
using platform::Error;
using platform::Result;
using platform::concurrency::Task;

inline constexpr std::string_view ProtocolID = "/multistream/1.0.0";
// Longest line (protocol name and its "\n") read from a peer.
inline constexpr size_t kMaxLineLength = 1024;
// Longest "ls" answer read from a peer.
inline constexpr size_t kMaxLsLength = 64 * 1024;

// "protocol not supported": the listener answered "na" to every proposal.
const Error& ErrNotSupported();
// "client connected with incorrect version": the peer's header was not ProtocolID.
const Error& ErrIncorrectVersion();
// "message did not have trailing newline"
const Error& ErrNoTrailingNewline();

// One message holding `line` and its "\n", appended to `frame`.
void AppendLine(Bytes& frame, std::string_view line);
// The protocols of an "ls" answer (its payload: each name as a message of its own, then
// "\n").
Result<std::vector<std::string>> ParseLs(ByteView payload);
// The "ls" answer for `protocols`.
Bytes EncodeLs(const std::vector<std::string>& protocols);

// Reads one message and returns it without its "\n".
template <class Stream, class TimePoint>
Task<Result<std::string>> ReadLine(Stream& s, TimePoint deadline, size_t maxLength = kMaxLineLength) {
  auto op = platform::net::ReadVarintMessage(s, maxLength, deadline);
  auto m = co_await std::move(op);
  if (!m) co_return std::unexpected(m.error());
  if (m->empty() || m->back() != '\n') co_return std::unexpected(ErrNoTrailingNewline());
  co_return std::string(m->begin(), m->end() - 1);
}

// Writes `lines` as messages, all in one write.
template <class Stream>
Task<Result<void>> WriteLines(Stream& s, std::vector<std::string> lines) {
  Bytes frame;
  for (const auto& l : lines) AppendLine(frame, l);
  co_return co_await platform::net::detail::WriteAll(s, frame);
}

namespace detail {
// Reads the peer's header and checks it.
template <class Stream, class TimePoint>
Task<Result<void>> ReadHeader(Stream& s, TimePoint deadline) {
  auto op = ReadLine(s, deadline);
  auto h = co_await std::move(op);
  if (!h) co_return std::unexpected(h.error());
  if (*h != ProtocolID) co_return std::unexpected(ErrIncorrectVersion());
  co_return Result<void>{};
}

// Reads the listener's answer to a proposal of `proto`: ok when echoed.
template <class Stream, class TimePoint>
Task<Result<void>> ReadAnswer(Stream& s, const std::string& proto, TimePoint deadline) {
  auto op = ReadLine(s, deadline);
  auto a = co_await std::move(op);
  if (!a) co_return std::unexpected(a.error());
  if (*a == proto) co_return Result<void>{};
  if (*a == "na") co_return std::unexpected(ErrNotSupported());
  co_return platform::Err("unrecognized response: " + *a);
}
}  // namespace detail

// Dialing side: proposes `proto` (with the header, in one write) and succeeds when the
// listener echoes it; ErrNotSupported() when it answers "na".
template <class Stream, class TimePoint>
Task<Result<void>> SelectProtoOrFail(std::string proto, Stream& s, TimePoint deadline) {
  auto w = WriteLines(s, {std::string(ProtocolID), proto});
  if (auto r = co_await std::move(w); !r) co_return r;
  auto h = detail::ReadHeader(s, deadline);
  if (auto r = co_await std::move(h); !r) co_return r;
  auto a = detail::ReadAnswer(s, proto, deadline);
  co_return co_await std::move(a);
}

// Dialing side: proposes each of `protos` in turn until the listener takes one; returns it.
template <class Stream, class TimePoint>
Task<Result<std::string>> SelectOneOf(std::vector<std::string> protos, Stream& s, TimePoint deadline) {
  if (protos.empty()) co_return platform::Err("no protocols to select");
  auto first = SelectProtoOrFail(protos[0], s, deadline);
  auto r = co_await std::move(first);
  if (r) co_return protos[0];
  if (!r.error().Is(ErrNotSupported())) co_return std::unexpected(r.error());
  for (size_t i = 1; i < protos.size(); ++i) {
    auto w = WriteLines(s, {protos[i]});
    if (auto wr = co_await std::move(w); !wr) co_return std::unexpected(wr.error());
    auto a = detail::ReadAnswer(s, protos[i], deadline);
    auto ar = co_await std::move(a);
    if (ar) co_return protos[i];
    if (!ar.error().Is(ErrNotSupported())) co_return std::unexpected(ar.error());
  }
  co_return std::unexpected(ErrNotSupported());
}

// Dialing side: the listener's protocols ("ls").
template <class Stream, class TimePoint>
Task<Result<std::vector<std::string>>> Ls(Stream& s, TimePoint deadline) {
  auto w = WriteLines(s, {std::string(ProtocolID), "ls"});
  if (auto r = co_await std::move(w); !r) co_return std::unexpected(r.error());
  auto h = detail::ReadHeader(s, deadline);
  if (auto r = co_await std::move(h); !r) co_return std::unexpected(r.error());
  auto op = platform::net::ReadVarintMessage(s, kMaxLsLength, deadline);
  auto m = co_await std::move(op);
  if (!m) co_return std::unexpected(m.error());
  co_return ParseLs(*m);
}

// Listening side: a table of protocol handlers. `Handler` is whatever the owner runs for a
// negotiated protocol. Any thread may call any method.
template <class Handler>
class Muxer {
 public:
  // A handler for the protocols `match` accepts, named `name` in "ls".
  struct Entry {
    std::string name;
    std::function<bool(const std::string&)> match;
    Handler handler;
  };

  // Handles `proto` (replacing a handler of the same name).
  void AddHandler(std::string proto, Handler h) {
    auto match = [proto](const std::string& p) { return p == proto; };
    AddHandlerWithFunc(std::move(proto), std::move(match), std::move(h));
  }
  void AddHandlerWithFunc(std::string name, std::function<bool(const std::string&)> match, Handler h) {
    platform::concurrency::ScopedLock lock(mu_);
    std::erase_if(handlers_, [&name](const Entry& e) { return e.name == name; });
    handlers_.push_back(Entry{std::move(name), std::move(match), std::move(h)});
  }
  void RemoveHandler(const std::string& proto) {
    platform::concurrency::ScopedLock lock(mu_);
    std::erase_if(handlers_, [&proto](const Entry& e) { return e.name == proto; });
  }
  std::vector<std::string> Protocols() const {
    platform::concurrency::ScopedLock lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : handlers_) out.push_back(e.name);
    return out;
  }

  struct Negotiated {
    std::string protocol;
    Handler handler;
  };

  // Runs the listener's side on `s` until a protocol is agreed, all before `deadline`.
  template <class Stream, class TimePoint>
  Task<Result<Negotiated>> Negotiate(Stream& s, TimePoint deadline) {
    auto hw = WriteLines(s, {std::string(ProtocolID)});
    if (auto r = co_await std::move(hw); !r) co_return std::unexpected(r.error());
    auto hr = detail::ReadHeader(s, deadline);
    if (auto r = co_await std::move(hr); !r) co_return std::unexpected(r.error());
    for (;;) {
      auto op = ReadLine(s, deadline);
      auto line = co_await std::move(op);
      if (!line) co_return std::unexpected(line.error());
      if (*line == "ls") {
        Bytes frame;
        platform::net::AppendVarintMessage(frame, EncodeLs(Protocols()));
        auto w = platform::net::detail::WriteAll(s, frame);
        if (auto r = co_await std::move(w); !r) co_return std::unexpected(r.error());
        continue;
      }
      if (auto h = Find(*line)) {
        auto w = WriteLines(s, {*line});
        if (auto r = co_await std::move(w); !r) co_return std::unexpected(r.error());
        co_return Negotiated{*line, std::move(*h)};
      }
      auto w = WriteLines(s, {"na"});
      if (auto r = co_await std::move(w); !r) co_return std::unexpected(r.error());
    }
  }

 private:
  std::optional<Handler> Find(const std::string& proto) const {
    platform::concurrency::ScopedLock lock(mu_);
    for (const auto& e : handlers_) {
      if (e.match(proto)) return e.handler;
    }
    return std::nullopt;
  }

  mutable platform::concurrency::Mutex mu_;
  std::vector<Entry> handlers_ GUARDED_BY(mu_);
};

// A dialing side that proposes one protocol lazily: the header and the proposal go out with
// the first Write (or before the first Read when that comes first), and the first Read
// checks the listener's header and echo before it returns data. A refused protocol fails
// that Read, and every later one, with ErrNotSupported(). Reads and writes may run at the
// same time (one reader, one writer), as on the stream beneath.
template <class Stream>
class LazyClientConn {
 public:
  using TimePoint = decltype(std::declval<Stream&>().ReadDeadline());

  LazyClientConn(Stream& s, std::string proto, TimePoint handshakeDeadline)
      : s_(s), proto_(std::move(proto)), deadline_(handshakeDeadline) {}

  Task<Result<size_t>> AsyncRead(std::span<uint8_t> out) {
    if (!checked_) {
      // The proposal must be out before the answer can come.
      auto w = SendHandshake({});
      if (auto r = co_await std::move(w); !r) co_return std::unexpected(r.error());
      auto h = detail::ReadHeader(s_, deadline_);
      auto hr = co_await std::move(h);
      Result<void> outcome = hr;
      if (hr) {
        auto a = detail::ReadAnswer(s_, proto_, deadline_);
        outcome = co_await std::move(a);
      }
      checked_ = true;
      if (!outcome) failure_ = outcome.error();
    }
    if (failure_) co_return std::unexpected(*failure_);
    co_return co_await Read(out);
  }

  Task<Result<size_t>> AsyncWrite(ByteView data) {
    auto w = SendHandshake(data);
    auto r = co_await std::move(w);
    if (!r) co_return std::unexpected(r.error());
    co_return data.size();
  }

  auto ReadDeadline() const { return s_.ReadDeadline(); }
  auto SetReadDeadline(TimePoint t) { return s_.SetReadDeadline(t); }

 private:
  Task<Result<size_t>> Read(std::span<uint8_t> out) {
    if constexpr (requires { s_.AsyncRead(out); }) {
      co_return co_await s_.AsyncRead(out);
    } else {
      co_return co_await s_.Read(out);
    }
  }

  // Sends the header and proposal ahead of `data` once; later calls send `data` alone.
  // Taking the turn and writing are one step for the reader and the writer both, so data
  // never goes out before the proposal.
  Task<Result<void>> SendHandshake(ByteView data) {
    bool first = false;
    {
      platform::concurrency::ScopedLock lock(mu_);
      if (!sent_) first = sent_ = true;
    }
    if (first) {
      Bytes frame;
      AppendLine(frame, ProtocolID);
      AppendLine(frame, proto_);
      platform::Append(frame, data);
      auto w = platform::net::detail::WriteAll(s_, frame);
      auto r = co_await std::move(w);
      sentDone_.Close();
      co_return r;
    }
    // The other side's first step may still be writing the proposal.
    auto wait = platform::concurrency::AsyncRecv(sentDone_);
    co_await std::move(wait);
    if (data.empty()) co_return Result<void>{};
    auto w = platform::net::detail::WriteAll(s_, data);
    co_return co_await std::move(w);
  }

  Stream& s_;
  const std::string proto_;
  const TimePoint deadline_;
  platform::concurrency::Mutex mu_;
  bool sent_ GUARDED_BY(mu_) = false;
  platform::concurrency::Chan<platform::concurrency::Empty> sentDone_ =
      platform::concurrency::Chan<platform::concurrency::Empty>::Make();
  // Touched only by the reader.
  bool checked_ = false;
  std::optional<Error> failure_;
};

}  // namespace p2p::multistream
