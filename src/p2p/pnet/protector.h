// The pre-shared-key protector of a private network. Each direction of a protected connection
// starts with a random 24-byte nonce in the clear; every byte after it is XORed with the
// XSalsa20 stream of (the network's key, that nonce). Only peers holding the same key can
// then read each other.
//
// The stream itself cannot tell a wrong key: a peer with another key reads garbage. Every
// libp2p connection's first bytes after the protector are the multistream-select header
// ("\x13/multistream/1.0.0\n"), so the protected connection checks that the first bytes it
// decrypts are exactly those, and fails the first read with a "privnet: " error otherwise,
// instead of handing garbage to the security negotiation. The bytes on the wire are the
// standard ones; the check only reads.
//
// Protect does no I/O: the nonce goes out with the first write and is read by the first
// read. The protected connection has the raw connection's rules (one reader and one writer,
// any executor); its Close closes the raw connection.
#pragma once

#include <memory>

#include "p2p/core/pnet/pnet.h"
#include "p2p/pnet/psk.h"

namespace p2p::pnet {

class PSKProtector final : public core::pnet::Protector {
 public:
  explicit PSKProtector(const PSK& key) : key_(key), fingerprint_(pnet::Fingerprint(key)) {}
  // A protector for the key of a swarm.key file's contents.
  static platform::Result<std::shared_ptr<PSKProtector>> FromSwarmKey(platform::ByteView file);

  platform::Result<core::transport::RawConnPtr> Protect(core::transport::RawConnPtr conn) override;
  platform::Bytes Fingerprint() const override { return fingerprint_; }

 private:
  const PSK key_;
  const platform::Bytes fingerprint_;
};

// What a peer with another key makes the first read fail with.
const platform::Error& ErrWrongKey();
// "privnet: could not read full nonce"
const platform::Error& ErrShortNonce();

}  // namespace p2p::pnet
