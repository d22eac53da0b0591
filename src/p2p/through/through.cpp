#include "p2p/through/through.h"

#include <algorithm>

#include <fmt/format.h>

#include "multiaddr/net/classes.h"
#include "multiaddr/protocol.h"
#include "p2p/core/peerstore/peerstore.h"

namespace p2p::through {

namespace cc = platform::concurrency;
namespace network = core::network;
using core::peer::ID;
using multiaddr::Multiaddr;
using platform::Err;
using platform::Result;
using cc::Task;

namespace {

constexpr char kCodespace[] = "through";

network::Deadline SystemIn(std::chrono::steady_clock::duration d) {
  return std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

std::string AddrsText(const std::vector<Multiaddr>& addrs) {
  std::string out = "[";
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (i > 0) out += ' ';
    out += addrs[i].String();
  }
  return out + "]";
}

platform::Error NotStatus(int32_t type) {
  return platform::Error(fmt::format("unexpected through response; not a status message ({})", type));
}

// The host's handler: the record may already be gone when a stream arrives late.
Task<void> Serve(std::weak_ptr<Through> weak, network::StreamPtr s) {
  auto t = weak.lock();
  if (!t) {
    (void)s->Reset();
    co_return;
  }
  auto op = t->handleNewStream(std::move(s));
  co_await std::move(op);
}

Multiaddr RemoteOf(const network::StreamPtr& s) { return s->Conn().RemoteMultiaddr(); }
ID PeerOf(const network::StreamPtr& s) { return s->Conn().RemotePeer(); }

}  // namespace

platform::Error ThroughError(int32_t code) {
  return platform::Error(kCodespace, static_cast<uint32_t>(code),
                         fmt::format("error opening through: {} ({})", pb::StatusName(code), code));
}

std::optional<int32_t> ThroughErrorCode(const platform::Error& e) {
  if (e.Codespace() != kCodespace) return std::nullopt;
  return static_cast<int32_t>(e.Code());
}

const platform::Error& ErrDialedBack() {
  static const auto* e =
      new platform::Error("through dial: no relayed connection; the target connects back directly");
  return *e;
}

// ---- requests ----------------------------------------------------------------------------------

Task<Result<SendResult>> sendStreamMessage(cc::Context ctx, core::host::Host& h, ID p, pb::Through msg,
                                           platform::log::Logger log) {
  auto open = h.NewStream(ctx, p, {ProtoID});
  Result<network::StreamPtr> st = co_await std::move(open);
  if (!st) co_return std::unexpected(st.error());
  network::StreamPtr s = *st;
  SendResult out;
  out.remote = RemoteOf(s);
  // The exchange ends with the caller's context: its deadline bounds the stream too.
  if (auto d = ctx.Deadline()) (void)s->SetDeadline(SystemIn(*d - std::chrono::steady_clock::now()));
  delimitedReader r(*s);
  auto w = WriteMsg(*s, msg);
  Result<void> wrote = co_await std::move(w);
  if (!wrote) {
    (void)s->Reset();
    co_return std::unexpected(wrote.error());
  }
  log.Info(fmt::format("send ({}) message to {} [{}]", pb::TypeString(msg.GetType()), p.String(), out.remote.String()));
  pb::Through answer;
  auto rd = r.ReadMsg(answer);
  Result<void> got = co_await std::move(rd);
  if (!got) {
    (void)s->Reset();
    co_return std::unexpected(got.error());
  }
  log.Info(fmt::format("receive ({}) message from {} [{}] code: {}", pb::TypeString(answer.GetType()), p.String(),
                       out.remote.String(), pb::StatusString(answer.GetCode())));
  (void)s->Close();
  if (answer.GetType() != pb::Through_STATUS) co_return std::unexpected(NotStatus(answer.GetType()));
  out.ok = answer.GetCode() == pb::Through_SUCCESS;
  co_return out;
}

namespace {

pb::Through Request(int32_t type, const core::peer::AddrInfo& self) {
  pb::Through m;
  m.type = type;
  m.srcPeer = peerInfoToPeer(self.ID, self.Addrs);
  return m;
}

Task<Result<SendResult>> Bounded(cc::Context ctx, core::host::Host& h, ID p, pb::Through msg,
                                 platform::log::Logger log, std::chrono::steady_clock::duration limit) {
  auto [bctx, cancel] = cc::WithTimeout(ctx, limit);
  auto op = sendStreamMessage(bctx, h, std::move(p), std::move(msg), std::move(log));
  Result<SendResult> r = co_await std::move(op);
  cancel();
  co_return r;
}

}  // namespace

Task<Result<SendResult>> Register(cc::Context ctx, core::host::Host& h, ID service, core::peer::AddrInfo self,
                                  platform::log::Logger log, std::chrono::steady_clock::duration timeout) {
  auto op = Bounded(std::move(ctx), h, std::move(service), Request(pb::Through_REGISTER, self), std::move(log),
                    timeout);
  co_return co_await std::move(op);
}

Task<Result<bool>> AlivePing(cc::Context ctx, core::host::Host& h, ID service, core::peer::AddrInfo self,
                             platform::log::Logger log, std::chrono::steady_clock::duration timeout) {
  auto op = Bounded(std::move(ctx), h, std::move(service), Request(pb::Through_PING, self), std::move(log),
                    timeout);
  Result<SendResult> r = co_await std::move(op);
  if (!r) co_return std::unexpected(r.error());
  co_return r->ok;
}

Task<Result<bool>> CanService(cc::Context ctx, core::host::Host& h, ID p, core::peer::AddrInfo self,
                              platform::log::Logger log, std::chrono::steady_clock::duration timeout) {
  auto op = Bounded(std::move(ctx), h, std::move(p), Request(pb::Through_CAN_SERVICE, self), std::move(log),
                    timeout);
  Result<SendResult> r = co_await std::move(op);
  if (!r) co_return std::unexpected(r.error());
  co_return r->ok;
}

// ---- the record --------------------------------------------------------------------------------

class Through::Watcher final : public network::Notifiee {
 public:
  explicit Watcher(Through& t) : t_(t) {}
  void Connected(network::Network&, network::Conn& c) override { t_.onConnected(c.RemotePeer()); }
  void Disconnected(network::Network&, network::Conn& c) override { t_.onDisconnected(c); }
  void ClosedStream(network::Network&, network::Stream&) override {}
  void Listen(network::Network&, const Multiaddr&) override {}
  void ListenClose(network::Network&, const Multiaddr&) override {}
  void OpenedStream(network::Network&, network::Stream&) override {}

