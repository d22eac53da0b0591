// The pre-shared key of a private network: its file form ("swarm.key"), its fingerprint and
// the XSalsa20 key stream that protects a connection's bytes with it.
//
// The file form is three lines: "/key/swarm/psk/1.0.0/", the encoding ("/base16/",
// "/base64/" or "/bin/"), then the 32-byte key in that encoding (for "/bin/", the raw bytes
// that follow). Bytes after the key are ignored. Every failure is a "privnet: " error.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "platform/bytes.h"
#include "platform/error.h"

namespace p2p::pnet {

using PSK = std::array<uint8_t, 32>;

inline constexpr std::string_view kPathPSKv1 = "/key/swarm/psk/1.0.0/";

// Reads a key from its file form.
platform::Result<PSK> DecodeV1PSK(platform::ByteView in);
// The base16 file form of `key`, as tools write swarm.key.
std::string EncodeV1PSK(const PSK& key);

// 16 bytes that name the key without revealing it: SHAKE-128 of 64 bytes of the key's Salsa20
// stream under the nonce "finprint".
platform::Bytes Fingerprint(const PSK& key);

// The XSalsa20 key stream of (key, 24-byte nonce), applied by XOR in order across calls of
// any length. One object per direction of a connection; belongs to one thread at a time.
class XSalsa20Stream {
 public:
  static constexpr size_t kNonceSize = 24;
  XSalsa20Stream(const PSK& key, std::span<const uint8_t, kNonceSize> nonce);
  ~XSalsa20Stream();
  XSalsa20Stream(const XSalsa20Stream&) = delete;
  XSalsa20Stream& operator=(const XSalsa20Stream&) = delete;

  // out[i] = in[i] XOR the next key stream byte; `out` may be `in`. Sizes must match.
  void XORKeyStream(std::span<uint8_t> out, platform::ByteView in);

 private:
  PSK key_;
  std::array<uint8_t, kNonceSize> nonce_;
  uint64_t pos_ = 0;  // key stream bytes used so far
};

}  // namespace p2p::pnet
