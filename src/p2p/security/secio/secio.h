// secio ("/secio/1.0.0"): an authenticated key agreement and the encrypted channel after it.
//
// Handshake: each side sends a Propose (16 random bytes, its public key, its lists of curves,
// ciphers and hashes); both compute the order from SHA-256 of the peer's key and their own
// nonce against their own key and the peer's nonce, and the side that orders first has its
// preferences win. Each then sends an Exchange (a one-time ECDH point signed together with
// both proposals), checks the peer's signature, derives the shared secret, stretches it into
// two sets of keys, and echoes the peer's nonce through the new channel. Every handshake
// message and every later message is a 4-byte big-endian length and that many bytes; after the
// handshake a message is AES-CTR ciphertext followed by its HMAC.
//
// A SecureConn from here has one reader and one writer at a time (raw_conn.h). Messages are
// read with memory that follows the bytes received (a peer declaring a large length and
// sending little costs little), many small ones per socket read, and are bounded by
// MaxMsgSize; one whose plaintext fits the reader's buffer is checked and decrypted straight
// into it (a failed MAC then fails the read, and what the buffer holds must not be used). The
// cipher and the MAC pass over each message once, block by block. A message whose MAC fails
// ends the connection's reads with an error, and so does any read that failed inside a
// message (a deadline that passes between messages leaves the channel usable).
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "p2p/core/crypto/key.h"
#include "p2p/core/sec/sec.h"

namespace p2p::security::secio {

namespace core = p2p::core;
using platform::Result;
using platform::concurrency::Task;

inline constexpr std::string_view ID = "/secio/1.0.0";
inline constexpr std::string_view SupportedExchanges = "P-256,P-384,P-521";
inline constexpr std::string_view SupportedCiphers = "AES-256,AES-128";
inline constexpr std::string_view SupportedHashes = "SHA256,SHA512";
// Largest message read, handshake or encrypted.
inline constexpr size_t MaxMsgSize = 8 << 20;
// Largest plaintext one encrypted message carries (longer writes are split, so that the
// reader can check and decrypt the first part while the rest is still on its way).
inline constexpr size_t MaxWriteChunk = 64 << 10;
inline constexpr std::chrono::seconds HandshakeTimeout{30};
// A write of at least this much plaintext is sealed by several threads at once: the
// connection's own thread takes messages from the front and blocking-pool threads from the
// back until they meet, so a pool thread that starts late only takes less. What the
// connection's thread sealed goes out while the pool threads finish their last messages, and
// the rest after it.
// Smaller writes would spend more on waking a pool thread than they save.
inline constexpr size_t SplitSealMin = 512 << 10;
// Likewise, when at least this much ciphertext of two or more whole messages has been read
// ahead, the later messages are checked and decrypted on the blocking pool while the
// connection's thread does the first ones; plaintext is still handed out in order and only
// after its message's MAC passed.
inline constexpr size_t SplitOpenMin = 256 << 10;

namespace detail {
// Sets `ctx`, an AES-CTR context that holds its key, to the keystream `pos` bytes after the
// start of the stream whose initial counter block is `iv` (the counter is 128 bits wide and
// wraps). False if OpenSSL refused.
bool SeekCtr(EVP_CIPHER_CTX* ctx, const uint8_t* iv, uint64_t pos);
// The bytes that the readers of every open channel hold in their own buffers (for tests).
size_t ReadBufferBytes();
// The bytes of the buffers that batches of messages read ahead together hold (for tests).
size_t BatchBufferBytes();
}  // namespace detail

// "same keys and nonces. one side talking to self."
const platform::Error& ErrEcho();
// "No algorithms in common!"
const platform::Error& ErrNoCommonAlgorithms();
// "Bad signature!"
const platform::Error& ErrBadSignature();
// "message authentication failed"
const platform::Error& ErrMACInvalid();

// The first of one side's comma-separated preferences that the other side also lists; `order`
// above zero makes `ours` lead, below zero `theirs`, zero takes our first choice.
Result<std::string> SelectBest(int order, std::string_view ours, std::string_view theirs);

class Transport final : public core::sec::SecureTransport {
 public:
  explicit Transport(core::crypto::PrivKeyPtr key);

  Task<Result<core::sec::SecureConnPtr>> AsyncSecureInbound(platform::concurrency::Context ctx,
                                                            core::transport::RawConnPtr insecure) override;
  Task<Result<core::sec::SecureConnPtr>> AsyncSecureOutbound(platform::concurrency::Context ctx,
                                                             core::transport::RawConnPtr insecure,
                                                             core::peer::ID p) override;

 private:
  Task<Result<core::sec::SecureConnPtr>> Handshake(platform::concurrency::Context ctx,
                                                   core::transport::RawConnPtr insecure,
                                                   std::optional<core::peer::ID> expected);
  core::crypto::PrivKeyPtr key_;
  core::peer::ID local_;
};

}  // namespace p2p::security::secio