 private:
  Through& t_;
};

Through::Through(cc::Context ctx, core::host::Host& host, std::shared_ptr<transport::upgrader::Upgrader> upgrader,
                 Settings settings, platform::log::Logger log)
    : ctx_(std::move(ctx)),
      host_(host),
      net_(&host.Network()),
      upgrader_(std::move(upgrader)),
      settings_(settings),
      log_(std::move(log)),
      self_(host.ID()) {}

std::shared_ptr<Through> Through::NewThrough(cc::Context ctx, core::host::Host& host,
                                             std::shared_ptr<transport::upgrader::Upgrader> upgrader,
                                             Settings settings, platform::log::Logger log) {
  std::shared_ptr<Through> t(new Through(std::move(ctx), host, std::move(upgrader), settings, log.Named("through")));
  t->watcher_ = std::make_unique<Watcher>(*t);
  host.Network().Notify(t->watcher_.get());
  std::weak_ptr<Through> weak = t;
  host.SetStreamHandler(ProtoID, [weak](network::StreamPtr s) { return Serve(weak, std::move(s)); });
  return t;
}

Through::~Through() { net_->StopNotify(watcher_.get()); }

void Through::AddServicePeer(const ID& p) {
  cc::ScopedLock l(mx_);
  servicePeers_.insert(p);
}

void Through::RemoveServicePeer(const ID& p) {
  cc::ScopedLock l(mx_);
  servicePeers_.erase(p);
}

void Through::sweepLocked() {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (now - it->second.lastSeen > settings_.ClientIdle || it->second.conn.expired())
      it = clients_.erase(it);
    else
      ++it;
  }
}

