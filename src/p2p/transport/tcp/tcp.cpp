#include "p2p/transport/tcp/tcp.h"

#include "multiaddr/protocol.h"
#include "p2p/core/transport/cancel_guard.h"
#include "p2p/transport/tcp/conn.h"
#include "p2p/transport/tcp/dial.h"

namespace p2p::transport::tcp {

namespace conc = platform::concurrency;
namespace net = platform::net;
using core::transport::CapableConn;
using platform::Result;

namespace {

class TcpRawListener final : public upgrader::RawListener {
 public:
  explicit TcpRawListener(std::shared_ptr<net::TcpListener> l)
      : l_(std::move(l)), addr_(FromEndpoint(l_->LocalEndpoint())) {}
  ~TcpRawListener() override { l_->Close(); }

  conc::Task<Result<core::transport::RawConnPtr>> AsyncAccept() override {
    // Accept keeps a reference to its context while it waits.
    auto op = l_->Accept(ctx_);
    auto c = co_await std::move(op);
    if (!c) co_return std::unexpected(c.error());
    co_return NewRawConn(*c);
  }
  Result<void> Close() override {
    l_->Close();
    return {};
  }
  std::string Addr() const override {
    const auto e = l_->LocalEndpoint();
    return e.address().is_v6() ? "[" + e.address().to_string() + "]:" + std::to_string(e.port())
                               : e.address().to_string() + ":" + std::to_string(e.port());
  }
  multiaddr::Multiaddr Multiaddr() const override { return addr_; }

 private:
  std::shared_ptr<net::TcpListener> l_;
  multiaddr::Multiaddr addr_;
  const conc::Context ctx_;
};

}  // namespace

bool TcpTransport::CanDial(const multiaddr::Multiaddr& addr) const {
  return ToEndpoint(addr).has_value();
}

Result<std::shared_ptr<CapableConn>> TcpTransport::Dial(const conc::Context& ctx,
                                                        const multiaddr::Multiaddr& addr,
                                                        const core::peer::ID& p) {
  return conc::BlockOn(AsyncDial(ctx, addr, p));
}

conc::Task<Result<std::shared_ptr<CapableConn>>> TcpTransport::AsyncDial(conc::Context ctx,
                                                                         multiaddr::Multiaddr addr,
                                                                         core::peer::ID p) {
  auto ep = ToEndpoint(addr);
  if (!ep) co_return std::unexpected(ep.error());
  conc::CancelFunc cancel = [] {};
  if (!ctx.Deadline()) std::tie(ctx, cancel) = conc::WithTimeout(ctx, core::transport::DialTimeout);
  struct Cancel {
    conc::CancelFunc& f;
    ~Cancel() { f(); }
  } guard{cancel};
  auto dial = DialRaw(ctx, *ep);
  auto c = co_await std::move(dial);
  if (!c) co_return std::unexpected(c.error());
  auto up = upgrader_->UpgradeOutbound(ctx, *this, *c, p);
  co_return co_await std::move(up);
}

Result<std::shared_ptr<core::transport::Listener>> TcpTransport::Listen(const multiaddr::Multiaddr& addr) {
  auto ep = ToEndpoint(addr);
  if (!ep) return std::unexpected(ep.error());
  auto l = net::TcpListener::Listen(*ep);
  if (!l) return std::unexpected(l.error());
  return upgrader_->UpgradeListener(*this, std::make_shared<TcpRawListener>(*l));
}

std::vector<int> TcpTransport::Protocols() const { return {multiaddr::P_TCP}; }

}  // namespace p2p::transport::tcp
