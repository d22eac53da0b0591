// Security transports: what turns a raw connection into an authenticated, encrypted one
// ("/secio/1.0.0", "/tls/1.0.0", the plaintext transport), and the secured connection they
// give.
//
// A `SecureConn` is a raw connection (raw_conn.h, same rules for reads, writes and deadlines)
// whose bytes are protected, together with the identities the handshake established. Its
// identity calls never change after the handshake and may be called from any thread.
//
// A `SecureTransport` runs the handshake over a raw connection it then owns: SecureInbound on
// the listening side, SecureOutbound on the dialing side with the peer the dialer expects (a
// connection to another peer fails with ErrPeerIDMismatch and is closed). The handshake ends
// with `ctx` (the caller also sets the raw connection's deadline). On failure the raw
// connection is closed. Any thread may call; handshakes of different connections run at once.
#pragma once

#include <memory>

#include "p2p/core/crypto/key.h"
#include "p2p/core/peer/peer.h"
#include "p2p/core/transport/raw_conn.h"
#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/context.h"
#include "platform/error.h"

namespace p2p::core::sec {

using platform::concurrency::Task;

// "peer id mismatch": the remote peer's key is not the one the dialer expected.
const platform::Error& ErrPeerIDMismatch();

class SecureConn : public transport::RawConn {
 public:
  virtual peer::ID LocalPeer() const = 0;
  virtual crypto::PrivKeyPtr LocalPrivateKey() const = 0;
  virtual peer::ID RemotePeer() const = 0;
  virtual crypto::PubKeyPtr RemotePublicKey() const = 0;
};

using SecureConnPtr = std::shared_ptr<SecureConn>;

class SecureTransport {
 public:
  virtual ~SecureTransport() = default;
  virtual Task<platform::Result<SecureConnPtr>> AsyncSecureInbound(
      platform::concurrency::Context ctx, transport::RawConnPtr insecure) = 0;
  virtual Task<platform::Result<SecureConnPtr>> AsyncSecureOutbound(
      platform::concurrency::Context ctx, transport::RawConnPtr insecure, peer::ID p) = 0;

  platform::Result<SecureConnPtr> SecureInbound(const platform::concurrency::Context& ctx,
                                                transport::RawConnPtr insecure) {
    return platform::concurrency::BlockOn(AsyncSecureInbound(ctx, std::move(insecure)));
  }
  platform::Result<SecureConnPtr> SecureOutbound(const platform::concurrency::Context& ctx,
                                                 transport::RawConnPtr insecure, const peer::ID& p) {
    return platform::concurrency::BlockOn(AsyncSecureOutbound(ctx, std::move(insecure), p));
  }
};

using SecureTransportPtr = std::shared_ptr<SecureTransport>;

}  // namespace p2p::core::sec