bool Through::HasClient(const ID& p) {
  cc::ScopedLock l(mx_);
  sweepLocked();
  return clients_.contains(p);
}

size_t Through::ClientCount() {
  cc::ScopedLock l(mx_);
  sweepLocked();
  return clients_.size();
}

void Through::onConnected(const ID& p) {
  std::vector<cc::CancelFunc> wake;
  {
    cc::ScopedLock l(mx_);
    for (auto& [n, w] : waiters_)
      if (w.target == p) wake.push_back(w.wake);
  }
  for (auto& f : wake) f();
}

void Through::onDisconnected(network::Conn& c) {
  const ID p = c.RemotePeer();
  cc::ScopedLock l(mx_);
  auto it = clients_.find(p);
  if (it == clients_.end()) return;
  auto held = it->second.conn.lock();
  // Only the connection the peer registered on ends its registration.
  if (!held || held.get() == &c) clients_.erase(it);
}

Task<Result<bool>> Through::CanService(cc::Context ctx, ID p) {
  auto op = Bounded(std::move(ctx), host_, std::move(p), Request(pb::Through_CAN_SERVICE, core::host::InfoFromHost(host_)),
                    log_, settings_.RequestTimeout);
  Result<SendResult> r = co_await std::move(op);
  if (!r) co_return std::unexpected(r.error());
  co_return r->ok;
}

// ---- answers -----------------------------------------------------------------------------------

Task<Result<void>> Through::writeResponse(network::StreamPtr s, int32_t code, const pb::Through* prepared) {
  log_.Info(fmt::format("send ({}) message to {} [{}] status:({})", "STATUS", PeerOf(s).String(), RemoteOf(s).String(),
                        pb::StatusName(code)));
  pb::Through status;
  if (prepared == nullptr) {
    status.type = pb::Through_STATUS;
    status.code = code;
    prepared = &status;
  }
  auto op = WriteMsg(*s, *prepared);
  co_return co_await std::move(op);
}

Task<void> Through::handleError(network::StreamPtr s, int32_t code) {
  auto op = writeResponse(s, code);
  Result<void> r = co_await std::move(op);
  if (!r) {
    (void)s->Reset();
    log_.Info(fmt::format("error writing through response: {}", r.error().Text()));
  } else {
    (void)s->Close();
  }
}

// ---- the handler -------------------------------------------------------------------------------

Task<void> Through::handleNewStream(network::StreamPtr s) {
  // A request that does not arrive in time is as malformed as one that does not decode.
  (void)s->SetReadDeadline(SystemIn(settings_.RequestTimeout));
  pb::Through msg;
  {
    delimitedReader r(*s);
    auto rd = r.ReadMsg(msg);
    Result<void> got = co_await std::move(rd);
    r.Close();
    if (!got) {
      auto op = handleError(s, pb::Through_MALFORMED_MESSAGE);
      co_await std::move(op);
      co_return;
    }
  }
  (void)s->SetReadDeadline(network::Deadline{});
  log_.Info(fmt::format("receive ({}) message from: {} [{}]", pb::TypeString(msg.GetType()), PeerOf(s).String(),
                        RemoteOf(s).String()));
  switch (msg.GetType()) {
    case pb::Through_REGISTER: {
      auto op = handleRegister(s, std::move(msg));
      co_await std::move(op);
      break;
    }
    case pb::Through_PING: {
      auto op = handlePing(s, std::move(msg));
      co_await std::move(op);
      break;
    }
    case pb::Through_SERVICE: {
      auto op = handleThroughStream(s, std::move(msg));
      co_await std::move(op);
      break;
    }
    case pb::Through_DISPOSE: {
      auto op = handleDisposeStream(s, std::move(msg));
      co_await std::move(op);
      break;
    }
    case pb::Through_CAN_SERVICE: {
      auto op = handleCanService(s);
      co_await std::move(op);
      break;
    }
    default: {
      log_.Warn(fmt::format("unexpected relay handshake: {}", msg.GetType()));
      auto op = handleError(s, pb::Through_MALFORMED_MESSAGE);
      co_await std::move(op);
      break;
    }
  }
}

