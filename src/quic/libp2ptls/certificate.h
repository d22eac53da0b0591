// The libp2p TLS identity: a self-signed X.509 certificate over an ephemeral ECDSA P-256 key
// whose extension 1.3.6.1.4.1.53594.1.1 carries the host's libp2p public key and the host key's
// signature over "libp2p-tls-handshake:" followed by the certificate key's SubjectPublicKeyInfo.
// A peer's chain is accepted only when it holds exactly one certificate that is within its
// validity period, signed by its own key, and whose extension signature verifies under the
// libp2p key it carries; that key is the peer's identity. Identities are immutable; any thread.
#pragma once

#include <memory>
#include <vector>

#include "p2p/core/crypto/key.h"
#include "p2p/core/peer/peer.h"
#include "platform/bytes.h"
#include "platform/error.h"

namespace quic::libp2ptls {

using platform::Bytes;
using platform::ByteView;
using platform::Result;

// The object identifier of the signed-key extension.
inline constexpr const char* kExtensionOID = "1.3.6.1.4.1.53594.1.1";
// The prefix of the bytes the host key signs.
inline constexpr std::string_view kCertificatePrefix = "libp2p-tls-handshake:";

struct Identity {
  p2p::core::crypto::PrivKeyPtr hostKey;
  Bytes certificateDER;  // the self-signed certificate
  Bytes privateKeyDER;   // PKCS #8 DER of the certificate's ephemeral key
};

// Builds the identity of a host key of any kind (RSA, Ed25519, secp256k1, ECDSA).
Result<Identity> NewIdentity(const p2p::core::crypto::PrivKeyPtr& hostKey);

// The libp2p public key a peer's certificate chain (DER certificates, leaf first) proves.
Result<p2p::core::crypto::PubKeyPtr> PubKeyFromCertChain(const std::vector<Bytes>& chain);

// As PubKeyFromCertChain, and when `expected` is not empty the key's peer ID must equal it.
Result<p2p::core::crypto::PubKeyPtr> VerifyPeer(const std::vector<Bytes>& chain,
                                                const p2p::core::peer::ID& expected);

// For tests and fuzzing: a certificate over `certKeyPKCS8` with an arbitrary extension payload
// (or none when `extension` is empty), valid from `notBeforeOffset` to `notAfterOffset`
// seconds from now.
Result<Bytes> makeCertificate(ByteView certKeyPKCS8, ByteView extension, long notBeforeOffset,
                              long notAfterOffset);
// The DER SignedKey of a libp2p public key and its signature.
Bytes encodeSignedKey(ByteView publicKey, ByteView signature);

}  // namespace quic::libp2ptls
