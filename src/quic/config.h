// The settings record of QUIC endpoints and sessions, and its completion with defaults. The
// entry points never use the caller's record: they complete a copy, which is then shared
// read-only by the endpoint and all its sessions.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quic/internal/flowcontrol/receive_memory.h"
#include "quic/internal/handshake/token_generator.h"
#include "quic/quictrace/tracer.h"

namespace quic {

using Token = handshake::Token;
using Addr = handshake::Addr;

struct ClientToken {
  Bytes data;
};

class TokenStore {
 public:
  virtual ~TokenStore() = default;
  virtual void Put(const std::string& key, const ClientToken& token) = 0;
  virtual std::optional<ClientToken> Pop(const std::string& key) = 0;
};

struct Config {
  std::vector<protocol::VersionNumber> Versions;
  int ConnectionIDLength = 0;
  Duration HandshakeTimeout{0};
  Duration IdleTimeout{0};
  // Server only: yes creates a session for an Initial packet, no answers it with a Retry.
  std::function<bool(const Addr&, const std::optional<Token>&)> AcceptToken;
  std::shared_ptr<TokenStore> TokenStore_;
  uint64_t MaxReceiveStreamFlowControlWindow = 0;
  uint64_t MaxReceiveConnectionFlowControlWindow = 0;
  int MaxIncomingStreams = 0;
  int MaxIncomingUniStreams = 0;
  // Server only: sessions still in their handshake; beyond it new connections are refused as
  // busy. 0: 256.
  int MaxIncomingHandshakes = 0;
  std::shared_ptr<const Bytes> StatelessResetKey;
  // What received data may hold on all sessions that share it (see receive_memory.h); endpoints
  // made with the same record share it. None: each endpoint gets one of its own, of the
  // default bound.
  std::shared_ptr<flowcontrol::receiveMemory> ReceiveMemory;
  bool KeepAlive = false;
  std::shared_ptr<quictrace::Tracer> QuicTracer;
};

// Completed copies; the caller's record is never changed.
Config populateServerConfig(const Config* c);
Config populateClientConfig(const Config* c, bool createdPacketConn);
// The first invalid version fails with "%s is not a valid QUIC version".
Result<void> validateConfigVersions(const Config& c);

// Accepts a token issued to the same IP address (UDP) or address text within its validity:
// 10 s for Retry tokens, 24 h for others.
bool defaultAcceptToken(const Addr& clientAddr, const std::optional<Token>& token);
bool defaultAcceptTokenAt(const Addr& clientAddr, const std::optional<Token>& token,
                          std::chrono::system_clock::time_point now);

}  // namespace quic