Task<void> Through::handleRegister(network::StreamPtr s, pb::Through msg) {
  int32_t refuse = 0;
  std::optional<std::pair<ID, std::vector<Multiaddr>>> src;
  if (!ServiceStatus()) {
    refuse = pb::Through_SERVICE_CANT_SPEAK_THROUGH;
  } else if (auto info = peerToPeerInfo(msg.GetSrcPeer()); !info) {
    log_.Info(fmt::format("handleRegister error {}", info.error().Text()));
    refuse = pb::Through_SERVICE_SRC_MULTIADDR_INVALID;
  } else if (info->first != PeerOf(s)) {
    refuse = pb::Through_SERVICE_SRC_MULTIADDR_INVALID;
  } else {
    src = std::move(*info);
  }
  if (refuse == 0) {
    cc::ScopedLock l(mx_);
    sweepLocked();
    if (!clients_.contains(src->first) && clients_.size() >= settings_.MaxClients) {
      refuse = pb::Through_SERVICE_CANT_SPEAK_THROUGH;
    } else {
      Client c;
      c.conn = s->Conn().shared_from_this();
      c.remote = RemoteOf(s);
      c.lastSeen = std::chrono::steady_clock::now();
      clients_[src->first] = std::move(c);
    }
  }
  if (refuse != 0) {
    auto op = handleError(s, refuse);
    co_await std::move(op);
    co_return;
  }
  auto op = writeResponse(s, pb::Through_SUCCESS);
  Result<void> w = co_await std::move(op);
  if (!w) {
    log_.Info(fmt::format("error writing through register response: {}", w.error().Text()));
    (void)s->Reset();
    co_return;
  }
  (void)s->Close();
}

Task<void> Through::handlePing(network::StreamPtr s, pb::Through msg) {
  int32_t code = pb::Through_SUCCESS;
  if (!ServiceStatus()) {
    code = pb::Through_SERVICE_CANT_SPEAK_THROUGH;
  } else if (auto info = peerToPeerInfo(msg.GetSrcPeer()); !info || info->first != PeerOf(s)) {
    code = pb::Through_SERVICE_SRC_MULTIADDR_INVALID;
  } else {
    cc::ScopedLock l(mx_);
    sweepLocked();
    auto it = clients_.find(info->first);
    if (it == clients_.end())
      code = pb::Through_PING_UNREGISTER;
    else
      it->second.lastSeen = std::chrono::steady_clock::now();
  }
  if (code != pb::Through_SUCCESS) {
    auto op = handleError(s, code);
    co_await std::move(op);
    co_return;
  }
  auto op = writeResponse(s, pb::Through_SUCCESS);
  Result<void> w = co_await std::move(op);
  if (!w) {
    log_.Info(fmt::format("error writing through ping response: {}", w.error().Text()));
    (void)s->Reset();
    co_return;
  }
  (void)s->Close();
}

Task<void> Through::handleCanService(network::StreamPtr s) {
  auto op = writeResponse(s, ServiceStatus() ? pb::Through_SUCCESS : pb::Through_SERVICE_CANT_SPEAK_THROUGH);
  Result<void> w = co_await std::move(op);
  if (!w) {
    (void)s->Reset();
    log_.Info(fmt::format("error writing can service response: {}", w.error().Text()));
    co_return;
  }
  (void)s->Close();
}

