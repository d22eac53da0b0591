#include "p2p/transport/tcp/dial.h"

#include <optional>

#include "p2p/core/transport/cancel_guard.h"
#include "p2p/transport/tcp/conn.h"

namespace p2p::transport::tcp {

namespace conc = platform::concurrency;
namespace net = platform::net;

conc::Task<platform::Result<core::transport::RawConnPtr>> DialRaw(conc::Context ctx, net::TcpEndpoint ep) {
  // The socket lives with the context Connect is given, so the dial's own context (which ends
  // with the dial) may only end the connecting, through the guard.
  auto [connCtx, cancelConn] = conc::WithCancel(conc::Background());
  std::optional<platform::Result<std::shared_ptr<net::TcpConn>>> c;
  {
    core::transport::CancelGuard stop(ctx, cancelConn);
    auto connect = net::TcpConn::Connect(connCtx, ep);
    c = co_await std::move(connect);
  }
  if (!*c) {
    if (ctx.Err()) co_return std::unexpected(platform::Error::Wrap(*ctx.Err(), (*c).error().Text()));
    co_return std::unexpected((*c).error());
  }
  if (ctx.Err()) co_return std::unexpected(*ctx.Err());
  co_return NewRawConn(**c);
}

}  // namespace p2p::transport::tcp
