// Dialing: one merged dial per peer (DialSync) over the peer's filtered addresses, all handed
// to the dial limiter at once; the first connection that reaches the wanted peer wins and is
// added to the swarm. A dial that fails as a whole backs the peer off.
#include "multiaddr/net/classes.h"
#include "p2p/swarm/swarm.h"

namespace p2p::swarm {

std::string TransportError::Error() const { return "failed to dial " + Address.String() + ": " + Cause.Text(); }

void DialError::recordErr(const multiaddr::Multiaddr& addr, const platform::Error& err) {
  if (DialErrors.size() < maxDialDialErrors) {
    DialErrors.push_back(TransportError{addr, err});
  } else {
    ++Skipped;
  }
}

std::string DialError::Error() const {
  std::string out = "failed to dial " + Peer.String() + ":";
  if (Cause) out += " " + Cause->Text();
  for (const auto& te : DialErrors) out += "\n  * [" + te.Address.String() + "] " + te.Cause.Text();
  if (Skipped > 0) out += "\n    ... skipping " + std::to_string(Skipped) + " errors ...";
  return out;
}

platform::Error DialError::AsError() const {
  if (!Cause) return platform::Error(Error());
  // The text tells the cause already; what is wrapped is the cause's identity (its code, with
  // an empty message so the text is not repeated).
  if (Cause->Code() != 0) return platform::Error::Wrap(platform::Error(Cause->Codespace(), Cause->Code(), ""), Error());
  return platform::Error::Wrap(platform::Error(""), Error());
}

namespace {
// The context's own cancellation error, not wrapped in anything.
bool isCancellation(const platform::Error& e) {
  return e.Cause() == nullptr && e.Message() == cc::Canceled().Message();
}
}  // namespace

Task<Result<network::ConnPtr>> Swarm::DialPeer(cc::Context ctx, core::peer::ID p) {
  return dialPeer(std::move(ctx), std::move(p));
}

Task<Result<network::ConnPtr>> Swarm::dialPeer(cc::Context ctx, core::peer::ID p) {
  if (log_.Enabled(platform::log::Level::kDebug)) {
    log_.Debug("[" + local_.String() + "] swarm dialing peer [" + p.String() + "]");
  }
  if (auto v = core::peer::Validate(p); !v) co_return std::unexpected(v.error());
  if (p == local_) co_return std::unexpected(ErrDialToSelf());
  if (auto c = bestConnToPeer(p)) co_return network::ConnPtr(std::move(c));
  if (backf_.Backoff(p)) co_return std::unexpected(ErrDialBackoff());

  // The time-out bounds this caller's wait only; the dial itself runs on for other callers.
  auto [wctx, cancel] = cc::WithTimeout(ctx, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                 network::GetDialPeerTimeout(ctx)));
  auto op = dsync_.DialLock(wctx, p);
  Result<SwarmConnPtr> r = co_await std::move(op);
  cancel();
  if (!r) co_return std::unexpected(r.error());
  if (log_.Enabled(platform::log::Level::kDebug)) {
    log_.Debug("network for " + local_.String() + " finished dialing " + p.String());
  }
  co_return network::ConnPtr(*r);
}

Task<Result<SwarmConnPtr>> Swarm::doDial(cc::Context ctx, core::peer::ID p) {
  if (auto c = bestConnToPeer(p)) co_return SwarmConnPtr(std::move(c));
  auto op = dial(ctx, p);
  Result<SwarmConnPtr> r = co_await std::move(op);
  if (r) co_return r;
  // The peer may have connected to us meanwhile (which also cancelled this dial).
  if (auto c = bestConnToPeer(p)) {
    if (log_.Enabled(platform::log::Level::kDebug)) {
      log_.Debug("ignoring dial error because we have a connection: " + r.error().Text());
    }
    co_return SwarmConnPtr(std::move(c));
  }
  if (!isCancellation(r.error())) backf_.AddBackoff(p);
  co_return r;
}

Task<Result<SwarmConnPtr>> Swarm::dial(cc::Context ctx, core::peer::ID p) {
  if (p == local_) co_return std::unexpected(ErrDialToSelf());
  if (!peers_->PrivKey(local_)) log_.Debug("Dial not given PrivateKey, so WILL NOT SECURE conn.");

  DialError derr;
  derr.Peer = p;
  std::vector<multiaddr::Multiaddr> addrs = peers_->Addrs(p);
  if (addrs.empty()) {
    derr.Cause = ErrNoAddresses();
    co_return std::unexpected(derr.AsError());
  }
  std::vector<multiaddr::Multiaddr> good = filterKnownUndialables(addrs);
  if (good.empty()) {
    derr.Cause = ErrNoGoodAddresses();
    co_return std::unexpected(derr.AsError());
  }
  auto op = dialAddrs(ctx, p, std::move(good), derr);
  Result<CapableConnPtr> cr = co_await std::move(op);
  if (!cr) {
    if (derr.Cause && isCancellation(*derr.Cause)) co_return std::unexpected(*derr.Cause);
    co_return std::unexpected(derr.AsError());
  }
  auto add = addConn(*cr, network::DirOutbound);
  Result<std::shared_ptr<Conn>> sc = co_await std::move(add);
  if (!sc) {
    (void)(*cr)->Close();
    DialError aerr;
    aerr.Peer = p;
    aerr.Cause = sc.error();
    co_return std::unexpected(aerr.AsError());
  }
  co_return SwarmConnPtr(std::move(*sc));
}