Task<void> Through::handleThroughStream(network::StreamPtr s, pb::Through msg) {
  int32_t refuse = 0;
  std::optional<std::pair<ID, std::vector<Multiaddr>>> src, dst;
  if (!ServiceStatus()) {
    refuse = pb::Through_SERVICE_CANT_SPEAK_THROUGH;
  } else if (auto si = peerToPeerInfo(msg.GetSrcPeer()); !si) {
    refuse = pb::Through_SERVICE_SRC_MULTIADDR_INVALID;
  } else if (msg.GetSrcPeer()->addrs.size() > settings_.MaxRecordAddrs) {
    refuse = pb::Through_SERVICE_SRC_ADDR_TOO_LONG;
  } else if (si->first != PeerOf(s)) {
    refuse = pb::Through_SERVICE_SRC_MULTIADDR_INVALID;
  } else if (auto di = peerToPeerInfo(msg.GetDstPeer()); !di) {
    refuse = pb::Through_SERVICE_DST_MULTIADDR_INVALID;
  } else if (msg.GetDstPeer()->addrs.size() > settings_.MaxRecordAddrs) {
    refuse = pb::Through_SERVICE_DST_ADDR_TOO_LONG;
  } else if (di->first == self_) {
    refuse = pb::Through_SERVICE_CANT_RELAY_TO_SELF;
  } else {
    src = std::move(*si);
    dst = std::move(*di);
  }
  Multiaddr targetSeenAs;
  if (refuse == 0) {
    cc::ScopedLock l(mx_);
    sweepLocked();
    auto it = clients_.find(dst->first);
    if (it == clients_.end())
      refuse = pb::Through_SERVICE_TARGET_UNREGISTERED;
    else
      targetSeenAs = it->second.remote;
  }
  if (refuse != 0) {
    auto op = handleError(s, refuse);
    co_await std::move(op);
    co_return;
  }

  auto [hctx, cancel] = cc::WithTimeout(ctx_, settings_.HopConnectTimeout);
  auto open = host_.NewStream(hctx, dst->first, {ProtoID});
  Result<network::StreamPtr> dstStream = co_await std::move(open);
  cancel();
  if (!dstStream) {
    log_.Info(fmt::format("error opening through stream to {}: {}", dst->first.String(), dstStream.error().Text()));
    auto op = handleError(s, dstStream.error().Is(network::ErrNoConn()) ? pb::Through_SERVICE_NO_CONN_TO_DST
                                                                        : pb::Through_SERVICE_CANT_DIAL_DST);
    co_await std::move(op);
    co_return;
  }
  network::StreamPtr ds = *dstStream;
  (void)ds->SetDeadline(SystemIn(settings_.StopHandshakeTimeout));

  // The target learns the source's own addresses and the one this node sees it under.
  std::vector<Multiaddr> srcAddrs = src->second;
  srcAddrs.push_back(RemoteOf(s));
  msg.type = pb::Through_DISPOSE;
  msg.srcPeer = peerInfoToPeer(src->first, srcAddrs);
  auto wd = WriteMsg(*ds, msg);
  Result<void> wrote = co_await std::move(wd);
  if (!wrote) {
    log_.Info(fmt::format("error writing dispose handshake: {}", wrote.error().Text()));
    (void)ds->Reset();
    auto op = handleError(s, pb::Through_SERVICE_CANT_OPEN_DST_STREAM);
    co_await std::move(op);
    co_return;
  }

  pb::Through answer;
  answer.type = pb::Through_STATUS;
  answer.code = pb::Through_SUCCESS;
  answer.dstPeer = peerInfoToPeer(dst->first, {targetSeenAs});
  auto wa = writeResponse(s, pb::Through_SUCCESS, &answer);
  Result<void> answered = co_await std::move(wa);
  if (!answered) {
    log_.Debug(fmt::format("error writing response: {}", answered.error().Text()));
    (void)s->Reset();
    (void)ds->Reset();
    co_return;
  }
  log_.Info(fmt::format("throughing connection between {} and {}", src->first.String(), dst->first.String()));
  (void)ds->SetDeadline(network::Deadline{});
  // The target's answer is not awaited: closing our side lets the stream end once it answers.
  (void)ds->Close();
  (void)s->Close();
}

