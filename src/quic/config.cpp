#include "quic/config.h"

#include <fmt/format.h>

namespace quic {
namespace {

Config populateConfig(const Config* in) {
  Config c = in ? *in : Config{};
  Config out;
  out.Versions = c.Versions.empty() ? protocol::SupportedVersions() : c.Versions;
  out.HandshakeTimeout = c.HandshakeTimeout != Duration(0) ? c.HandshakeTimeout : protocol::DefaultHandshakeTimeout;
  out.IdleTimeout = c.IdleTimeout != Duration(0) ? c.IdleTimeout : protocol::DefaultIdleTimeout;
  out.MaxReceiveStreamFlowControlWindow = c.MaxReceiveStreamFlowControlWindow
                                              ? c.MaxReceiveStreamFlowControlWindow
                                              : protocol::DefaultMaxReceiveStreamFlowControlWindow;
  out.MaxReceiveConnectionFlowControlWindow = c.MaxReceiveConnectionFlowControlWindow
                                                  ? c.MaxReceiveConnectionFlowControlWindow
                                                  : protocol::DefaultMaxReceiveConnectionFlowControlWindow;
  out.MaxIncomingStreams = c.MaxIncomingStreams == 0 ? protocol::DefaultMaxIncomingStreams
                           : c.MaxIncomingStreams < 0 ? 0
                                                      : c.MaxIncomingStreams;
  out.MaxIncomingUniStreams = c.MaxIncomingUniStreams == 0 ? protocol::DefaultMaxIncomingUniStreams
                              : c.MaxIncomingUniStreams < 0 ? 0
                                                            : c.MaxIncomingUniStreams;
  out.MaxIncomingHandshakes = c.MaxIncomingHandshakes > 0 ? c.MaxIncomingHandshakes : 256;
  out.ConnectionIDLength = c.ConnectionIDLength;
  out.KeepAlive = c.KeepAlive;
  out.StatelessResetKey = c.StatelessResetKey;
  out.ReceiveMemory = c.ReceiveMemory ? c.ReceiveMemory
                                      : std::make_shared<flowcontrol::receiveMemory>(
                                            flowcontrol::receiveMemory::kDefaultBound);
  out.QuicTracer = c.QuicTracer;
  out.AcceptToken = c.AcceptToken;
  out.TokenStore_ = c.TokenStore_;
  return out;
}

}  // namespace

Config populateServerConfig(const Config* in) {
  Config c = populateConfig(in);
  if (c.ConnectionIDLength == 0) c.ConnectionIDLength = protocol::DefaultConnectionIDLength;
  if (!c.AcceptToken) c.AcceptToken = defaultAcceptToken;
  c.TokenStore_.reset();
  return c;
}

Config populateClientConfig(const Config* in, bool createdPacketConn) {
  Config c = populateConfig(in);
  if (c.ConnectionIDLength == 0 && !createdPacketConn) c.ConnectionIDLength = protocol::DefaultConnectionIDLength;
  c.AcceptToken = nullptr;
  return c;
}

Result<void> validateConfigVersions(const Config& c) {
  for (auto v : c.Versions)
    if (!protocol::IsValidVersion(v))
      return Fail(fmt::format("{} is not a valid QUIC version", protocol::VersionString(v)));
  return {};
}

bool defaultAcceptTokenAt(const Addr& clientAddr, const std::optional<Token>& token,
                          std::chrono::system_clock::time_point now) {
  if (!token) return false;
  Duration validity = token->IsRetryToken ? protocol::RetryTokenValidity : protocol::TokenValidity;
  if (now > token->SentTime + std::chrono::duration_cast<std::chrono::system_clock::duration>(validity)) return false;
  std::string addr = clientAddr.udp ? handshake::IPString(clientAddr.ip) : clientAddr.text;
  return addr == token->RemoteAddr;
}

bool defaultAcceptToken(const Addr& clientAddr, const std::optional<Token>& token) {
  return defaultAcceptTokenAt(clientAddr, token, std::chrono::system_clock::now());
}

}  // namespace quic
