// The websocket transport, for dialing: "/ip4/<a>/tcp/<port>/ws" and "/ip6/<a>/tcp/<port>/ws"
// addresses, reached as ws://<a>:<port>/ (plain websocket only), each connection upgraded by
// the transport's upgrader like a TCP one. It does not listen.
//
// A websocket connection is a raw connection over the TCP one: every write is one binary
// message; reads return the data of text and binary messages as one stream of bytes. Frames
// follow platform/websocket/frame.h, read as they arrive on the runtime's sockets: a frame's
// payload goes straight to the reader's buffer, so memory follows bytes received whatever
// length a frame declares. Pings are answered; the peer's close frame (1000 or none) is the
// end of data, another close code an error; a frame the format forbids fails the read, after a
// close frame with the reason.
//
// Any thread may call; the transport must outlive its connections.
#pragma once

#include <memory>
#include <string>

#include "p2p/core/transport/raw_conn.h"
#include "p2p/core/transport/transport.h"
#include "p2p/transport/upgrader/upgrader.h"

namespace p2p::transport::websocket {

namespace core = p2p::core;

// "websocket: listening is not supported"
const platform::Error& ErrNoListen();

// The websocket connection over `tcp`, whose opening handshake is done; `client` tells which
// side this is (a client masks what it sends, a server expects masked frames). `buffered`
// holds bytes already read past the handshake.
core::transport::RawConnPtr NewConn(core::transport::RawConnPtr tcp, bool client, platform::Bytes buffered = {});

// Runs the client's opening handshake for ws://`host`/ on `tcp` and returns the connection.
platform::concurrency::Task<platform::Result<core::transport::RawConnPtr>> ClientHandshake(
    core::transport::RawConnPtr tcp, std::string host);

class WebsocketTransport final : public core::transport::Transport {
 public:
  explicit WebsocketTransport(std::shared_ptr<upgrader::Upgrader> u) : upgrader_(std::move(u)) {}

  bool CanDial(const multiaddr::Multiaddr& addr) const override;
  platform::Result<std::shared_ptr<core::transport::CapableConn>> Dial(
      const platform::concurrency::Context& ctx, const multiaddr::Multiaddr& addr,
      const core::peer::ID& p) override;
  platform::concurrency::Task<platform::Result<std::shared_ptr<core::transport::CapableConn>>> AsyncDial(
      platform::concurrency::Context ctx, multiaddr::Multiaddr addr, core::peer::ID p) override;
  // Refused with ErrNoListen().
  platform::Result<std::shared_ptr<core::transport::Listener>> Listen(const multiaddr::Multiaddr& addr) override;
  std::vector<int> Protocols() const override { return {multiaddr::P_WS}; }
  bool Proxy() const override { return false; }
  std::string TypeName() const override { return "*websocket.WebsocketTransport"; }
  std::string String() const override { return "WebSocket"; }

 private:
  std::shared_ptr<upgrader::Upgrader> upgrader_;
};

}  // namespace p2p::transport::websocket
