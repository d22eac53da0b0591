// Test helper: the server's side of a websocket opening handshake on a raw connection, for
// tests that dial the websocket transport (which does not listen). Blocking; call from
// threads outside the network pool.
#pragma once

#include <string>

#include "p2p/transport/websocket/websocket.h"
#include "platform/websocket/frame.h"

namespace p2p::transport::websocket {

// Reads the client's request, answers it and returns the server's websocket connection;
// errors for a request without a key.
inline platform::Result<core::transport::RawConnPtr> AcceptHandshake(core::transport::RawConnPtr raw) {
  std::string req;
  uint8_t b;
  while (!req.ends_with("\r\n\r\n")) {
    if (req.size() > 64 * 1024) return platform::Err("request too long");
    auto n = raw->Read(std::span(&b, 1));
    if (!n) return std::unexpected(n.error());
    req.push_back(char(b));
  }
  const std::string field = "Sec-WebSocket-Key: ";
  auto at = req.find(field);
  if (at == std::string::npos) return platform::Err("no key");
  auto key = req.substr(at + field.size(), req.find("\r\n", at) - at - field.size());
  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " + platform::websocket::frame::AcceptKey(key) + "\r\n\r\n";
  if (auto w = raw->Write(platform::AsBytes(answer)); !w) return std::unexpected(w.error());
  return NewConn(raw, /*client=*/false);
}

}  // namespace p2p::transport::websocket
