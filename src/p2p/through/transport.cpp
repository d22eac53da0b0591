#include "p2p/through/transport.h"

#include <fmt/format.h>

#include "multiaddr/protocol.h"
#include "p2p/swarm/swarm.h"
#include "platform/concurrency/executor.h"

namespace p2p::through {

namespace cc = platform::concurrency;
using multiaddr::Multiaddr;
using platform::Err;
using platform::Result;
using CapableConnPtr = std::shared_ptr<core::transport::CapableConn>;

const Multiaddr& throughAddr() {
  static const auto* a = new Multiaddr(multiaddr::StringCast("/p2p-through"));
  return *a;
}

bool Matches(const Multiaddr& a) {
  bool found = false;
  multiaddr::ForEach(a, [&](const multiaddr::Component& c) {
    found = c.Protocol().Code == multiaddr::P_THROUGH;
    return !found;
  });
  return found;
}

std::vector<int> ThroughTransport::Protocols() const { return {multiaddr::P_THROUGH}; }

Result<ThroughDialAddr> SplitThroughAddr(const Multiaddr& a) {
  auto [servicePart, throughPart] =
      multiaddr::SplitFunc(a, [](const multiaddr::Component& c) { return c.Protocol().Code == multiaddr::P_THROUGH; });
  if (!throughPart) return Err(fmt::format("{} is not a through address", a.String()));
  ThroughDialAddr out;
  auto [first, rest] = multiaddr::SplitFirst(*throughPart);
  if (rest && !rest->empty()) out.target.push_back(*rest);
  if (!servicePart || servicePart->empty()) return Err("the service address of the target is invalid");
  auto info = core::peer::AddrInfoFromP2pAddr(*servicePart);
  if (!info) return Err(fmt::format("error parsing multiaddr '{}': {}", servicePart->String(), info.error().Text()));
  out.service = std::move(*info);
  return out;
}

cc::Task<Result<CapableConnPtr>> ThroughTransport::AsyncDial(cc::Context ctx, Multiaddr addr, core::peer::ID p) {
  auto parts = SplitThroughAddr(addr);
  if (!parts) co_return std::unexpected(parts.error());
  auto op = t_->DialPeer(std::move(ctx), std::move(parts->service), core::peer::AddrInfo{std::move(p), std::move(parts->target)});
  Result<void> r = co_await std::move(op);
  if (!r) co_return std::unexpected(r.error());
  co_return std::unexpected(ErrDialedBack());
}

Result<CapableConnPtr> ThroughTransport::Dial(const cc::Context& ctx, const Multiaddr& addr, const core::peer::ID& p) {
  return cc::BlockOn(AsyncDial(ctx, addr, p));
}

Result<std::shared_ptr<core::transport::Listener>> ThroughTransport::Listen(const Multiaddr& addr) {
  if (!Matches(addr)) return Err(fmt::format("{} is not a through address", addr.String()));
  return std::shared_ptr<core::transport::Listener>(std::make_shared<ThroughListener>(t_));
}

cc::Task<Result<CapableConnPtr>> ThroughListener::AsyncAccept() {
  auto op = cc::AsyncDone(t_->Context());
  co_await std::move(op);
  auto err = t_->Context().Err();
  co_return std::unexpected(err ? *err : platform::Error("context ended"));
}

Result<CapableConnPtr> ThroughListener::Accept() { return cc::BlockOn(AsyncAccept()); }

Result<std::shared_ptr<through::Through>> AddThroughTransport(core::network::Network& net, core::host::Host& host,
                                                              std::shared_ptr<transport::upgrader::Upgrader> upgrader,
                                                              Settings settings, platform::log::Logger log) {
  auto* sw = dynamic_cast<swarm::Swarm*>(&net);
  if (sw == nullptr) return Err(fmt::format("{} is not a transport network", typeid(net).name()));
  auto t = Through::NewThrough(sw->Context(), host, std::move(upgrader), settings, log);
  if (auto added = sw->AddTransport(std::make_shared<ThroughTransport>(t)); !added) {
    t->Log().Error("failed to add through transport:" + added.error().Text());
    return t;
  }
  if (auto l = sw->Listen({throughAddr()}); !l) t->Log().Error("failed to listen on through transport:" + l.error().Text());
  return t;
}

}  // namespace p2p::through
