#include "p2p/host/basic/basic_host.h"

#include <algorithm>
#include <map>

#include "multiaddr/net/classes.h"
#include "multiaddr/net/convert.h"
#include "multiaddr/protocol.h"

#include "p2p/core/network/closure.h"
#include "p2p/core/peerstore/peerstore.h"
#include "platform/concurrency/executor.h"
#include "platform/gotext/duration.h"

namespace p2p::host::basic {

namespace cc = platform::concurrency;
namespace network = core::network;
using multiaddr::Multiaddr;
using network::Task;

std::vector<Multiaddr> DefaultAddrsFactory(std::vector<Multiaddr> addrs) { return addrs; }

namespace {

std::string took(std::chrono::steady_clock::duration d) {
  return platform::gotext::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// A stream whose reads and writes go through the lazy multistream-select client proposing its
// protocol: the proposal leaves with the first write, and the first read checks the answer.
class streamWrapper final : public network::NetStream {
 public:
  streamWrapper(network::StreamPtr s, const std::string& proto)
      : s_(std::move(s)), rw_(*s_, proto, network::Deadline{}) {}

  Task<platform::Result<size_t>> AsyncRead(std::span<uint8_t> out) override { return rw_.AsyncRead(out); }
  Task<platform::Result<size_t>> AsyncWrite(platform::ByteView data) override { return rw_.AsyncWrite(data); }
  platform::Result<size_t> Read(std::span<uint8_t> out) override {
    return cc::RunSync(cc::ExecutorPool::Network().Executor(), rw_.AsyncRead(out));
  }
  platform::Result<size_t> Write(platform::ByteView data) override {
    return cc::RunSync(cc::ExecutorPool::Network().Executor(), rw_.AsyncWrite(data));
  }
  platform::Result<void> Close() override { return s_->Close(); }
  platform::Result<void> Reset() override { return s_->Reset(); }
  platform::Result<void> SetDeadline(network::Deadline t) override { return s_->SetDeadline(t); }
  platform::Result<void> SetReadDeadline(network::Deadline t) override { return s_->SetReadDeadline(t); }
  platform::Result<void> SetWriteDeadline(network::Deadline t) override { return s_->SetWriteDeadline(t); }
  network::Deadline ReadDeadline() const override { return s_->ReadDeadline(); }
  std::string Protocol() const override { return s_->Protocol(); }
  void SetProtocol(const std::string& id) override { s_->SetProtocol(id); }
  network::Stat Stat() const override { return s_->Stat(); }
  network::Conn& Conn() const override { return s_->Conn(); }

 private:
  network::StreamPtr s_;
  multistream::LazyClientConn<network::NetStream> rw_;
};

// The mux adapter around a stream handler: the stream's protocol is the negotiated text.
core::host::ProtocolHandler adapt(network::StreamHandler handler) {
  return network::Hold([handler = std::move(handler)](std::string proto, network::StreamPtr s) -> Task<void> {
    s->SetProtocol(proto);
    auto op = handler(std::move(s));
    co_await std::move(op);
  });
}

}  // namespace

bool sameAddrs(const std::vector<Multiaddr>& a, const std::vector<Multiaddr>& b) {
  if (a.size() != b.size()) return false;
  for (const auto& x : a) {
    if (std::none_of(b.begin(), b.end(), [&](const Multiaddr& y) { return x.Equal(y); })) return false;
  }
  return true;
}

std::vector<Multiaddr> dedupAddrs(std::vector<Multiaddr> addrs) {
  std::vector<Multiaddr> out;
  for (auto& a : addrs) {
    if (std::none_of(out.begin(), out.end(), [&](const Multiaddr& b) { return a.Equal(b); })) out.push_back(a);
  }
  return out;
}

BasicHost::BasicHost(std::shared_ptr<network::Network> net, platform::log::Logger log)
    : network_(std::move(net)),
      mux_(std::make_shared<core::host::ProtocolMux>()),
      maResolver_(&multiaddr::madns::DefaultResolver()),
      cmgr_(std::make_shared<core::connmgr::NullConnMgr>()),
      addrsFactory_(DefaultAddrsFactory),
      log_(std::move(log)) {}

platform::Result<std::shared_ptr<BasicHost>> BasicHost::NewHost(const cc::Context& ctx,
                                                                 std::shared_ptr<network::Network> net,
                                                                 HostOpts opts, platform::log::Logger log) {
  std::shared_ptr<BasicHost> h(new BasicHost(std::move(net), std::move(log)));
  h->evtLocalProtocolsUpdated_ = h->eventbus_.Emitter<core::event::EvtLocalProtocolsUpdated>();
  if (!h->evtLocalProtocolsUpdated_) return platform::Err("event bus refused the protocol-update emitter");
  BasicHost* raw = h.get();
  h->proc_ = cc::Process::New([raw]() { return raw->teardown(); }, ctx);
  if (opts.MultistreamMuxer) h->mux_ = opts.MultistreamMuxer;

  std::vector<protocol::identify::Option> idOpts{protocol::identify::UserAgent(opts.UserAgent)};
  h->ids_ = protocol::identify::IDService::NewIDService(h->proc_->Context(), *h, std::move(idOpts),
                                                          h->log_.Named("net/identify"));

  if (opts.NegotiationTimeout.count() != 0) h->negtimeout_ = opts.NegotiationTimeout;
  if (opts.MaxInboundStreamsPerPeer) h->maxInboundPerPeer_ = opts.MaxInboundStreamsPerPeer;
  if (opts.MaxInboundStreams) h->maxInbound_ = opts.MaxInboundStreams;
  if (opts.AddrsFactory) h->addrsFactory_ = std::move(opts.AddrsFactory);
  if (opts.NATManager) h->natmgr_ = opts.NATManager(*h->network_, h->log_);
  if (opts.MultiaddrResolver) h->maResolver_ = opts.MultiaddrResolver;
  if (opts.ConnManager) {
    h->cmgr_ = std::move(opts.ConnManager);
    h->network_->Notify(&h->cmgr_->Notifee());
  }
  if (opts.EnablePing) h->pings_ = std::make_unique<protocol::ping::PingService>(*h, h->log_.Named("ping"));

  // The handlers take no reference to the host, not even for a moment: its close closes the
  // network, which waits for every handler, so the host outlives them. Taken, the host's last
  // reference could end in a handler, whose close would then wait for that very handler for ever.
  std::weak_ptr<BasicHost> w = h;
  h->network_->SetConnHandler(network::Hold([w, raw](network::ConnPtr c) -> Task<void> {
    if (w.expired()) co_return;
    BasicHost* self = raw;
    auto op = self->newConnHandler(std::move(c));
    co_await std::move(op);
  }));
  h->network_->SetStreamHandler(network::Hold([w, raw](network::StreamPtr s) -> Task<void> {
    if (w.expired()) {
      (void)s->Reset();
      co_return;
    }
    BasicHost* self = raw;
    auto op = self->newStreamHandler(std::move(s));
    co_await std::move(op);
  }));
  // Last: a context that has already ended closes the host at once, on another thread, and its
  // teardown needs every part above.
  h->proc_->CloseAfter(ctx);
  return h;
}

BasicHost::~BasicHost() { (void)Close(); }

platform::Result<void> BasicHost::teardown() {
  // The identify service's tasks end with the host's context; join them before the network
  // that they use goes away.
  if (natmgr_) (void)natmgr_->Close();
  ids_->Close();
  if (cmgr_) {
    network_->StopNotify(&cmgr_->Notifee());
    (void)cmgr_->Close();
  }
  evtLocalProtocolsUpdated_->Close();
  return network_->Close();
}

platform::Result<void> BasicHost::Close() { return proc_->Close(); }

void BasicHost::Start() {
  // No reference held either: the host's close ends and waits for this task first. Held, a
  // host dropped without a close would never be freed, nor closed.
  BasicHost* self = this;
  proc_->Go(network::Hold([self](cc::Context ctx) -> Task<void> {
    auto op = self->background(ctx);
    co_await std::move(op);
  }));
}

Task<void> BasicHost::newConnHandler(network::ConnPtr c) {
  (void)Peerstore().SetProtocols(c->RemotePeer(), {});
  auto op = ids_->IdentifyConn(std::move(c));
  co_await std::move(op);
}

Task<void> BasicHost::newStreamHandler(network::StreamPtr s) {
  const core::peer::ID from = s->Conn().RemotePeer();
  if (!takeInbound(from)) {
    log_.Debug("inbound stream past the bound of held streams, reset: " + from.String());
    (void)s->Reset();
    co_return;
  }
  struct Held {
    BasicHost* h;
    core::peer::ID p;
    ~Held() { h->giveInbound(p); }
  } held{this, from};
  const auto start = std::chrono::steady_clock::now();
  network::Deadline deadline{};
  if (negtimeout_.count() > 0) {
    deadline = std::chrono::system_clock::now() +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(negtimeout_);
    if (auto r = s->SetDeadline(deadline); !r) {
      log_.Debug("setting stream deadline: " + r.error().Text());
      (void)s->Reset();
      co_return;
    }
  }
  auto op = mux_->Negotiate(*s, deadline);
  platform::Result<core::host::ProtocolMux::Negotiated> n = co_await std::move(op);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (!n) {
    if (n.error().Message() == network::ErrEOF().Message()) {
      const std::string msg = "protocol EOF: " + s->Conn().RemotePeer().String() + " (took " + took(elapsed) + ")";
      if (elapsed > std::chrono::seconds(10)) {
        log_.Warn(msg);
      } else {
        log_.Debug(msg);
      }
    } else {
      log_.Debug("protocol mux failed: " + n.error().Text() + " (took " + took(elapsed) + ")");
    }
    (void)s->Reset();
    co_return;
  }
  if (negtimeout_.count() > 0) {
    if (auto r = s->SetDeadline(network::Deadline{}); !r) {
      log_.Debug("resetting stream deadline: " + r.error().Text());
      (void)s->Reset();
      co_return;
    }
  }
  s->SetProtocol(n->protocol);
  if (log_.Enabled(platform::log::Level::kDebug)) log_.Debug("protocol negotiation took " + took(elapsed));
  // This is already the stream's own task: the handler runs on it.
  auto h = n->handler(n->protocol, std::move(s));
  co_await std::move(h);
}

bool BasicHost::takeInbound(const core::peer::ID& p) {
  platform::concurrency::ScopedLock l(streamsMx_);
  return inbound_.Total() < maxInbound_ && inbound_.Take(p, maxInboundPerPeer_);
}

void BasicHost::giveInbound(const core::peer::ID& p) {
  platform::concurrency::ScopedLock l(streamsMx_);
  inbound_.Give(p);
}

size_t BasicHost::InboundStreams() {
  platform::concurrency::ScopedLock l(streamsMx_);
  return inbound_.Total();
}

void BasicHost::emitProtocols(core::event::EvtLocalProtocolsUpdated evt) {
  // Emitted in place so that subscribers see the changes in the order they were made; a
  // closed emitter (the host is closing) is ignored.
  (void)evtLocalProtocolsUpdated_->Emit(std::move(evt));
}

void BasicHost::SetStreamHandler(const core::protocol::ID& pid, network::StreamHandler handler) {
  mux_->AddHandler(pid, adapt(std::move(handler)));
  emitProtocols({{pid}, {}});
}

void BasicHost::SetStreamHandlerMatch(const core::protocol::ID& pid, std::function<bool(const std::string&)> match,
                                      network::StreamHandler handler) {
  mux_->AddHandlerWithFunc(pid, std::move(match), adapt(std::move(handler)));
  emitProtocols({{pid}, {}});
}

void BasicHost::RemoveStreamHandler(const core::protocol::ID& pid) {
  mux_->RemoveHandler(pid);
  emitProtocols({{}, {pid}});
}

Task<platform::Result<network::StreamPtr>> BasicHost::NewStream(cc::Context ctx, core::peer::ID p,
                                                               std::vector<core::protocol::ID> pids) {
  auto pref = Peerstore().SupportsProtocols(p, core::protocol::ConvertToStrings(pids));
  if (!pref) co_return std::unexpected(pref.error());
  if (!pref->empty()) {
    const std::string proto = pref->front();
    auto op = network_->NewStream(ctx, p);
    platform::Result<network::StreamPtr> s = co_await std::move(op);
    if (!s) co_return std::unexpected(s.error());
    (*s)->SetProtocol(proto);
    co_return network::StreamPtr(std::make_shared<streamWrapper>(*s, proto));
  }
  auto op = network_->NewStream(ctx, p);
  platform::Result<network::StreamPtr> s = co_await std::move(op);
  if (!s) co_return std::unexpected(s.error());
  network::StreamPtr st = *s;
  if (pids.empty()) {
    (void)st->Reset();
    co_return platform::Err("no protocols specified");
  }
  // Selection answers within the negotiation time-out, or the caller's context, which the
  // stream's reads do not see.
  network::Deadline deadline{};
  if (negtimeout_.count() > 0) {
    deadline = std::chrono::system_clock::now() +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(negtimeout_);
  }
  if (auto d = ctx.Deadline()) {
    const auto left = *d - std::chrono::steady_clock::now();
    const auto byCtx =
        std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
    if (deadline == network::Deadline{} || byCtx < deadline) deadline = byCtx;
  }
  auto sel = multistream::SelectOneOf(core::protocol::ConvertToStrings(pids), *st, deadline);
  platform::Result<std::string> selected = co_await std::move(sel);
  if (!selected) {
    (void)st->Reset();
    co_return std::unexpected(selected.error());
  }
  st->SetProtocol(*selected);
  (void)Peerstore().AddProtocols(p, {*selected});
  co_return st;
}

Task<platform::Result<void>> BasicHost::Connect(cc::Context ctx, core::peer::AddrInfo pi) {
  Peerstore().AddAddrs(pi.ID, pi.Addrs, core::peerstore::TempAddrTTL);
  if (network_->Connectedness(pi.ID) == network::Connected) co_return platform::Result<void>{};
  auto res = resolveAddrs(ctx, Peerstore().PeerInfo(pi.ID));
  platform::Result<std::vector<Multiaddr>> resolved = co_await std::move(res);
  if (!resolved) co_return std::unexpected(resolved.error());
  Peerstore().AddAddrs(pi.ID, *resolved, core::peerstore::TempAddrTTL);
  auto op = dialPeer(ctx, pi.ID);
  co_return co_await std::move(op);
}

Task<platform::Result<std::vector<Multiaddr>>> BasicHost::resolveAddrs(cc::Context ctx, core::peer::AddrInfo pi) {
  auto proto = multiaddr::NewMultiaddr("/p2p/" + pi.ID.String());
  if (!proto) co_return std::unexpected(proto.error());
  std::vector<Multiaddr> work = pi.Addrs;
  std::vector<Multiaddr> out;
  int resolveSteps = 0;
  while (!work.empty()) {
    Multiaddr addr = work.back();
    work.pop_back();
    if (!multiaddr::madns::Matches(addr)) {
      out.push_back(addr);
      continue;
    }
    ++resolveSteps;
    if (resolveSteps >= maxAddressResolution) {
      log_.Warn("peer " + pi.ID.String() + " asked us to resolve too many addresses: " +
                std::to_string(resolveSteps) + "/" + std::to_string(maxAddressResolution));
      continue;
    }
    const Multiaddr reqaddr = addr.Encapsulate(*proto);
    const multiaddr::madns::Resolver* r = maResolver_;
    // DNS blocks: it runs on the blocking pool.
    auto op = cc::RunBlocking([r, ctx, reqaddr]() { return r->Resolve(ctx, reqaddr); });
    platform::Result<std::vector<Multiaddr>> resaddrs = co_await std::move(op);
    if (!resaddrs) {
      log_.Info("error resolving " + reqaddr.String() + ": " + resaddrs.error().Text());
      continue;
    }
    for (const auto& res : *resaddrs) {
      auto info = core::peer::AddrInfoFromP2pAddr(res);
      if (!info) {
        log_.Info("error parsing " + res.String() + ": " + info.error().Text());
        continue;
      }
      for (const auto& a : info->Addrs) work.push_back(a);
    }
  }
  co_return out;
}

Task<platform::Result<void>> BasicHost::dialPeer(cc::Context ctx, core::peer::ID p) {
  if (log_.Enabled(platform::log::Level::kDebug)) log_.Debug("host " + ID().String() + " dialing " + p.String());
  auto op = network_->DialPeer(ctx, p);
  platform::Result<network::ConnPtr> c = co_await std::move(op);
  if (!c) co_return std::unexpected(c.error());
  (void)Peerstore().SetProtocols(p, {});
  // Identify runs on its own task: a caller that gives up leaves it running.
  auto done = cc::Chan<cc::Empty>::Make();
  auto ids = ids_;
  network::ConnPtr conn = *c;
  bool started = proc_->Go(network::Hold([ids, conn, done](cc::Context) -> Task<void> {
    auto id = ids->IdentifyConn(conn);
    co_await std::move(id);
    done.Close();
  }));
  if (!started) co_return platform::Err("host is closing");
  cc::Select sel;
  sel.Recv(done).Done(ctx);
  if (co_await cc::AsyncRun(sel) == 1) co_return std::unexpected(*ctx.Err());
  if (log_.Enabled(platform::log::Level::kDebug)) {
    log_.Debug("host " + ID().String() + " finished dialing " + p.String());
  }
  co_return platform::Result<void>{};
}

std::vector<Multiaddr> BasicHost::AllAddrs() const {
  auto ifaces = network_->InterfaceListenAddresses();
  std::vector<Multiaddr> listenAddrs;
  if (!ifaces) {
    log_.Debug("error retrieving network interface addrs");
  } else {
    listenAddrs = *ifaces;
  }
  std::vector<std::shared_ptr<nat::Mapping>> mappings;
  if (natmgr_) {
    if (auto n = natmgr_->NAT()) mappings = n->Mappings();
  }
  std::vector<Multiaddr> finalAddrs = listenAddrs;
  if (mappings.empty()) {
    for (auto& a : ids_->OwnObservedAddrs()) finalAddrs.push_back(std::move(a));
    return dedupAddrs(std::move(finalAddrs));
  }
  // protocol and internal port -> the external address of an established mapping.
  std::map<std::pair<std::string, int>, nat::NetAddr> portMap;
  for (const auto& m : mappings) {
    auto ext = m->ExternalAddr();
    if (!ext) continue;
    portMap[{m->Protocol(), m->InternalPort()}] = *ext;
  }
  for (const auto& listen : listenAddrs) {
    // The transport runs up to and including the first TCP or UDP component.
    auto comps = multiaddr::Split(listen);
    size_t cut = comps.size();
    for (size_t i = 0; i < comps.size(); ++i) {
      const int code = comps[i].Protocol().Code;
      if (code == multiaddr::P_TCP || code == multiaddr::P_UDP) {
        cut = i + 1;
        break;
      }
    }
    std::vector<Multiaddr> head(comps.begin(), comps.begin() + cut), tail(comps.begin() + cut, comps.end());
    const Multiaddr transport = multiaddr::Join(head);
    if (!multiaddr::net::IsThinWaist(transport)) continue;
    auto na = multiaddr::net::ToNetAddr(transport);
    if (!na) {
      log_.Error("error parsing net multiaddr \"" + transport.String() + "\": " + na.error().Text());
      continue;
    }
    std::string proto;
    if (na->Network.starts_with("tcp")) {
      proto = "tcp";
    } else if (na->Network.starts_with("udp")) {
      proto = "udp";
    } else {
      continue;
    }
    if (!IsGlobalUnicast(na->IP)) continue;
    auto it = portMap.find({proto, int(na->Port)});
    if (it == portMap.end()) continue;
    const nat::NetAddr& ext = it->second;
    const std::string ipProto = ext.IP.find(':') != std::string::npos ? "ip6" : "ip4";
    auto mapped = multiaddr::NewMultiaddr("/" + ipProto + "/" + ext.IP + "/" + proto + "/" + std::to_string(ext.Port));
    if (!mapped) {
      log_.Error("mapped addr can't be turned into a multiaddr \"" + ext.String() + "\": " + mapped.error().Text());
      continue;
    }
    finalAddrs.push_back(tail.empty() ? *mapped : mapped->Encapsulate(multiaddr::Join(tail)));
    if (multiaddr::net::IsPublicAddr(*mapped)) continue;
    // The gateway sits behind another NAT: what peers saw of this listen address tells the
    // public IP; the gateway's port is the one that reaches us.
    auto mappedComps = multiaddr::Split(*mapped);
    const Multiaddr mappedTail =
        multiaddr::Join(std::vector<Multiaddr>(mappedComps.begin() + 1, mappedComps.end()));
    for (const auto& obs : ids_->ObservedAddrsFor(listen)) {
      auto [first, _] = multiaddr::SplitFirst(obs);
      if (!first) continue;
      const int code = first->Protocol().Code;
      if (code != multiaddr::P_IP4 && code != multiaddr::P_IP6) continue;
      if (!multiaddr::net::IsPublicAddr(first->AsMultiaddr())) continue;
      finalAddrs.push_back(first->AsMultiaddr().Encapsulate(mappedTail));
    }
  }
  return dedupAddrs(std::move(finalAddrs));
}

std::vector<Multiaddr> BasicHost::Addrs() const { return addrsFactory_(AllAddrs()); }

void BasicHost::PushIdentify() {
  bool changed = false;
  {
    cc::ScopedLock l(mx_);
    auto addrs = Addrs();
    if (!lastAddrs_ || !sameAddrs(*lastAddrs_, addrs)) {
      changed = true;
      lastAddrs_ = std::move(addrs);
    }
  }
  if (changed) ids_->Push();
}

Task<void> BasicHost::background(cc::Context ctx) {
  {
    cc::ScopedLock l(mx_);
    if (!lastAddrs_) lastAddrs_ = Addrs();
  }
  for (;;) {
    auto op = cc::AsyncSleep(ctx, addrChangeTickrate);
    if (!co_await std::move(op)) co_return;
    PushIdentify();
  }
}

}  // namespace p2p::host::basic
