// The plaintext security transport ("/plaintext/2.0.0"): each side sends one varint-delimited
// Exchange with its peer id and public key and reads the other's; afterwards every byte passes
// unchanged. It encrypts nothing and proves nothing (a peer can claim any key it likes), so a
// host uses it only when told to run without transport security, never by default.
//
// The handshake reads exactly the peer's length prefix and message (at most 65536 bytes) and
// nothing behind them, so what the peer sends next is the secure connection's first read. On a
// failure, and when the caller's context ends first, the raw connection is closed (the
// security-transport contract). Transport is
// read-only after construction; any number of handshakes may run at once.
#pragma once

#include "p2p/core/sec/sec.h"

namespace p2p::core::sec::insecure {

inline constexpr char ID[] = "/plaintext/2.0.0";
inline constexpr size_t kMaxMessageSize = 65536;

class Transport final : public SecureTransport {
 public:
  // `key` must be present.
  Transport(peer::ID id, crypto::PrivKeyPtr key);

  peer::ID LocalPeer() const { return id_; }
  crypto::PrivKeyPtr LocalPrivateKey() const { return key_; }

  Task<platform::Result<SecureConnPtr>> AsyncSecureInbound(platform::concurrency::Context ctx,
                                                           transport::RawConnPtr insecure) override;
  Task<platform::Result<SecureConnPtr>> AsyncSecureOutbound(platform::concurrency::Context ctx,
                                                            transport::RawConnPtr insecure,
                                                            peer::ID p) override;

 private:
  peer::ID id_;
  crypto::PrivKeyPtr key_;
};

}  // namespace p2p::core::sec::insecure
