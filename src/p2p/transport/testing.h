// Test helpers for the transports: a peer with its key, a TCP transport over an upgrader with
// secio and yamux (or the stacks a test asks for), and stream checks. Blocking; call from
// threads outside the network pool.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "p2p/core/crypto/key.h"
#include "p2p/core/network/network.h"
#include "p2p/muxer/msmux/msmux.h"
#include "p2p/muxer/yamux/yamux.h"
#include "p2p/security/csms/csms.h"
#include "p2p/security/secio/secio.h"
#include "p2p/transport/tcp/conn.h"
#include "p2p/transport/tcp/tcp.h"
#include "p2p/transport/upgrader/upgrader.h"

namespace p2p::transport::testing {

struct TestPeer {
  core::crypto::PrivKeyPtr key;
  core::peer::ID id;
  std::shared_ptr<upgrader::Upgrader> up;
  std::shared_ptr<tcp::TcpTransport> tpt;
};

// A connected pair of raw TCP connections on 127.0.0.1 (port chosen at run time): dialer first.
// `opts` sets the sockets' per-operation time-outs.
inline std::pair<core::transport::RawConnPtr, core::transport::RawConnPtr> RawPair(
    platform::net::ConnOptions opts = {}) {
  namespace net = platform::net;
  auto l = *net::TcpListener::Listen(net::TcpEndpoint(boost::asio::ip::address_v4::loopback(), 0));
  auto dialed = platform::concurrency::BlockOn(net::TcpConn::Connect({}, l->LocalEndpoint(), opts));
  auto accepted = platform::concurrency::BlockOn(l->Accept({}, opts));
  l->Close();
  return {tcp::NewRawConn(*dialed), tcp::NewRawConn(*accepted)};
}

// A peer with a fresh Ed25519 key whose upgrader offers `security` (protocol IDs;
// "/secio/1.0.0" is secio) and `muxers` ("/yamux/1.0.0" is yamux). Other names are offered
// with no transport behind them, for negotiations that must fail before choosing them.
inline TestPeer NewPeer(std::vector<std::string> security = {"/secio/1.0.0"},
                        std::vector<std::string> muxers = {"/yamux/1.0.0"}) {
  TestPeer p;
  p.key = core::crypto::GenerateKeyPair(int(core::crypto::KeyType_Ed25519), 0)->first;
  p.id = *core::peer::IDFromPrivateKey(*p.key);
  auto sec = std::make_shared<security::csms::SSMuxer>();
  for (const auto& s : security) {
    core::sec::SecureTransportPtr t;
    if (s == security::secio::ID) t = std::make_shared<security::secio::Transport>(p.key);
    sec->AddTransport(s, t);
  }
  auto mux = std::make_shared<muxer::msmux::Transport>();
  for (const auto& m : muxers) {
    core::mux::MultiplexerPtr t;
    if (m == "/yamux/1.0.0") t = std::make_shared<muxer::yamux::Transport>();
    mux->AddTransport(m, t);
  }
  p.up = std::make_shared<upgrader::Upgrader>();
  p.up->Secure = sec;
  p.up->Muxer = mux;
  p.tpt = std::make_shared<tcp::TcpTransport>(p.up);
  return p;
}

inline platform::Bytes Pattern(size_t n, uint8_t seed) {
  platform::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 31 + (i >> 9));
  return b;
}

// Reads until the end of the stream.
inline platform::Result<platform::Bytes> ReadAll(core::transport::MuxedStream& s) {
  platform::Bytes out;
  uint8_t buf[16384];
  for (;;) {
    auto n = s.Read(buf);
    if (!n) {
      if (n.error().Is(core::network::ErrEOF())) return out;
      return std::unexpected(n.error());
    }
    out.insert(out.end(), buf, buf + *n);
  }
}

}  // namespace p2p::transport::testing
