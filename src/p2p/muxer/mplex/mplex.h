// mplex ("/mplex/6.7.0"): streams over one connection without flow control. A frame is an
// unsigned varint header (stream ID << 3 | flag), an unsigned varint length and that many
// bytes, at most MaxMessageSize. Each side numbers the streams it opens from 0; the flag tells
// whether the sender opened the stream (new, message, close, reset from the initiator) or
// accepted it (message, close, reset from the receiver).
//
// As with yamux, a session is a receive loop and a send loop (coroutines on the session's
// strand) sharing the frame queue of muxer/internal; frames are read into the runtime's buffer
// pool. Without windows, a slow reader is bounded by MaxBufferedBytes: the receive loop waits
// up to ReceiveTimeout for the reader to make room and then resets that stream. A frame past
// MaxMessageSize, or one that breaks the protocol, ends the session.
//
// Streams implement transport::MuxedStream; one dropped before both sides closed it is reset.
#pragma once

#include <chrono>
#include <cstdint>

#include "p2p/core/mux/mux.h"

namespace p2p::muxer::mplex {

namespace core = p2p::core;
using platform::Result;

inline constexpr std::string_view ID = "/mplex/6.7.0";
inline constexpr size_t MaxMessageSize = 1 << 20;
// Unread bytes a stream may hold before the receive loop waits for its reader.
inline constexpr size_t MaxBufferedBytes = 4 << 20;
inline constexpr std::chrono::seconds ReceiveTimeout{5};
// How long one write of the session may take.
inline constexpr std::chrono::seconds WriteTimeout{10};
// Streams the peer opened that wait for AcceptStream; more are reset.
inline constexpr size_t AcceptBacklog = 256;

enum Flag : uint8_t {
  NewStream = 0,
  MessageReceiver = 1,
  MessageInitiator = 2,
  CloseReceiver = 3,
  CloseInitiator = 4,
  ResetReceiver = 5,
  ResetInitiator = 6,
};

const platform::Error& ErrShutdown();           // "session shut down"
const platform::Error& ErrMessageTooLarge();    // "message size too large!"
const platform::Error& ErrInvalidState();       // "received an unexpected message from the peer"
const platform::Error& ErrStreamClosed();       // "stream closed"
const platform::Error& ErrWriteTimeout();       // "mplex: write timed out"

class Transport final : public core::mux::Multiplexer {
 public:
  Result<core::mux::MuxedConnPtr> NewConn(core::transport::RawConnPtr c, bool isServer) override;
};

}  // namespace p2p::muxer::mplex