std::vector<multiaddr::Multiaddr> Swarm::filterKnownUndialables(const std::vector<multiaddr::Multiaddr>& addrs) {
  // Our own IP and TCP port pairs: a dial there would reach ourselves.
  std::vector<multiaddr::Multiaddr> own;
  if (auto ia = InterfaceListenAddresses()) {
    for (const auto& a : *ia) {
      auto comps = multiaddr::Split(a);
      if (comps.size() != 2) continue;
      int code = comps[0].Protocol().Code;
      if (code == multiaddr::P_IP4 || code == multiaddr::P_IP6) own.push_back(a);
    }
  }
  std::vector<multiaddr::Multiaddr> out;
  for (const auto& a : addrs) {
    bool mine = false;
    for (const auto& o : own) {
      if (o.Equal(a)) {
        mine = true;
        break;
      }
    }
    if (mine || !canDial(a) || multiaddr::net::IsIP6LinkLocal(a) || Filters.AddrBlocked(a)) continue;
    out.push_back(a);
  }
  return out;
}

bool Swarm::canDial(const multiaddr::Multiaddr& a) {
  auto t = TransportForDialing(a);
  return t && t->CanDial(a);
}

Task<Result<CapableConnPtr>> Swarm::dialAddrs(cc::Context ctx, core::peer::ID p,
                                              std::vector<multiaddr::Multiaddr> addrs, DialError& derr) {
  if (log_.Enabled(platform::log::Level::kDebug)) log_.Debug(local_.String() + " swarm dialing " + p.String());
  auto [c, cancel] = cc::WithCancel(ctx);
  // No room: a result is handed over only when this loop takes it.
  auto resp = cc::Chan<dialResult>::Make(0);
  int active = 0;
  for (auto& a : addrs) {
    auto job = std::make_shared<dialJob>(dialJob{std::move(a), p, c, resp});
    limiter_.AddDialJob(std::move(job));
    ++active;
  }
  while (active > 0) {
    if (c.Err()) break;
    std::optional<dialResult> res;
    {
      cc::Select sel;
      sel.Recv(resp, [&res](dialResult r) { res = std::move(r); }).Done(c);
      co_await cc::AsyncRun(sel);
    }
    if (!res) break;
    --active;
    if (res->Err) {
      log_.Info("got error on dial:  [" + res->Addr.String() + "] " + res->Err->Text());
      derr.recordErr(res->Addr, *res->Err);
      continue;
    }
    if (res->Conn) {
      limiter_.clearAllPeerDials(p);
      cancel();
      co_return res->Conn;
    }
  }
  if (auto e = c.Err()) {
    derr.Cause = *e;
  } else if (!derr.DialErrors.empty()) {
    derr.Cause = ErrAllDialsFailed();
  } else {
    derr.Cause = network::ErrNoRemoteAddrs();
  }
  limiter_.clearAllPeerDials(p);
  cancel();
  co_return std::unexpected(derr.AsError());
}

Task<Result<CapableConnPtr>> Swarm::dialAddr(cc::Context ctx, core::peer::ID p, multiaddr::Multiaddr a) {
  if (p == local_) co_return std::unexpected(ErrDialToSelf());
  if (log_.Enabled(platform::log::Level::kDebug)) {
    log_.Debug(local_.String() + " swarm dialing " + p.String() + " " + a.String());
  }
  auto t = TransportForDialing(a);
  if (!t) co_return std::unexpected(ErrNoTransport());
  auto op = t->AsyncDial(ctx, a, p);
  Result<CapableConnPtr> r = co_await std::move(op);
  if (!r) co_return r;
  core::peer::ID got = (*r)->RemotePeer();
  if (got != p) {
    (void)(*r)->Close();
    platform::Error e("BUG in transport " + t->TypeName() + ": tried to dial " + p.String() + ", dialed " +
                      got.String());
    log_.Error(e.Text());
    co_return std::unexpected(e);
  }
  co_return r;
}

}  // namespace p2p::swarm
