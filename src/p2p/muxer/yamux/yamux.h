// yamux ("/yamux/1.0.0"): streams over one connection with per-stream flow control.
//
// Each connection is a session: a receive loop and a send loop (coroutines on the
// connection's own serial executor when it has one, else on a strand of the network pool; no
// thread of their own) and, with keep-alive on, a ping loop. The streams' blocking calls run
// there too, beside the loops that wake them.
// The receive loop decodes frames into the streams' buffers; it never waits on a write (its
// acknowledgements, window updates and ping answers are queued for the send loop). The send
// loop writes whatever is queued in one write, within ConnectionWriteTimeout; a peer that
// stops reading so ends only its own session. A stream's reader is bounded by its receive
// window: a peer sending past the window is a protocol error that ends the session, and a
// slow reader simply grants no more window. Every stream starts at the protocol's 256 KiB;
// the window doubles, up to MaxStreamWindowSize, only while its reader reads a whole window
// within about two round trips (measured from a window update to the data it released), so
// the bytes a stream holds never exceed what it was granted and only streams that keep up
// are granted more. Frame payloads are read into buffers of the runtime's pool.
//
// Streams implement transport::MuxedStream (both forms, any executor, one reader and one
// writer at a time). A reset (ours or the peer's) drops what the stream had not read yet. A
// stream dropped before both sides closed it is reset, unless we already closed our side, in
// which case the peer's remaining data is discarded until it closes. A quiet connection is
// not ended by its read time-outs; with keep-alive on, a peer that stops answering pings is.
// Sessions implement mux::MuxedConn; Close ends every stream with ErrSessionShutdown.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "p2p/core/mux/mux.h"

namespace p2p::muxer::yamux {

namespace core = p2p::core;
using platform::Result;

inline constexpr uint32_t initialStreamWindow = 256 * 1024;

const platform::Error& ErrInvalidVersion();          // "invalid protocol version"
const platform::Error& ErrInvalidMsgType();          // "invalid msg type"
const platform::Error& ErrSessionShutdown();         // "session shutdown"
const platform::Error& ErrStreamsExhausted();        // "streams exhausted"
const platform::Error& ErrDuplicateStream();         // "duplicate stream initiated"
const platform::Error& ErrRecvWindowExceeded();      // "recv window exceeded"
const platform::Error& ErrStreamClosed();            // "stream closed"
const platform::Error& ErrUnexpectedFlag();          // "unexpected flag"
const platform::Error& ErrRemoteGoAway();            // "remote end is not accepting connections"
const platform::Error& ErrConnectionWriteTimeout();  // "connection write timeout"
const platform::Error& ErrKeepAliveTimeout();        // "keepalive timeout"

struct Config {
  // Streams the peer opened that wait for AcceptStream; more are reset.
  int AcceptBacklog = 256;
  bool EnableKeepAlive = true;
  std::chrono::steady_clock::duration KeepAliveInterval = std::chrono::seconds(30);
  // How long one write of the session (and a ping's answer) may take.
  std::chrono::steady_clock::duration ConnectionWriteTimeout = std::chrono::seconds(10);
  // The largest receive window a stream grows to (at least initialStreamWindow). 16 MiB
  // covers the bandwidth-delay product of one stream at about 1 Gbit/s over 130 ms (or a
  // loopback peer whose sealing and opening delay the window updates), so such a stream is not
  // held back by its window; only a stream whose reader keeps up grows that far, so the many
  // idle or slow streams of a busy node each stay at 256 KiB.
  uint32_t MaxStreamWindowSize = 16 * 1024 * 1024;
  // Where the session's log lines go; none: nowhere.
  std::function<void(std::string_view)> LogOutput;
};

Config DefaultConfig();
// "backlog must be positive", "keep-alive interval must be positive", "MaxStreamWindowSize
// must be larger than 262144".
Result<void> VerifyConfig(const Config& c);
// The node's settings: DefaultConfig with an accept backlog of 512, logging to standard error
// when YAMUX_DEBUG is set and not empty.
Config NodeConfig();

class Transport final : public core::mux::Multiplexer {
 public:
  explicit Transport(Config c = DefaultConfig()) : config_(std::move(c)) {}
  Result<core::mux::MuxedConnPtr> NewConn(core::transport::RawConnPtr c, bool isServer) override;
  const Config& config() const { return config_; }

 private:
  Config config_;
};

// Measures the round trip of one ping on a session made by NewConn.
platform::concurrency::Task<Result<std::chrono::steady_clock::duration>> Ping(
    const core::mux::MuxedConnPtr& c);

}  // namespace p2p::muxer::yamux