Task<void> Through::handleDisposeStream(network::StreamPtr s, pb::Through msg) {
  bool fromServicePeer = false;
  {
    cc::ScopedLock l(mx_);
    fromServicePeer = servicePeers_.contains(PeerOf(s));
  }
  int32_t refuse = 0;
  std::optional<std::pair<ID, std::vector<Multiaddr>>> src;
  if (!fromServicePeer) {
    // Anyone else could make this node dial wherever it names.
    refuse = pb::Through_DISPOSE_THROUGH_REFUSED;
  } else if (auto si = peerToPeerInfo(msg.GetSrcPeer()); !si) {
    refuse = pb::Through_DISPOSE_SRC_MULTIADDR_INVALID;
  } else if (msg.GetSrcPeer()->addrs.size() > settings_.MaxRecordAddrs + 1) {
    refuse = pb::Through_DISPOSE_SRC_ADDR_TOO_LONG;
  } else if (auto di = peerToPeerInfo(msg.GetDstPeer()); !di || di->first != self_) {
    refuse = pb::Through_DISPOSE_DST_MULTIADDR_INVALID;
  } else if (msg.GetDstPeer()->addrs.size() > settings_.MaxRecordAddrs + 1) {
    refuse = pb::Through_DISPOSE_DST_ADDR_TOO_LONG;
  } else {
    src = std::move(*si);
  }
  if (refuse != 0) {
    auto op = handleError(s, refuse);
    co_await std::move(op);
    co_return;
  }

  if (!src->second.empty()) {
    host_.Peerstore().AddAddrs(src->first, src->second, core::peerstore::TempAddrTTL);
    log_.Info(fmt::format("dispose target addr: {}", AddrsText(src->second)));
  }
  // The dial to the source over the addresses just learnt is what opens our NAT towards it.
  auto open = host_.NewStream(ctx_, src->first, {ProtoID});
  Result<network::StreamPtr> back = co_await std::move(open);
  if (back) {
    network::StreamPtr bs = *back;
    log_.Info(fmt::format("success dispose target addr: {}", src->first.String()));
    (void)bs->SetDeadline(SystemIn(settings_.DialBackWriteTimeout));
    msg.type = pb::Through_CAN_SERVICE;
    auto w = WriteMsg(*bs, msg);
    (void)co_await std::move(w);
    (void)bs->Close();
  }
  auto op = writeResponse(s, pb::Through_SUCCESS);
  (void)co_await std::move(op);
  (void)s->Close();
}

// ---- the source's dial -------------------------------------------------------------------------

Task<Result<void>> Through::service(delimitedReader& r, network::NetStream& s, const ID& servicePeer,
                                    pb::Through_Peer src, pb::Through_Peer dst) {
  pb::Through msg;
  msg.type = pb::Through_SERVICE;
  msg.srcPeer = std::move(src);
  msg.dstPeer = std::move(dst);
  const std::string remote = s.Conn().RemoteMultiaddr().String();
  log_.Info(fmt::format("send ({}) message to {} [{}]", "SERVICE", servicePeer.String(), remote));
  auto w = WriteMsg(s, msg);
  Result<void> wrote = co_await std::move(w);
  if (!wrote) {
    (void)s.Reset();
    co_return std::unexpected(wrote.error());
  }
  msg.Reset();
  auto rd = r.ReadMsg(msg);
  Result<void> got = co_await std::move(rd);
  if (!got) co_return std::unexpected(got.error());
  log_.Info(fmt::format("receive ({}) message from {} [{}] code:({})", pb::TypeString(msg.GetType()),
                        servicePeer.String(), remote, pb::StatusString(msg.GetCode())));
  if (msg.GetType() != pb::Through_STATUS) co_return std::unexpected(NotStatus(msg.GetType()));
  if (msg.GetCode() != pb::Through_SUCCESS) co_return std::unexpected(ThroughError(msg.GetCode()));
  if (auto info = peerToPeerInfo(msg.GetDstPeer()); info && !info->second.empty()) {
    log_.Info(fmt::format("dst peer length:{}", info->second.size()));
    host_.Peerstore().AddAddrs(info->first, info->second, core::peerstore::ProviderAddrTTL);
    log_.Info(fmt::format("update peer: {} of new addr: {}", info->first.String(), info->second.front().String()));
  }
  co_return Result<void>{};
}

