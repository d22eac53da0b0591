// The validator node's side of the remote signer's transport: it listens, and the signing
// process connects. Over TCP the connection is a secret connection (encrypted, and
// authenticated with a connection key made at each start) and the signing process must prove
// the one public key it was configured with; over a Unix-domain socket it is plain, guarded by
// the socket file's permissions.
//
// Every accepted connection runs over a `timeoutConn`, which gives each read and write its own
// deadline, so a silent peer can hold a thread for at most one time-out.
//
// Threads: Accept may run on one thread while Close is called from another; Close wakes it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "engine/crypto/crypto.h"
#include "engine/crypto/ed25519/ed25519.h"
#include "engine/p2p/conn/net_conn.h"
#include "platform/error.h"

namespace engine::privval {

using Clock = p2p::conn::Clock;

inline constexpr auto defaultTimeoutAcceptSeconds = std::chrono::seconds(3);
inline constexpr auto defaultTimeoutReadWriteSeconds = std::chrono::seconds(3);

// Whether a failure came from the socket under a timeoutConn (a time-out, a reset, a use after
// close...), as opposed to the end of the stream or a failure of the bytes themselves.
bool IsNetError(const platform::Error& e);

// Sets the read (write) deadline to now + `timeout` before each Read (Write); a failure to set
// it is returned without reading (writing). Socket failures other than the end of the stream
// come back marked as network errors (IsNetError), with their texts unchanged.
class timeoutConn final : public p2p::conn::NetConn {
 public:
  timeoutConn(p2p::conn::NetConnPtr conn, Clock::duration timeout) : conn_(std::move(conn)), timeout_(timeout) {}

  platform::Result<size_t> Read(uint8_t* buf, size_t n) override;
  platform::Result<void> Write(platform::ByteView data) override;
  platform::Result<void> Close() override { return conn_->Close(); }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  platform::Result<void> SetDeadline(Clock::time_point t) override { return conn_->SetDeadline(t); }
  platform::Result<void> SetReadDeadline(Clock::time_point t) override { return conn_->SetReadDeadline(t); }
  platform::Result<void> SetWriteDeadline(Clock::time_point t) override { return conn_->SetWriteDeadline(t); }

 private:
  p2p::conn::NetConnPtr conn_;
  Clock::duration timeout_;
};

// The listener operations the endpoint uses.
class SignerConnListener {
 public:
  virtual ~SignerConnListener() = default;
  // Waits at most the accept time-out for one connection (ErrTimeout after it).
  virtual platform::Result<p2p::conn::NetConnPtr> Accept() = 0;
  // Idempotent; wakes a waiting Accept, which then fails with ErrClosed.
  virtual void Close() = 0;
  virtual std::string Addr() const = 0;
};

struct ListenerTimeouts {
  Clock::duration accept = defaultTimeoutAcceptSeconds;
  Clock::duration readWrite = defaultTimeoutReadWriteSeconds;
};

// Accepts, runs the secret-connection handshake with `secretConnKey` (within the read/write
// time-out) and answers only a peer whose long-term key is `expectedPubKey`; any other peer is
// closed and refused.
class TCPListener final : public SignerConnListener {
 public:
  TCPListener(std::unique_ptr<p2p::conn::TcpListener> ln, crypto::ed25519::PrivKeyEd25519 secretConnKey,
              crypto::PubKeyPtr expectedPubKey, ListenerTimeouts timeouts = {});
  platform::Result<p2p::conn::NetConnPtr> Accept() override;
  void Close() override { ln_->Close(); }
  std::string Addr() const override { return ln_->Addr(); }

 private:
  std::unique_ptr<p2p::conn::TcpListener> ln_;
  crypto::ed25519::PrivKeyEd25519 secretConnKey_;
  crypto::PubKeyPtr expectedPubKey_;
  ListenerTimeouts timeouts_;
};

// Accepts plain connections on a Unix-domain socket.
class UnixListener final : public SignerConnListener {
 public:
  explicit UnixListener(std::unique_ptr<p2p::conn::TcpListener> ln, ListenerTimeouts timeouts = {});
  platform::Result<p2p::conn::NetConnPtr> Accept() override;
  void Close() override { ln_->Close(); }
  std::string Addr() const override { return ln_->Addr(); }

 private:
  std::unique_ptr<p2p::conn::TcpListener> ln_;
  ListenerTimeouts timeouts_;
};

}  // namespace engine::privval
