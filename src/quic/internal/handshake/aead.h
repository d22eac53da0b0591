// Packet protection. A cipher suite's AEAD (AES-128/256-GCM, ChaCha20-Poly1305 through
// OpenSSL's EVP) XORs the per-packet nonce with a fixed IV; header protectors mask the first
// byte and the packet-number bytes from a 16-byte ciphertext sample. Sealers and openers of
// long-header packets, the Initial keys derived from the client's first destination connection
// ID, and the Handshake wrappers that discard the Initial keys on first use live here.
// Every object keeps scratch buffers and belongs to one thread (the session's) at a time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "quic/internal/protocol/protocol.h"
#include "quic/internal/qerr/errors.h"

namespace quic::handshake {

using namespace quic::protocol;  // NOLINT

// "decryption failed": every authentication failure, whatever the library reported.
const Error& ErrDecryptionFailed();

enum class Hash { SHA256, SHA384 };

// A TLS 1.3 cipher suite as packet protection needs it.
struct CipherSuite {
  uint16_t ID = 0;
  size_t KeyLen = 0;
  Hash hash = Hash::SHA256;
  size_t HashLen() const { return hash == Hash::SHA256 ? 32 : 48; }
};
// 0x1301 TLS_AES_128_GCM_SHA256, 0x1302 TLS_AES_256_GCM_SHA384, 0x1303
// TLS_CHACHA20_POLY1305_SHA256; any other ID raises "Invalid cipher suite id: %d".
CipherSuite CipherSuiteByID(uint16_t id);
inline CipherSuite InitialSuite() { return CipherSuiteByID(0x1301); }

// The Initial salt of QUIC draft 24.
extern const std::array<uint8_t, 20> kInitialSalt;

Bytes HkdfExtract(Hash h, ByteView salt, ByteView ikm);
// HKDF-Expand-Label of TLS 1.3 ("tls13 " prefix) with an empty context.
Bytes HkdfExpandLabel(Hash h, ByteView secret, std::string_view label, size_t length);

// An AEAD whose nonce is XORed with a fixed 12-byte IV before use.
class AEAD {
 public:
  AEAD(const CipherSuite& suite, ByteView key, ByteView iv);
  ~AEAD();
  AEAD(const AEAD&) = delete;
  AEAD& operator=(const AEAD&) = delete;
  // Appends ciphertext and the 16-byte tag to `dst`.
  void Seal(Bytes& dst, ByteView nonce, ByteView plaintext, ByteView ad);
  // Appends the plaintext to `dst`; ErrDecryptionFailed on any failure (dst unchanged then).
  Result<void> Open(Bytes& dst, ByteView nonce, ByteView ciphertext, ByteView ad);
  size_t Overhead() const { return 16; }
  size_t NonceSize() const { return 12; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
std::unique_ptr<AEAD> createAEAD(const CipherSuite& suite, ByteView trafficSecret);

class headerProtector {
 public:
  virtual ~headerProtector() = default;
  // Both XOR the same mask; `pnBytes` are the 1 to 4 packet-number bytes.
  virtual void EncryptHeader(ByteView sample, uint8_t* firstByte, std::span<uint8_t> pnBytes) = 0;
  virtual void DecryptHeader(ByteView sample, uint8_t* firstByte, std::span<uint8_t> pnBytes) = 0;
};
std::unique_ptr<headerProtector> newHeaderProtector(const CipherSuite& suite,
                                                    ByteView trafficSecret, bool isLongHeader);

class LongHeaderSealer {
 public:
  virtual ~LongHeaderSealer() = default;
  virtual void Seal(Bytes& dst, ByteView src, PacketNumber pn, ByteView ad) = 0;
  virtual void EncryptHeader(ByteView sample, uint8_t* firstByte, std::span<uint8_t> pnBytes) = 0;
  virtual size_t Overhead() const = 0;
};

class LongHeaderOpener {
 public:
  virtual ~LongHeaderOpener() = default;
  virtual Result<void> Open(Bytes& dst, ByteView src, PacketNumber pn, ByteView ad) = 0;
  virtual void DecryptHeader(ByteView sample, uint8_t* firstByte, std::span<uint8_t> pnBytes) = 0;
};

std::unique_ptr<LongHeaderSealer> newLongHeaderSealer(std::unique_ptr<AEAD> aead,
                                                      std::unique_ptr<headerProtector> hp);
std::unique_ptr<LongHeaderOpener> newLongHeaderOpener(std::unique_ptr<AEAD> aead,
                                                      std::unique_ptr<headerProtector> hp);
// The client's Handshake sealer drops the Initial keys after its first seal; the server's
// Handshake opener after its first successful open.
std::unique_ptr<LongHeaderSealer> newHandshakeSealer(std::unique_ptr<AEAD> aead,
                                                     std::unique_ptr<headerProtector> hp,
                                                     std::function<void()> dropInitialKeys,
                                                     Perspective p);
std::unique_ptr<LongHeaderOpener> newHandshakeOpener(std::unique_ptr<AEAD> aead,
                                                     std::unique_ptr<headerProtector> hp,
                                                     std::function<void()> dropInitialKeys,
                                                     Perspective p);

// (client Initial secret, server Initial secret) for a connection ID.
std::pair<Bytes, Bytes> computeSecrets(const ConnectionID& connID);
// (16-byte key, 12-byte IV) of an Initial secret.
std::pair<Bytes, Bytes> computeInitialKeyAndIV(ByteView secret);
// The Initial sealer (own secret) and opener (peer secret) of one endpoint.
std::pair<std::unique_ptr<LongHeaderSealer>, std::unique_ptr<LongHeaderOpener>> NewInitialAEAD(
    const ConnectionID& connID, Perspective p);

}  // namespace quic::handshake
