// The validator node's end of the remote signer: one connection to the signing process at a
// time, framed reads and writes with deadlines, and a listener endpoint that accepts a new
// connection only on demand and pings the signing process every 100 ms, so that a dead
// connection is found and replaced.
//
// Threads: a started SignerListenerEndpoint owns two threads, the accept task and the ping task;
// stopping it (or destroying it) ends and joins both. Requests (SendRequest, WaitForConnection)
// may come from any thread: the instance lock runs them one at a time, so each reply belongs to
// the request just written. Lock order: the instance lock, then the connection lock.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "engine/libs/log/logger.h"
#include "engine/libs/service/service.h"
#include "engine/p2p/conn/net_conn.h"
#include "engine/privval/signer_listener.h"
#include "engine/privval/signer_messages.h"
#include "platform/concurrency/chan.h"
#include "platform/concurrency/mutex.h"
#include "platform/concurrency/thread.h"
#include "platform/concurrency/timer.h"

namespace engine::privval {

inline constexpr auto defaultPingPeriodMilliseconds = std::chrono::milliseconds(100);

using ConnChan = platform::concurrency::Chan<p2p::conn::NetConnPtr>;

// One connection and its framed message operations; every operation holds the connection lock,
// a read or write for its whole frame.
class signerEndpoint : public libs::service::BaseService {
 public:
  bool IsConnected() const;
  // Takes a connection waiting in `ch` without blocking; true when there was one.
  bool GetAvailableConnection(const ConnChan& ch);
  // Waits up to `maxWait` for a connection from `ch`: ErrEndpointTimeout after it, and
  // "endpoint is closing" once the endpoint stops.
  platform::Result<void> WaitConnection(const ConnChan& ch, Clock::duration maxWait);
  void SetConnection(p2p::conn::NetConnPtr conn);
  // Closes and forgets the connection, if any.
  void DropConnection();
  void Close() { DropConnection(); }

  // One message. A socket failure reads "<cause>: endpoint read timed out" (ErrReadTimeout); it,
  // the end of the stream and an oversized or broken frame drop the connection, whose stream
  // can no longer be trusted to start at a frame. A whole frame that does not decode leaves it.
  platform::Result<SignerMessagePtr> ReadMessage();
  // A socket failure reads "<cause>: endpoint write timed out" (ErrWriteTimeout) and drops the
  // connection; without a connection: "endpoint is not connected: endpoint is not connected".
  platform::Result<void> WriteMessage(const SignerMessagePtr& msg);

  const libs::log::LoggerPtr& GetLogger() const { return Logger(); }

 protected:
  signerEndpoint(libs::log::LoggerPtr logger, std::string name, Clock::duration timeoutReadWrite);
  // Fires the closing signal: waits for a connection end at once. Called once, by the stop.
  void SignalClosing() { closing_.Close(); }
  const platform::concurrency::Chan<platform::concurrency::Empty>& Closing() const { return closing_; }

 private:
  void dropConnectionLocked() REQUIRES(connMtx_);

  mutable platform::concurrency::Mutex connMtx_;
  p2p::conn::NetConnPtr conn_ GUARDED_BY(connMtx_);
  const Clock::duration timeoutReadWrite_;
  const platform::concurrency::Chan<platform::concurrency::Empty> closing_;
};

class SignerListenerEndpoint final : public signerEndpoint {
 public:
  SignerListenerEndpoint(libs::log::LoggerPtr logger, std::unique_ptr<SignerConnListener> listener,
                         ListenerTimeouts timeouts = {});
  // Stops the endpoint when it runs, which joins its threads.
  ~SignerListenerEndpoint() override;

  // Starts the accept and ping tasks and asks for a first connection.
  platform::Result<void> OnStart() override;
  // Drops the connection, closes the listener, stops the pings and joins both tasks.
  void OnStop() override;

  platform::Result<void> WaitForConnection(Clock::duration maxWait) EXCLUDES(instanceMtx_);
  // Ensures a connection (waiting up to the accept time-out), writes the request and reads the
  // reply; the first failure is returned.
  platform::Result<SignerMessagePtr> SendRequest(const SignerMessagePtr& request) EXCLUDES(instanceMtx_);

  std::string ListenAddr() const { return listener_->Addr(); }

 private:
  platform::Result<void> ensureConnection(Clock::duration maxWait) REQUIRES(instanceMtx_);
  // Asks the accept task for a connection when it is waiting for a request; dropped otherwise.
  void triggerConnect();
  void triggerReconnect();
  platform::Result<p2p::conn::NetConnPtr> acceptNewConnection();
  void serviceLoop();
  void pingLoop();

  platform::concurrency::Mutex instanceMtx_;
  const std::unique_ptr<SignerConnListener> listener_;
  const platform::concurrency::Chan<platform::concurrency::Empty> connectRequestCh_;
  const ConnChan connectionAvailableCh_;
  const Clock::duration timeoutAccept_;
  // Made by OnStart before the tasks start; stopped by OnStop.
  std::unique_ptr<platform::concurrency::Ticker> pingTimer_;
  platform::concurrency::Thread serviceThread_;
  platform::concurrency::Thread pingThread_;
};

// Listens on "tcp://host:port" (or "host:port") or "unix:///path". Over TCP only a signing
// process holding `expectedPubKey` is answered; a TCP address without one is refused.
// Protocol "tcp4", "tcp6" or anything else the platform opens fails with "wrong listen address:
// expected either 'tcp' or 'unix' protocols, got <protocol>".
platform::Result<std::shared_ptr<SignerListenerEndpoint>> NewSignerListener(const std::string& listenAddr,
                                                                          libs::log::LoggerPtr logger,
                                                                          crypto::PubKeyPtr expectedPubKey,
                                                                          ListenerTimeouts timeouts = {});

}  // namespace engine::privval
