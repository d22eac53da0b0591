// The secret connection: a byte stream encrypted and mutually authenticated with the two
// nodes' ed25519 keys. Ephemeral X25519 keys are exchanged in the clear, a Merlin transcript
// binds both keys and the shared secret, HKDF-SHA256 derives one ChaCha20-Poly1305 key per
// direction, and each end signs a challenge drawn from the transcript. After the handshake
// every byte travels in sealed frames of 1044 bytes (1028 plain: a 4-byte little-endian data
// length, at most 1024 data bytes, zero filler) with a 96-bit nonce counting frames.
//
// One thread may Read while another Writes: each direction has its own lock, key and nonce.
// Several writers are serialised; the bytes of one Write never interleave with another's.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/crypto/crypto.h"
#include "engine/p2p/conn/net_conn.h"
#include "platform/amino/fields.h"

namespace engine::p2p::conn {

inline constexpr size_t dataLenSize = 4;
inline constexpr size_t dataMaxSize = 1024;
inline constexpr size_t totalFrameSize = dataMaxSize + dataLenSize;  // 1028
inline constexpr size_t aeadSizeOverhead = 16;
inline constexpr size_t sealedFrameSize = totalFrameSize + aeadSizeOverhead;  // 1044
inline constexpr size_t aeadKeySize = 32;
inline constexpr size_t aeadNonceSize = 12;
// The largest ephemeral-key or authentication record read during the handshake.
inline constexpr size_t maxHandshakeRecordSize = 1024 * 1024;

// The authentication record: our public key and our signature of the challenge.
struct authSigMessage {
  crypto::PubKeyPtr Key;
  platform::Bytes Sig;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("conn.authSigMessage", a::Field(1, "Key", &authSigMessage::Key),
                     a::Field(2, "Sig", &authSigMessage::Sig));
  }
};

class SecretConnection final : public NetConn {
 public:
  // Runs the handshake over `conn` with our node key. On failure `conn` has been closed (so
  // that the concurrent half of an exchange ends) and the error tells why.
  static platform::Result<std::shared_ptr<SecretConnection>> Make(NetConnPtr conn,
                                                                   const crypto::PrivKey& locPrivKey);

  const crypto::PubKeyPtr& RemotePubKey() const { return remPubKey_; }

  // Returns bytes left from the last frame, else reads and opens one frame (0 bytes for a
  // frame without data). "failed to decrypt SecretConnection" and
  // "chunkLength is greater than dataMaxSize" leave the stream unusable.
  platform::Result<size_t> Read(uint8_t* buf, size_t n) override;
  // Seals the bytes in frames of at most 1024 data bytes.
  platform::Result<void> Write(platform::ByteView data) override;
  platform::Result<void> Close() override { return conn_->Close(); }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  platform::Result<void> SetDeadline(Clock::time_point t) override { return conn_->SetDeadline(t); }
  platform::Result<void> SetReadDeadline(Clock::time_point t) override { return conn_->SetReadDeadline(t); }
  platform::Result<void> SetWriteDeadline(Clock::time_point t) override { return conn_->SetWriteDeadline(t); }

  SecretConnection(NetConnPtr conn, const std::array<uint8_t, 32>& recvKey, const std::array<uint8_t, 32>& sendKey);

 private:
  NetConnPtr conn_;
  crypto::PubKeyPtr remPubKey_;
  std::array<uint8_t, 32> recvKey_;
  std::array<uint8_t, 32> sendKey_;

  std::mutex recvMtx_;
  std::array<uint8_t, aeadNonceSize> recvNonce_{};
  std::array<uint8_t, sealedFrameSize> recvSealed_{};
  std::array<uint8_t, totalFrameSize> recvFrame_{};
  // The unread rest of the last frame: recvFrame_[recvPos_, recvEnd_).
  size_t recvPos_ = 0;
  size_t recvEnd_ = 0;
  bool recvBroken_ = false;

  std::mutex sendMtx_;
  std::array<uint8_t, aeadNonceSize> sendNonce_{};
  platform::Bytes sendBuf_;
  bool sendBroken_ = false;
};

// Advances a nonce's 64-bit little-endian counter (bytes 4 to 11); fails with
// "can't increase nonce without overflow" at the largest value.
platform::Result<void> incrNonce(std::array<uint8_t, aeadNonceSize>& nonce);

// The key-derivation steps, exposed for tests that check both ends independently: the
// receive key, the send key and the challenge of the end whose ephemeral key is `locEph`.
struct DerivedSecrets {
  std::array<uint8_t, 32> recvKey;
  std::array<uint8_t, 32> sendKey;
  std::array<uint8_t, 32> challenge;
};
platform::Result<DerivedSecrets> DeriveSecrets(const std::array<uint8_t, 32>& locEphPriv,
                                               const std::array<uint8_t, 32>& locEphPub,
                                               const std::array<uint8_t, 32>& remEphPub);

}  // namespace engine::p2p::conn
