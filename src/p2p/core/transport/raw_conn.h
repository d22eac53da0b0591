// A raw connection: the byte stream of one socket (or of a protector or security layer over
// it) before streams are multiplexed on it. The upgrader hands it to the private-network
// protector, then to a security transport, then to a stream multiplexer.
//
// Reads and writes come in the two forms of transport.h: the awaitable ones for the network
// layers, and blocking ones (BlockOn of the awaitable ones) for threads outside the network
// pool. At most one reader and one writer at a time; they may run at once and may be awaited
// from any executor. Every read and write ends: by the deadline set (in the zero-means-none
// form of transport.h), else by the implementation's own per-operation time-out, else by
// Close. Close, IsClosed, the deadline setters and the addresses may be called from any thread.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "multiaddr/multiaddr.h"
#include "p2p/core/transport/transport.h"
#include "platform/bytes.h"
#include "platform/concurrency/executor.h"
#include "platform/error.h"

namespace p2p::core::transport {

class RawConn {
 public:
  virtual ~RawConn() = default;

  // Reads at least one and at most out.size() bytes; network::ErrEOF() once the peer closed.
  virtual Task<platform::Result<size_t>> AsyncRead(std::span<uint8_t> out) = 0;
  // Writes all of `data` (or fails), returning its length.
  virtual Task<platform::Result<size_t>> AsyncWrite(platform::ByteView data) = 0;
  platform::Result<size_t> Read(std::span<uint8_t> out) {
    return platform::concurrency::BlockOn(AsyncRead(out));
  }
  platform::Result<size_t> Write(platform::ByteView data) {
    return platform::concurrency::BlockOn(AsyncWrite(data));
  }

  // Closes both directions; pending and later reads and writes fail.
  virtual platform::Result<void> Close() = 0;
  virtual bool IsClosed() const = 0;

  virtual platform::Result<void> SetDeadline(Deadline t) = 0;
  virtual platform::Result<void> SetReadDeadline(Deadline t) = 0;
  // The read deadline last set (the zero time point: none).
  virtual Deadline ReadDeadline() const = 0;
  virtual platform::Result<void> SetWriteDeadline(Deadline t) = 0;

  virtual multiaddr::Multiaddr LocalMultiaddr() const = 0;
  virtual multiaddr::Multiaddr RemoteMultiaddr() const = 0;

  // The serial executor the connection's socket work runs on, when it has one. A layer above
  // that runs its loops there (a multiplexer's session) reaches the socket without handing
  // each read and write to another thread. None: the layer picks an executor of its own.
  virtual std::optional<platform::concurrency::AnyExecutor> Executor() const { return std::nullopt; }
};

using RawConnPtr = std::shared_ptr<RawConn>;

}  // namespace p2p::core::transport
