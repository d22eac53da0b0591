// Test helpers: a connected pair of raw TCP connections on 127.0.0.1 (port chosen at run
// time). Blocking; call from threads outside the network pool.
#pragma once

#include <utility>

#include "p2p/transport/tcp/conn.h"

namespace p2p::transport::tcp {

inline std::pair<core::transport::RawConnPtr, core::transport::RawConnPtr> RawPair() {
  namespace net = platform::net;
  auto l = *net::TcpListener::Listen(net::TcpEndpoint(boost::asio::ip::address_v4::loopback(), 0));
  auto dialed = platform::concurrency::BlockOn(net::TcpConn::Connect({}, l->LocalEndpoint()));
  auto accepted = platform::concurrency::BlockOn(l->Accept());
  l->Close();
  return {NewRawConn(*dialed), NewRawConn(*accepted)};
}

}  // namespace p2p::transport::tcp
