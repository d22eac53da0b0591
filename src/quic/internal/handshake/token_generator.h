// Address-validation tokens (Retry and NEW_TOKEN). The content is DER (SEQUENCE of BOOLEAN
// IsRetryToken, OCTET STRING address, INTEGER timestamp in ns, OCTET STRING original
// destination connection ID), sealed with AES-256-GCM under a key derived per token (HKDF-SHA256
// of a process-local random secret and a random 32-byte salt that leads the token). The secret
// never leaves the process. Shared by the server and its sessions; safe from any thread.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "quic/internal/protocol/protocol.h"
#include "quic/internal/qerr/errors.h"

namespace quic::handshake {

using namespace quic::protocol;  // NOLINT

// A peer's network address as tokens record it.
struct Addr {
  bool udp = true;
  Bytes ip;          // 4 or 16 bytes (UDP)
  uint16_t port = 0; // UDP; not recorded in tokens
  std::string text;  // the full text form of another kind of address
};
// The text form of an IP address: dotted decimal for IPv4 and IPv4-mapped addresses.
std::string IPString(ByteView ip);

struct Token {
  bool IsRetryToken = false;
  std::string RemoteAddr;
  std::chrono::system_clock::time_point SentTime;
  ConnectionID OriginalDestConnectionID;
};

class tokenProtector {
 public:
  tokenProtector();
  Bytes NewToken(ByteView data) const;
  // "token too short: %d", or the cipher's authentication failure.
  Result<Bytes> DecodeToken(ByteView p) const;

 private:
  std::pair<Bytes, Bytes> keyAndNonce(ByteView salt) const;
  std::array<uint8_t, 32> secret_{};
};

class TokenGenerator {
 public:
  Bytes NewRetryToken(const Addr& raddr, const ConnectionID& origDestConnID) const;
  Bytes NewToken(const Addr& raddr) const;
  // No token and no error for empty input.
  Result<std::optional<Token>> DecodeToken(ByteView encrypted) const;

 private:
  Bytes newToken(bool retry, const Addr& raddr, const ConnectionID& odcid) const;
  tokenProtector protector_;
};
Result<std::unique_ptr<TokenGenerator>> NewTokenGenerator();

// DER of the token content, exposed for tests and the fuzz target.
Bytes encodeTokenDER(bool isRetry, ByteView addr, int64_t ts, ByteView odcid);
struct tokenContent {
  bool IsRetryToken;
  Bytes RemoteAddr;
  int64_t Timestamp;
  Bytes OriginalDestConnectionID;
};
// Parses one DER token; `rest` receives the number of bytes after it.
Result<tokenContent> decodeTokenDER(ByteView der, size_t* rest);

}  // namespace quic::handshake
