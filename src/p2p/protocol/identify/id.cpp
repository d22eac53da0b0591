#include "p2p/protocol/identify/id.h"

#include <algorithm>

#include "multiaddr/multiaddr.h"
#include "p2p/core/crypto/key.h"
#include "p2p/core/network/closure.h"
#include "p2p/core/peerstore/peerstore.h"
#include "platform/concurrency/executor.h"
#include "platform/net/message.h"

namespace p2p::protocol::identify {

namespace cc = platform::concurrency;
namespace network = core::network;
namespace peerstore = core::peerstore;
using multiaddr::Multiaddr;
using network::Task;

namespace {
cc::Mutex& clientVersionMu() {
  static cc::Mutex mu;
  return mu;
}
// The agent version until the program names its own build.
std::string& clientVersionText() {
  static std::string v = "zuln/p2p";
  return v;
}

std::string joinAddrs(const std::vector<Multiaddr>& as) {
  std::string out = "[";
  for (size_t i = 0; i < as.size(); ++i) out += (i ? " " : "") + as[i].String();
  return out + "]";
}

network::Deadline after(std::chrono::nanoseconds d) {
  return std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

bool addrInAddrs(const Multiaddr& a, const std::vector<Multiaddr>& as) {
  return std::any_of(as.begin(), as.end(), [&](const Multiaddr& b) { return a.Equal(b); });
}
}  // namespace

std::string ClientVersion() {
  cc::ScopedLock l(clientVersionMu());
  return clientVersionText();
}

void SetClientVersion(std::string v) {
  cc::ScopedLock l(clientVersionMu());
  clientVersionText() = std::move(v);
}

std::string ClientVersionFromBuild(const std::string& path, const std::string& version) {
  if (version == "(devel)") return path;
  return path + "@" + version;
}

Option UserAgent(std::string ua) {
  return [ua = std::move(ua)](config& c) { c.userAgent = ua; };
}

bool HasConsistentTransport(const Multiaddr& a, const std::vector<Multiaddr>& green) {
  auto codes = [](const Multiaddr& m) {
    std::vector<int> out;
    for (const auto& p : m.Protocols()) out.push_back(p.Code);
    return out;
  };
  const auto want = codes(a);
  return std::any_of(green.begin(), green.end(), [&](const Multiaddr& g) { return codes(g) == want; });
}

Task<platform::Result<void>> WriteMessage(network::NetStream& s, const pb::Identify& m) {
  platform::Bytes frame;
  platform::net::AppendVarintMessage(frame, m.Marshal());
  auto op = platform::net::detail::WriteAll(s, frame);
  co_return co_await std::move(op);
}

Task<void> FullClose(network::StreamPtr s, std::chrono::nanoseconds timeout) {
  if (!s->Close()) {
    (void)s->Reset();
    co_return;
  }
  (void)s->SetReadDeadline(after(timeout));
  uint8_t b;
  auto op = s->AsyncRead(std::span<uint8_t>(&b, 1));
  platform::Result<size_t> n = co_await std::move(op);
  // Anything but the peer's end of stream (data, a failure, the time running out) ends the
  // stream for both sides.
  if (n || n.error().Message() != network::ErrEOF().Message()) {
    (void)s->Reset();
    co_return;
  }
  (void)s->SetReadDeadline(network::Deadline{});
}

IDService::IDService(core::host::Host& h, std::string userAgent, platform::log::Logger log,
                     std::shared_ptr<cc::Process> proc)
    : UserAgent(std::move(userAgent)), host_(h), log_(std::move(log)), proc_(std::move(proc)) {
  observedAddrs_ = std::make_unique<ObservedAddrSet>(proc_->Context(), nullptr, log_);
}

std::shared_ptr<IDService> IDService::NewIDService(const cc::Context& ctx, core::host::Host& h,
                                                   std::vector<Option> opts, platform::log::Logger log) {
  config cfg;
  for (auto& o : opts) o(cfg);
  std::string ua = cfg.userAgent.empty() ? ClientVersion() : cfg.userAgent;
  auto proc = cc::Process::New(nullptr, ctx);
  proc->CloseAfter(ctx);
  std::shared_ptr<IDService> s(new IDService(h, std::move(ua), std::move(log), std::move(proc)));

  s->subscription_ = h.EventBus().Subscribe<core::event::EvtLocalProtocolsUpdated>(protocolUpdatesBuffer);
  if (s->subscription_) {
    std::weak_ptr<IDService> w = s;
    s->proc_->Go(network::Hold([w](cc::Context pctx) -> Task<void> {
      auto self = w.lock();
      if (!self) co_return;
      auto op = self->handleEvents(pctx);
      co_await std::move(op);
    }));
  } else {
    s->log_.Warn("identify service not subscribed to local protocol handlers updates; err: subscription refused");
  }
  s->evtPeerProtocolsUpdated_ = h.EventBus().Emitter<core::event::EvtPeerProtocolsUpdated>();
  if (!s->evtPeerProtocolsUpdated_) {
    s->log_.Warn("identify service not emitting peer protocol updates; err: emitter refused");
  }

  // Handlers hold the service only while they run: the host's table must not keep it alive.
  std::weak_ptr<IDService> w = s;
  auto bind = [w](Task<void> (IDService::*fn)(network::StreamPtr)) {
    return network::Hold([w, fn](network::StreamPtr st) -> Task<void> {
      auto self = w.lock();
      if (!self) {
        (void)st->Reset();
        co_return;
      }
      auto op = ((*self).*fn)(std::move(st));
      co_await std::move(op);
    });
  };
  h.SetStreamHandler(ID, bind(&IDService::requestHandler));
  h.SetStreamHandler(IDPush, bind(&IDService::responseHandler));
  h.SetStreamHandler(IDDelta, bind(&IDService::deltaHandler));
  h.Network().Notify(s.get());
  return s;
}

IDService::~IDService() { Close(); }

void IDService::Close() {
  {
    cc::ScopedLock l(closeMu_);
    if (closed_) return;
    closed_ = true;
  }
  host_.Network().StopNotify(this);
  if (subscription_) subscription_->Close();
  (void)proc_->Close();
  if (evtPeerProtocolsUpdated_) evtPeerProtocolsUpdated_->Close();
}

bool IDService::Go(std::function<Task<void>()> t) {
  return proc_->Go(network::Hold([t = std::move(t)](cc::Context) -> Task<void> {
    auto op = t();
    co_await std::move(op);
  }));
}

Task<void> IDService::IdentifyConn(network::ConnPtr c) {
  Signal done;
  Signal running;
  {
    cc::ScopedLock l(currmu_);
    auto it = currid_.find(c.get());
    if (it != currid_.end()) {
      running = it->second;
    } else {
      done = Signal::Make();
      currid_.emplace(c.get(), done);
    }
  }
  if (!running.IsNil()) {
    if (log_.Enabled(platform::log::Level::kDebug)) {
      log_.Debug("IdentifyConn called twice on: " + c->RemoteMultiaddr().String());
    }
    auto op = cc::AsyncRecv(running);
    co_await std::move(op);
    co_return;
  }
  // Whatever happens below, waiters are released before the entry goes.
  struct Finish {
    IDService* s;
    const network::Conn* c;
    Signal done;
    ~Finish() {
      done.Close();
      cc::ScopedLock l(s->currmu_);
      s->currid_.erase(c);
    }
  } finish{this, c.get(), done};

  auto op = c->AsyncNewStream();
  platform::Result<network::StreamPtr> s = co_await std::move(op);
  if (!s) {
    log_.Debug(std::string("error opening initial stream for ") + ID + ": " + s.error().Text());
    log_.Debug("IdentifyOpenFailed", {{"peer", c->RemotePeer().String()}});
    (void)c->Close();
    co_return;
  }
  network::StreamPtr st = *s;
  st->SetProtocol(ID);
  auto sel = multistream::SelectProtoOrFail(std::string(ID), *st, after(streamTimeout));
  if (auto r = co_await std::move(sel); !r) {
    log_.Debug("IdentifyOpenFailed", {{"peer", c->RemotePeer().String()}, {"error", r.error().Text()}});
    (void)st->Reset();
    co_return;
  }
  auto rh = responseHandler(st);
  co_await std::move(rh);
}

cc::Chan<cc::Empty> IDService::IdentifyWait(const network::Conn& c) {
  cc::ScopedLock l(currmu_);
  auto it = currid_.find(&c);
  if (it != currid_.end()) return it->second;
  Signal ready = Signal::Make();
  ready.Close();
  return ready;
}

Task<platform::Result<pb::Identify>> IDService::readMessage(network::NetStream& s) {
  auto op = platform::net::ReadVarintMessage(s, maxMessageSize, after(streamTimeout));
  platform::Result<platform::Bytes> b = co_await std::move(op);
  if (!b) co_return std::unexpected(b.error());
  pb::Identify m;
  if (auto r = m.Unmarshal(*b); !r) co_return std::unexpected(r.error());
  co_return m;
}

Task<void> IDService::requestHandler(network::StreamPtr s) {
  pb::Identify m = populateMessage(s->Conn());
  auto wr = WriteMessage(*s, m);
  (void)co_await std::move(wr);
  if (log_.Enabled(platform::log::Level::kDebug)) {
    log_.Debug(std::string(ID) + " sent message to " + s->Conn().RemotePeer().String() + " " +
               s->Conn().RemoteMultiaddr().String());
  }
  auto fc = FullClose(s);
  co_await std::move(fc);
}

Task<void> IDService::responseHandler(network::StreamPtr s) {
  auto op = readMessage(*s);
  platform::Result<pb::Identify> m = co_await std::move(op);
  if (!m) {
    log_.Warn("error reading identify message: " + m.error().Text());
    (void)s->Reset();
    co_return;
  }
  if (log_.Enabled(platform::log::Level::kDebug)) {
    log_.Debug(s->Protocol() + " received message from " + s->Conn().RemotePeer().String() + " " +
               s->Conn().RemoteMultiaddr().String());
  }
  consumeMessage(*m, s->Conn());
  if (!Go([s]() { return FullClose(s); })) (void)s->Reset();
}

pb::Identify IDService::populateMessage(const network::Conn& c) {
  pb::Identify m;
  m.protocols = host_.Mux().Protocols();
  m.observedAddr = c.RemoteMultiaddr().MarshalBinary();
  const auto laddrs = host_.Addrs();
  for (const auto& a : laddrs) m.listenAddrs.push_back(a.MarshalBinary());
  if (log_.Enabled(platform::log::Level::kDebug)) {
    log_.Debug(host_.ID().String() + " sent listen addrs to " + c.RemotePeer().String() + ": " + joinAddrs(laddrs));
  }
  auto& ps = host_.Peerstore();
  if (auto own = ps.PubKey(host_.ID())) {
    if (auto kb = own->Bytes()) {
      m.publicKey = *kb;
    } else {
      log_.Error("failed to convert key to bytes");
    }
  } else if (ps.PrivKey(host_.ID())) {
    log_.Error("did not have own public key in Peerstore");
  }
  m.protocolVersion = LibP2PVersion;
  m.agentVersion = UserAgent;
  return m;
}

void IDService::consumeMessage(const pb::Identify& m, const network::Conn& c) {
  const core::peer::ID p = c.RemotePeer();
  auto& ps = host_.Peerstore();
  (void)ps.SetProtocols(p, m.protocols);
  consumeObservedAddress(m.GetObservedAddr(), c);

  std::vector<Multiaddr> lmaddrs;
  for (const auto& raw : m.listenAddrs) {
    auto a = multiaddr::NewMultiaddrBytes(platform::ByteView(raw));
    if (!a) {
      log_.Debug(std::string(ID) + " failed to parse multiaddr from " + p.String() + " " +
                 c.RemoteMultiaddr().String());
      continue;
    }
    lmaddrs.push_back(*a);
  }
  {
    // Superseded addresses linger a few seconds, so the peer is never without addresses.
    cc::ScopedLock l(addrMu_);
    ps.UpdateAddrs(p, peerstore::ConnectedAddrTTL, transientTTL);
    if (host_.Network().Connectedness(p) == network::Connected) {
      ps.AddAddrs(p, lmaddrs, peerstore::ConnectedAddrTTL);
    } else {
      ps.AddAddrs(p, lmaddrs, peerstore::RecentlyConnectedAddrTTL);
    }
  }
  if (log_.Enabled(platform::log::Level::kDebug)) {
    log_.Debug(host_.ID().String() + " received listen addrs for " + p.String() + ": " + joinAddrs(lmaddrs));
  }
  (void)ps.Put(p, "ProtocolVersion", std::string(m.GetProtocolVersion()));
  (void)ps.Put(p, "AgentVersion", std::string(m.GetAgentVersion()));
  consumeReceivedPubKey(c, m.GetPublicKey());
}

void IDService::consumeReceivedPubKey(const network::Conn& c, platform::ByteView kb) {
  const std::string lp = c.LocalPeer().String();
  const core::peer::ID rp = c.RemotePeer();
  auto& ps = host_.Peerstore();
  if (kb.empty()) {
    log_.Debug(lp + " did not receive public key for remote peer: " + rp.String());
    return;
  }
  auto newKey = core::crypto::UnmarshalPublicKey(kb);
  if (!newKey) {
    log_.Warn(lp + " cannot unmarshal key from remote peer: " + rp.String() + ", " + newKey.error().Text());
    return;
  }
  auto np = core::peer::IDFromPublicKey(**newKey);
  if (!np) {
    log_.Debug(lp + " cannot get peer.ID from key of remote peer: " + rp.String() + ", " + np.error().Text());
    return;
  }
  if (*np != rp) {
    if (rp.String().empty() && !np->String().empty()) {
      if (auto r = ps.AddPubKey(rp, *newKey); !r) {
        log_.Debug(lp + " could not add key for " + rp.String() + " to peerstore: " + r.error().Text());
      }
    } else {
      log_.Error(lp + " received key for remote peer " + rp.String() + " mismatch: " + np->String());
    }
    return;
  }
  auto held = ps.PubKey(rp);
  if (!held) {
    if (auto r = ps.AddPubKey(rp, *newKey); !r) {
      log_.Debug(lp + " could not add key for " + rp.String() + " to peerstore: " + r.error().Text());
    }
    return;
  }
  if (held->Equals(**newKey)) return;
  // The key we hold stays: a peer cannot swap the key we have for it.
  log_.Error(lp + " identify got a different key for: " + rp.String());
  auto hp = core::peer::IDFromPublicKey(*held);
  if (!hp) {
    log_.Error(lp + " cannot get peer.ID from local key of remote peer: " + rp.String() + ", " + hp.error().Text());
  } else if (*hp == rp) {
    log_.Error(lp + " local key and received key for " + rp.String() + " do not match, but match peer.ID");
  } else {
    log_.Error(lp + " local key for remote peer " + rp.String() + " yields different peer.ID: " + hp->String());
  }
}

void IDService::consumeObservedAddress(platform::ByteView observed, const network::Conn& c) {
  if (observed.empty()) return;
  auto maddr = multiaddr::NewMultiaddrBytes(observed);
  if (!maddr) {
    log_.Debug("error parsing received observed addr for " + c.RemoteMultiaddr().String() + ": " +
               maddr.error().Text());
    return;
  }
  auto ifaceaddrs = host_.Network().InterfaceListenAddresses();
  if (!ifaceaddrs) {
    log_.Info("failed to get interface listen addrs", {{"error", ifaceaddrs.error().Text()}});
    return;
  }
  const Multiaddr local = c.LocalMultiaddr();
  if (log_.Enabled(platform::log::Level::kDebug)) {
    log_.Debug("identify identifying observed multiaddr: " + local.String() + " " + joinAddrs(*ifaceaddrs));
  }
  // Only what a peer saw of one of our listening sockets tells where others can reach us.
  if (!addrInAddrs(local, *ifaceaddrs) && !addrInAddrs(local, host_.Network().ListenAddresses())) return;
  if (!HasConsistentTransport(*maddr, host_.Addrs())) {
    log_.Debug("ignoring observed multiaddr that doesn't match the transports of any addresses we're announcing",
               {{"addr", c.RemoteMultiaddr().String()}});
    return;
  }
  log_.Debug("added own observed listen addr: " + local.String() + " --> " + maddr->String());
  observedAddrs_->Add(*maddr, local, c.RemoteMultiaddr());
}

void IDService::Push() {
  std::weak_ptr<IDService> w = weak_from_this();
  broadcast(IDPush, network::Hold([w](network::StreamPtr s) -> Task<void> {
    auto self = w.lock();
    if (!self) {
      (void)s->Reset();
      co_return;
    }
    auto op = self->requestHandler(std::move(s));
    co_await std::move(op);
  }));
}

void IDService::broadcast(const std::string& pid, Writer payload) {
  auto [tctx, cancel] = cc::WithTimeout(proc_->Context(), broadcastTimeout);
  cc::Context ctx = network::WithNoDial(tctx, pid);
  struct Group {
    std::atomic<size_t> left;
    cc::CancelFunc cancel;
    void Done() {
      if (left.fetch_sub(1) == 1) cancel();
    }
  };
  auto peers = host_.Network().Peers();
  auto g = std::make_shared<Group>();
  g->left = peers.size() + 1;
  g->cancel = cancel;
  for (const auto& p : peers) {
    auto conns = host_.Network().ConnsToPeer(p);
    bool started = Go(network::Hold([this, ctx, pid, p, conns, payload, g]() -> Task<void> {
      auto op = broadcastTo(ctx, pid, p, conns, payload);
      co_await std::move(op);
      g->Done();
    }));
    if (!started) g->Done();
  }
  g->Done();
}

Task<void> IDService::broadcastTo(cc::Context ctx, std::string pid, core::peer::ID p,
                                  std::vector<network::ConnPtr> conns, Writer payload) {
  // A peer being identified hears of the change only once it knows the rest.
  for (const auto& c : conns) {
    Signal wait;
    {
      cc::ScopedLock l(currmu_);
      auto it = currid_.find(c.get());
      if (it == currid_.end()) continue;
      wait = it->second;
    }
    cc::Select sel;
    sel.Recv(wait).Done(ctx);
    if (co_await cc::AsyncRun(sel) == 1) co_return;
    break;
  }
  auto sup = host_.Peerstore().SupportsProtocols(p, {pid});
  if (!sup) co_return;
  auto op = host_.NewStream(ctx, p, {pid});
  platform::Result<network::StreamPtr> s = co_await std::move(op);
  if (!s) {
    log_.Debug("error opening push stream to " + p.String() + ": " + s.error().Text());
    co_return;
  }
  network::StreamPtr st = *s;
  Signal written = Signal::Make();
  bool started = Go(network::Hold([payload, st, written]() -> Task<void> {
    auto op = payload(st);
    co_await std::move(op);
    written.Close();
  }));
  if (!started) {
    (void)st->Reset();
    co_return;
  }
  cc::Select sel;
  sel.Recv(written).Done(ctx);
  if (co_await cc::AsyncRun(sel) == 1) (void)st->Reset();
}

Task<void> IDService::handleEvents(cc::Context ctx) {
  for (;;) {
    core::event::EvtLocalProtocolsUpdated evt;
    bool ok = false;
    cc::Select sel;
    sel.Recv(subscription_->Out(), [&](core::event::EvtLocalProtocolsUpdated e, bool k) {
      evt = std::move(e);
      ok = k;
    });
    sel.Done(ctx);
    size_t which = co_await cc::AsyncRun(sel);
    if (which == 1 || !ok) break;
    fireProtocolDelta(evt);
  }
  subscription_->Close();
  for (auto r = subscription_->Out().TryRecv(); r && r->ok; r = subscription_->Out().TryRecv()) {
  }
}

void IDService::fireProtocolDelta(const core::event::EvtLocalProtocolsUpdated& evt) {
  pb::Identify m;
  m.delta = pb::Delta{};
  m.delta->added_protocols = core::protocol::ConvertToStrings(evt.Added);
  m.delta->rm_protocols = core::protocol::ConvertToStrings(evt.Removed);
  std::weak_ptr<IDService> w = weak_from_this();
  broadcast(IDDelta, network::Hold([w, m](network::StreamPtr s) -> Task<void> {
    auto self = w.lock();
    if (!self) {
      (void)s->Reset();
      co_return;
    }
    auto op = WriteMessage(*s, m);
    platform::Result<void> r = co_await std::move(op);
    const std::string who = s->Conn().RemotePeer().String() + " " + s->Conn().RemoteMultiaddr().String();
    if (!r) {
      self->log_.Warn(std::string(IDDelta) + " error while sending delta update to " + who + ": " + r.error().Text());
    } else if (self->log_.Enabled(platform::log::Level::kDebug)) {
      self->log_.Debug(std::string(IDDelta) + " sent delta update to " + who + ": " + m.GetDelta().MarshalJSON());
    }
    auto fc = FullClose(s);
    co_await std::move(fc);
  }));
}

Task<void> IDService::deltaHandler(network::StreamPtr s) {
  auto op = readMessage(*s);
  platform::Result<pb::Identify> m = co_await std::move(op);
  if (!m) {
    log_.Warn("error reading identify message: " + m.error().Text());
    (void)s->Reset();
    co_return;
  }
  const core::peer::ID p = s->Conn().RemotePeer();
  if (log_.Enabled(platform::log::Level::kDebug)) {
    log_.Debug(s->Protocol() + " received message from " + p.String() + " " + s->Conn().RemoteMultiaddr().String());
  }
  if (m->delta) {
    auto cd = consumeDelta(p, *m->delta);
    if (platform::Result<void> r = co_await std::move(cd); !r) {
      log_.Warn("delta update from peer " + p.String() + " failed: " + r.error().Text());
    }
  }
  if (!Go([s]() { return FullClose(s); })) (void)s->Reset();
}

Task<platform::Result<void>> IDService::consumeDelta(core::peer::ID p, pb::Delta d) {
  auto& ps = host_.Peerstore();
  if (!d.added_protocols.empty()) {
    if (auto r = ps.AddProtocols(p, d.added_protocols); !r) co_return r;
  }
  if (!d.rm_protocols.empty()) {
    if (auto r = ps.RemoveProtocols(p, d.rm_protocols); !r) co_return r;
  }
  if (evtPeerProtocolsUpdated_) {
    // A slow subscriber holds this task, never a thread of the pool.
    auto em = evtPeerProtocolsUpdated_->AsyncEmit(core::event::EvtPeerProtocolsUpdated{
        p, core::protocol::ConvertFromStrings(d.added_protocols), core::protocol::ConvertFromStrings(d.rm_protocols)});
    (void)co_await std::move(em);
  }
  co_return platform::Result<void>{};
}

void IDService::Disconnected(network::Network& n, network::Conn& c) {
  const core::peer::ID p = c.RemotePeer();
  cc::ScopedLock l(addrMu_);
  if (n.Connectedness(p) != network::Connected) {
    host_.Peerstore().UpdateAddrs(p, peerstore::ConnectedAddrTTL, peerstore::RecentlyConnectedAddrTTL);
  }
}

}  // namespace p2p::protocol::identify
