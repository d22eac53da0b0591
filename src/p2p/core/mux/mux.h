// Stream multiplexing: the contract a multiplexer ("/yamux/1.0.0", "/mplex/6.7.0") fills, the
// multiplexed connection it gives and the errors shared by the implementations.
//
// `Multiplexer::NewConn` starts multiplexing over a (normally secured) connection, which the
// multiplexed connection then owns and closes; `isServer` is true on the side that accepted the
// connection (the two sides number their streams apart). It does no I/O itself: the returned
// connection's work runs on its own serial queue on the network pool.
//
// A `MuxedConn` opens and accepts streams (transport.h's MuxedStream) in the two forms of that
// header. AcceptStream ends with an error once the connection closes; Close ends every stream
// of the connection. The upgrader puts a MuxedConn and the secured connection's identities
// together as a transport::CapableConn. Any thread may call any method.
#pragma once

#include <memory>

#include "p2p/core/transport/raw_conn.h"
#include "p2p/core/transport/transport.h"
#include "platform/concurrency/executor.h"
#include "platform/error.h"

namespace p2p::core::mux {

using platform::concurrency::Task;
using transport::MuxedStream;

// "stream reset": a read or write on a stream the peer or we abandoned.
const platform::Error& ErrReset();

class MuxedConn {
 public:
  virtual ~MuxedConn() = default;
  virtual Task<platform::Result<std::shared_ptr<MuxedStream>>> AsyncOpenStream() = 0;
  // The next stream the peer opened.
  virtual Task<platform::Result<std::shared_ptr<MuxedStream>>> AsyncAcceptStream() = 0;
  platform::Result<std::shared_ptr<MuxedStream>> OpenStream() {
    return platform::concurrency::BlockOn(AsyncOpenStream());
  }
  platform::Result<std::shared_ptr<MuxedStream>> AcceptStream() {
    return platform::concurrency::BlockOn(AsyncAcceptStream());
  }
  virtual platform::Result<void> Close() = 0;
  virtual bool IsClosed() const = 0;
};

using MuxedConnPtr = std::shared_ptr<MuxedConn>;

class Multiplexer {
 public:
  virtual ~Multiplexer() = default;
  virtual platform::Result<MuxedConnPtr> NewConn(transport::RawConnPtr c, bool isServer) = 0;
};

using MultiplexerPtr = std::shared_ptr<Multiplexer>;

}  // namespace p2p::core::mux
