#include "engine/privval/signer_endpoint.h"

#include "engine/crypto/ed25519/ed25519.h"
#include "engine/libs/net/net.h"
#include "platform/concurrency/select.h"

namespace engine::privval {

using p2p::conn::NetConnPtr;
using platform::Err;
using platform::Error;
using platform::Result;
using platform::concurrency::Empty;
using platform::concurrency::ScopedLock;
using platform::concurrency::Select;

signerEndpoint::signerEndpoint(libs::log::LoggerPtr logger, std::string name, Clock::duration timeoutReadWrite)
    : BaseService(std::move(logger), std::move(name)),
      timeoutReadWrite_(timeoutReadWrite),
      closing_(platform::concurrency::Chan<Empty>::Make()) {}

bool signerEndpoint::IsConnected() const {
  ScopedLock l(connMtx_);
  return conn_ != nullptr;
}

bool signerEndpoint::GetAvailableConnection(const ConnChan& ch) {
  auto got = ch.TryRecv();
  if (!got || !got->ok) return false;
  SetConnection(std::move(got->value));
  return true;
}

Result<void> signerEndpoint::WaitConnection(const ConnChan& ch, Clock::duration maxWait) {
  NetConnPtr conn;
  enum { kTimedOut, kGot, kClosing } what = kTimedOut;
  Select()
      .Recv(ch, [&](NetConnPtr c, bool ok) { what = ok ? (conn = std::move(c), kGot) : kClosing; })
      .Recv(closing_, [&] { what = kClosing; })
      .Timeout(maxWait)
      .Run();
  if (what == kClosing) {
    if (conn) (void)conn->Close();
    return Err("endpoint is closing");
  }
  if (what == kTimedOut) return Err(ErrEndpointTimeout());
  SetConnection(std::move(conn));
  return {};
}

void signerEndpoint::SetConnection(NetConnPtr conn) {
  ScopedLock l(connMtx_);
  conn_ = std::move(conn);
}

void signerEndpoint::dropConnectionLocked() {
  if (!conn_) return;
  if (auto c = conn_->Close(); !c) Logger()->Error("signerEndpoint::dropConnection", {"err", c.error()});
  conn_.reset();
}

void signerEndpoint::DropConnection() {
  ScopedLock l(connMtx_);
  dropConnectionLocked();
}

Result<SignerMessagePtr> signerEndpoint::ReadMessage() {
  ScopedLock l(connMtx_);
  if (!conn_) return Err(ErrNoConnection().Message());
  if (auto d = conn_->SetReadDeadline(Clock::now() + timeoutReadWrite_); !d) return std::unexpected(d.error());
  auto body = ReadSignerFrame(*conn_);
  if (!body) {
    Error e = body.error();
    if (IsNetError(e)) {
      e = Error::Wrap(ErrReadTimeout(), e.Text());
      Logger()->Debug("Dropping [read]", {"obj", String()});
    }
    // After a failure inside a frame, or a frame too large to read, the next byte is not the
    // start of a frame: a later reply could be taken for the answer to another request.
    dropConnectionLocked();
    return std::unexpected(std::move(e));
  }
  return DecodeSignerMessage(*body);
}

Result<void> signerEndpoint::WriteMessage(const SignerMessagePtr& msg) {
  ScopedLock l(connMtx_);
  if (!conn_) return Err(Error::Wrap(ErrNoConnection(), "endpoint is not connected"));
  if (auto d = conn_->SetWriteDeadline(Clock::now() + timeoutReadWrite_); !d) return std::unexpected(d.error());
  auto w = WriteSignerMessage(*conn_, msg);
  if (!w && IsNetError(w.error())) {
    Error e = Error::Wrap(ErrWriteTimeout(), w.error().Text());
    dropConnectionLocked();
    return std::unexpected(std::move(e));
  }
  return w;
}

SignerListenerEndpoint::SignerListenerEndpoint(libs::log::LoggerPtr logger,
                                               std::unique_ptr<SignerConnListener> listener,
                                               ListenerTimeouts timeouts)
    : signerEndpoint(std::move(logger), "SignerListenerEndpoint", timeouts.readWrite),
      listener_(std::move(listener)),
      connectRequestCh_(platform::concurrency::Chan<Empty>::Make()),
      connectionAvailableCh_(ConnChan::Make()),
      timeoutAccept_(timeouts.accept) {}

SignerListenerEndpoint::~SignerListenerEndpoint() {
  if (IsRunning()) (void)Stop();
}

Result<void> SignerListenerEndpoint::OnStart() {
  pingTimer_ = std::make_unique<platform::concurrency::Ticker>(defaultPingPeriodMilliseconds);
  serviceThread_ = platform::concurrency::Thread("signer-accept", [this] { serviceLoop(); });
  pingThread_ = platform::concurrency::Thread("signer-ping", [this] { pingLoop(); });
  connectRequestCh_.Send(Empty{});
  return {};
}

void SignerListenerEndpoint::OnStop() {
  // Waits for a connection end at once, so that the instance lock comes free quickly.
  SignalClosing();
  {
    ScopedLock l(instanceMtx_);
    DropConnection();
    listener_->Close();
    pingTimer_->Stop();
  }
  serviceThread_.Join();
  pingThread_.Join();
}

Result<void> SignerListenerEndpoint::WaitForConnection(Clock::duration maxWait) {
  ScopedLock l(instanceMtx_);
  return ensureConnection(maxWait);
}

Result<SignerMessagePtr> SignerListenerEndpoint::SendRequest(const SignerMessagePtr& request) {
  ScopedLock l(instanceMtx_);
  if (auto e = ensureConnection(timeoutAccept_); !e) return std::unexpected(e.error());
  if (auto w = WriteMessage(request); !w) return std::unexpected(w.error());
  return ReadMessage();
}

Result<void> SignerListenerEndpoint::ensureConnection(Clock::duration maxWait) {
  if (IsConnected()) return {};
  if (GetAvailableConnection(connectionAvailableCh_)) return {};
  triggerConnect();
  return WaitConnection(connectionAvailableCh_, maxWait);
}

void SignerListenerEndpoint::triggerConnect() { (void)connectRequestCh_.TrySend(Empty{}); }

void SignerListenerEndpoint::triggerReconnect() {
  DropConnection();
  triggerConnect();
}

Result<NetConnPtr> SignerListenerEndpoint::acceptNewConnection() {
  if (!IsRunning()) return Err("endpoint is closing");
  GetLogger()->Info("SignerListener: Listening for new connection");
  return listener_->Accept();
}

void SignerListenerEndpoint::serviceLoop() {
  for (;;) {
    bool closing = false;
    Select().Recv(connectRequestCh_).Recv(Closing(), [&] { closing = true; }).Run();
    if (closing) return;
    auto conn = acceptNewConnection();
    if (!conn) {
      // Waiting in vain is routine; a refused or failed handshake is worth an operator's eye.
      if (!conn.error().Is(p2p::conn::ErrTimeout()) && !conn.error().Is(p2p::conn::ErrClosed())) {
        GetLogger()->Error("SignerListener: accept failed", {"err", conn.error()});
      }
      continue;
    }
    GetLogger()->Info("SignerListener: Connected");
    Select().Send(connectionAvailableCh_, *conn).Recv(Closing(), [&] { closing = true; }).Run();
    if (closing) {
      (void)(*conn)->Close();
      return;
    }
  }
}

void SignerListenerEndpoint::pingLoop() {
  const auto ticks = pingTimer_->C();
  for (;;) {
    bool closing = false;
    Select().Recv(ticks).Recv(Closing(), [&] { closing = true; }).Run();
    if (closing) return;
    if (auto r = SendRequest(std::make_shared<PingRequest>()); !r) {
      GetLogger()->Error("SignerListener: Ping timeout");
      triggerReconnect();
    }
  }
}

Result<std::shared_ptr<SignerListenerEndpoint>> NewSignerListener(const std::string& listenAddr,
                                                                  libs::log::LoggerPtr logger,
                                                                  crypto::PubKeyPtr expectedPubKey,
                                                                  ListenerTimeouts timeouts) {
  auto [protocol, address] = libs::net::ProtocolAndAddress(listenAddr);
  Result<std::unique_ptr<p2p::conn::TcpListener>> ln = Err("listen " + protocol + ": unknown network " + protocol);
  if (protocol == "tcp" || protocol == "tcp4" || protocol == "tcp6") {
    ln = p2p::conn::TcpListener::Listen(address);
  } else if (protocol == "unix") {
    ln = p2p::conn::TcpListener::ListenUnix(address);
  }
  if (!ln) return std::unexpected(ln.error());

  std::unique_ptr<SignerConnListener> listener;
  if (protocol == "tcp") {
    if (!expectedPubKey) {
      (*ln)->Close();
      return Err("a tcp listen address needs the signing process's public key");
    }
    listener = std::make_unique<TCPListener>(std::move(*ln), crypto::ed25519::GenPrivKey(), std::move(expectedPubKey),
                                             timeouts);
  } else if (protocol == "unix") {
    listener = std::make_unique<UnixListener>(std::move(*ln), timeouts);
  } else {
    (*ln)->Close();
    return Err("wrong listen address: expected either 'tcp' or 'unix' protocols, got " + protocol);
  }
  if (!logger) logger = libs::log::NewNopLogger();
  return std::make_shared<SignerListenerEndpoint>(logger->With({"module", "privval"}), std::move(listener), timeouts);
}

}  // namespace engine::privval
