// What a stream half needs of its connection, the results of stream reads and writes, and the
// waits that blocking and awaitable callers share.
//
// A stream's blocked Read or Write waits for a one-slot wake-up channel: a thread parks on it,
// a coroutine suspends and is resumed on its own executor (its serial queue) when the signal
// comes. Signals sent while nobody waits collapse into one pending signal, and a waiter always
// re-checks the stream's state after waking.
#pragma once

#include <optional>
#include <span>

#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/chan.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/wire/frames.h"

namespace quic {

using platform::concurrency::Chan;
using platform::concurrency::Empty;
using platform::concurrency::Task;
using protocol::ByteCount;
using protocol::StreamID;

// Implemented by the session; a bidirectional stream puts a wrapper in between. Any thread.
class streamSender {
 public:
  virtual ~streamSender() = default;
  // Queues STOP_SENDING, RESET_STREAM, STREAM_DATA_BLOCKED, MAX_STREAMS, STREAMS_BLOCKED.
  virtual void queueControlFrame(wire::FramePtr f) = 0;
  // The stream has data or a FIN to send.
  virtual void onHasStreamData(StreamID id) = 0;
  // The stream half needs no more state; called at most once per half, without stream locks.
  virtual void onStreamCompleted(StreamID id) = 0;
};

// The outcome of a Read or Write: the bytes transferred, and the error that ended the call
// (ErrEOF() at the end of a stream, Error::Deadline(), Error::StreamCanceled(...) after the
// peer's reset or STOP_SENDING, plain errors after local cancellation, the connection's error
// after shutdown). Bytes transferred before an error are counted.
struct IOResult {
  size_t n = 0;
  std::optional<Error> err;
};

// Waits for a signal on `ch` or until `deadline` (the zero time: none).
void waitForSignal(const Chan<Empty>& ch, Time deadline);
Task<void> asyncWaitForSignal(Chan<Empty> ch, Time deadline);

inline void signalChan(const Chan<Empty>& ch) { ch.TrySend(Empty{}); }

}  // namespace quic