Task<Result<void>> Through::DialPeer(cc::Context ctx, core::peer::AddrInfo servicePeer, core::peer::AddrInfo target) {
  log_.Info(fmt::format("pass service {} dial peer {}", servicePeer.ID.String(), target.ID.String()));
  if (!servicePeer.Addrs.empty())
    host_.Peerstore().AddAddrs(servicePeer.ID, servicePeer.Addrs, core::peerstore::TempAddrTTL);
  auto open = host_.NewStream(ctx, servicePeer.ID, {ProtoID});
  Result<network::StreamPtr> st = co_await std::move(open);
  if (!st) co_return std::unexpected(st.error());
  network::StreamPtr s = *st;
  // The service peer answers once it has reached the target, within its own hop limit.
  auto answerBy = settings_.HopConnectTimeout + settings_.RequestTimeout;
  if (auto d = ctx.Deadline()) answerBy = std::min(answerBy, *d - std::chrono::steady_clock::now());
  (void)s->SetDeadline(SystemIn(answerBy));

  // The target dials back the addresses it learns of us: those the peer store holds, else the
  // ones the host announces.
  std::vector<Multiaddr> own = host_.Peerstore().Addrs(self_);
  if (own.empty()) own = host_.Addrs();
  // A through address of ours would send the target through another service peer, never
  // straight back to us.
  std::erase_if(own, [](const Multiaddr& a) {
    bool through = false;
    multiaddr::ForEach(a, [&](const multiaddr::Component& c) {
      through = c.Protocol().Code == multiaddr::P_THROUGH;
      return !through;
    });
    return through;
  });
  // A service peer refuses a record of more than MaxRecordAddrs addresses, so a node with many
  // interfaces sends that many, public ones first: a target behind another NAT comes back over a
  // public one, or over the address the service peer sees us under, which it adds itself.
  if (own.size() > settings_.MaxRecordAddrs) {
    std::stable_partition(own.begin(), own.end(), [](const Multiaddr& a) { return multiaddr::net::IsPublicAddr(a); });
    own.resize(settings_.MaxRecordAddrs);
  }
  delimitedReader r(*s);
  auto ex = service(r, *s, servicePeer.ID, peerInfoToPeer(self_, own), peerInfoToPeer(target.ID, target.Addrs));
  Result<void> done = co_await std::move(ex);
  r.Close();
  if (!done) {
    (void)s->Reset();
    co_return std::unexpected(done.error());
  }
  (void)s->Close();

  // Wait for the target's own connection to reach the swarm; the swarm hands that one to the
  // callers of its dial.
  auto [wctx, wake] = cc::WithCancel(ctx);
  uint64_t key = 0;
  {
    cc::ScopedLock l(mx_);
    key = nextWaiter_++;
    waiters_[key] = Waiter{target.ID, wake};
  }
  if (host_.Network().Connectedness(target.ID) != network::Connected) {
    auto wait = cc::AsyncDone(wctx);
    co_await std::move(wait);
  }
  {
    cc::ScopedLock l(mx_);
    waiters_.erase(key);
  }
  wake();
  co_return std::unexpected(ErrDialedBack());
}

}  // namespace p2p::through
