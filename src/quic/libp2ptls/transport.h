// The libp2p TLS security transport "/tls/1.0.0" over a raw connection (TCP): TLS 1.3 only,
// ALPN "libp2p", no server name, both sides presenting the self-signed identity certificate
// of certificate.h and checking the other's; the dialer also checks that the listener's key is
// the peer it expects (else sec::ErrPeerIDMismatch()).
//
// The TLS library runs without blocking: it reads from and writes to buffers, and the
// connection's coroutines move those buffers to and from the raw connection. No thread waits
// for a peer. A secured connection follows the raw connection contract: one reader and one
// writer at a time, which may run at once; Close closes the raw connection.
//
// The handshake ends with its context (the raw connection is then closed). Any thread may
// call; handshakes of different connections run at once.
#pragma once

#include <memory>

#include "p2p/core/sec/sec.h"
#include "quic/libp2ptls/certificate.h"

namespace quic::libp2ptls {

inline constexpr std::string_view ID = "/tls/1.0.0";
inline constexpr std::string_view kALPN = "libp2p";

class Transport final : public p2p::core::sec::SecureTransport {
 public:
  // A transport for the host key `key` (its certificate is made here).
  static Result<std::shared_ptr<Transport>> New(const p2p::core::crypto::PrivKeyPtr& key);

  platform::concurrency::Task<Result<p2p::core::sec::SecureConnPtr>> AsyncSecureInbound(
      platform::concurrency::Context ctx, p2p::core::transport::RawConnPtr insecure) override;
  platform::concurrency::Task<Result<p2p::core::sec::SecureConnPtr>> AsyncSecureOutbound(
      platform::concurrency::Context ctx, p2p::core::transport::RawConnPtr insecure,
      p2p::core::peer::ID p) override;

  const p2p::core::peer::ID& LocalPeer() const { return localPeer_; }

 private:
  Transport(Identity identity, p2p::core::peer::ID localPeer)
      : identity_(std::move(identity)), localPeer_(std::move(localPeer)) {}
  platform::concurrency::Task<Result<p2p::core::sec::SecureConnPtr>> Handshake(
      platform::concurrency::Context ctx, p2p::core::transport::RawConnPtr insecure, bool server,
      p2p::core::peer::ID expected);

  const Identity identity_;
  const p2p::core::peer::ID localPeer_;
};

}  // namespace quic::libp2ptls
