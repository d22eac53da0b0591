#include "engine/p2p/transport.h"

#include <algorithm>

#include "engine/p2p/codec.h"
#include "engine/p2p/conn/framing.h"
#include "engine/p2p/conn/secret_connection.h"
#include "platform/amino/amino.h"
#include "platform/concurrency/select.h"

namespace engine::p2p {

using platform::Bytes;
using platform::Err;
using platform::Error;
using platform::Result;
using platform::concurrency::Chan;
using platform::concurrency::Empty;
using platform::concurrency::ScopedLock;
using platform::concurrency::Select;

namespace {

constexpr const char* kTransportCodespace = "p2p/transport";
enum : uint32_t { kRejected = 1, kFilterTimeout = 2, kClosed = 3 };

TransportError Rejected(ErrRejected r) {
  TransportError e{r.Error(), std::move(r)};
  return e;
}

TransportError Plain(Error e) { return TransportError{std::move(e), std::nullopt}; }

// A peer cut off from us (a partition, a pulled cable) leaves the connection open, and once the
// path is back the kernel's retransmissions, backed off over the outage, can keep it silent for
// tens of seconds more while the switch sees a live peer and does not redial. Bytes that stay
// unacknowledged for kUnackedWait mean the path is gone: the connection fails and the switch
// redials, so a node back from a partition meets its peers as soon as the path is. A shorter wait
// would drop a peer across a brief congestion or a busy reactor on a loaded machine; the pong
// time-out (45 s by default) would leave a healed node waiting on the backed-off retransmissions.
constexpr auto kUnackedWait = std::chrono::seconds(15);

void BoundUnacked(const conn::NetConnPtr& c) {
  auto* tcp = dynamic_cast<conn::TcpConn*>(c.get());
  if (tcp == nullptr) return;
  (void)tcp->SetUserTimeout(std::chrono::duration_cast<std::chrono::milliseconds>(kUnackedWait));
}

}  // namespace

std::string ErrRejected::Text() const {
  if (isAuthFailure) return "auth failure: " + err.Text();
  if (isDuplicate) {
    if (!connAddr.empty()) return "duplicate CONN<" + connAddr + ">";
    if (!id.empty()) return "duplicate ID<" + id + ">";
  }
  if (isFiltered) {
    if (!connAddr.empty()) return "filtered CONN<" + connAddr + ">: " + err.Text();
    if (!id.empty()) return "filtered ID<" + id + ">: " + err.Text();
  }
  if (isIncompatible) return "incompatible: " + err.Text();
  if (isNodeInfoInvalid) return "invalid NodeInfo: " + err.Text();
  if (isSelf) return "self ID<" + id + ">";
  return err.Text();
}

Error ErrRejected::Error() const { return platform::Error(kTransportCodespace, kRejected, Text()); }

Error ErrTransportClosed() { return Error(kTransportCodespace, kClosed, "transport has been closed"); }
Error ErrFilterTimeout() { return Error(kTransportCodespace, kFilterTimeout, "filter timed out"); }
bool IsErrTransportClosed(const Error& e) { return e.Codespace() == kTransportCodespace && e.Code() == kClosed; }
bool IsErrFilterTimeout(const Error& e) { return e.Codespace() == kTransportCodespace && e.Code() == kFilterTimeout; }
bool IsErrRejected(const Error& e) { return e.Codespace() == kTransportCodespace && e.Code() == kRejected; }

// ---- ConnSet ----

bool ConnSet::Has(const conn::NetConn& c) const {
  ScopedLock l(mu_);
  return conns_.count(c.RemoteAddr()) != 0;
}

bool ConnSet::HasIP(const IP& ip) const {
  ScopedLock l(mu_);
  for (const auto& [addr, ips] : conns_) {
    for (const auto& i : ips) {
      if (i == ip) return true;
    }
  }
  return false;
}

void ConnSet::Remove(const conn::NetConn& c) {
  ScopedLock l(mu_);
  conns_.erase(c.RemoteAddr());
}

void ConnSet::RemoveAddr(const std::string& addr) {
  ScopedLock l(mu_);
  conns_.erase(addr);
}

void ConnSet::Set(const conn::NetConn& c, std::vector<IP> ips) {
  ScopedLock l(mu_);
  conns_[c.RemoteAddr()] = std::move(ips);
}

ConnFilterFunc ConnDuplicateIPFilter() {
  return [](const ConnSet& cs, const conn::NetConn& c, const std::vector<IP>& ips) -> std::optional<Error> {
    for (const auto& ip : ips) {
      if (cs.HasIP(ip)) {
        ErrRejected r;
        r.connAddr = c.RemoteAddr();
        r.err = Error("ip<" + ip.String() + "> already connected");
        r.isDuplicate = true;
        return r.Error();
      }
    }
    return std::nullopt;
  };
}

// ---- MultiplexTransport ----

MultiplexTransport::MultiplexTransport(DefaultNodeInfo nodeInfo, NodeKey nodeKey, conn::MConnConfig mConfig)
    : nodeInfo_(std::move(nodeInfo)),
      nodeKey_(std::move(nodeKey)),
      mConfig_(mConfig),
      acceptc_(Chan<accept>::Make()),
      closec_(Chan<Empty>::Make()) {}

MultiplexTransport::~MultiplexTransport() { (void)Close(); }

Result<void> MultiplexTransport::Listen(const p2p::NetAddress& addr) {
  auto l = conn::TcpListener::Listen(addr.DialString());
  if (!l) return std::unexpected(l.error());
  return Listen(std::move(*l), addr);
}

Result<void> MultiplexTransport::Listen(std::unique_ptr<conn::TcpListener> listener, const p2p::NetAddress& addr) {
  auto bound = std::make_shared<p2p::NetAddress>(addr.ID, addr.IP, listener->Port());
  {
    ScopedLock lock(mu_);
    netAddr_ = bound;
  }
  listener_ = std::move(listener);
  threads_.Go("p2p-accept", [this] { acceptPeers(); });
  return {};
}

Result<void> MultiplexTransport::Close() {
  if (closed_.exchange(true)) return {};
  closec_.Close();
  if (listener_) listener_->Close();
  threads_.JoinAll();
  return {};
}

NetAddressPtr MultiplexTransport::NetAddress() const {
  ScopedLock lock(mu_);
  return netAddr_;
}

void MultiplexTransport::acceptPeers() {
  for (;;) {
    auto c = listener_->Accept();
    if (!c) {
      if (closed_.load()) return;
      accept a;
      a.err = Plain(c.error());
      Select().Send(acceptc_, std::move(a)).Recv(closec_).Run();
      return;
    }
    // Each connection is upgraded on its own thread: a slow handshake holds up no other.
    threads_.Go("p2p-upgrade", [this, conn = *c] { acceptOne(conn); });
  }
}

void MultiplexTransport::acceptOne(conn::NetConnPtr c) {
  accept a;
  BoundUnacked(c);
  try {
    if (auto f = filterConn(c)) {
      a.err = std::move(*f);
    } else {
      auto up = upgrade(c, nullptr);
      if (!up) {
        a.err = up.error();
      } else {
        auto [sc, ni] = std::move(*up);
        auto ep = ParseEndpoint(c->RemoteAddr());
        auto pk = std::dynamic_pointer_cast<conn::SecretConnection>(sc);
        a.netAddr = std::make_shared<p2p::NetAddress>(PubKeyToID(*pk->RemotePubKey()), ep ? ep->first : IP(),
                                                      ep ? ep->second : 0);
        a.conn = sc;
        a.nodeInfo = std::move(ni);
      }
    }
  } catch (const std::exception& e) {
    ErrRejected r;
    r.connAddr = c->RemoteAddr();
    r.err = Error(std::string("recovered from panic: ") + e.what());
    r.isAuthFailure = true;
    a = accept{};
    a.err = Rejected(std::move(r));
  }
  bool handed = false;
  auto sc = a.conn;
  Select().Send(acceptc_, std::move(a), [&] { handed = true; }).Recv(closec_).Run();
  if (!handed && sc) (void)sc->Close();
}

TransportResult<PeerPtr> MultiplexTransport::Accept(const peerConfig& cfg) {
  std::optional<accept> got;
  Select().Recv(acceptc_, [&](accept a, bool ok) { if (ok) got = std::move(a); }).Recv(closec_).Run();
  if (!got) return std::unexpected(Plain(ErrTransportClosed()));
  if (got->err) return std::unexpected(std::move(*got->err));
  peerConfig c = cfg;
  c.outbound = false;
  return wrapPeer(got->conn, got->nodeInfo, c, got->netAddr);
}

TransportResult<PeerPtr> MultiplexTransport::Dial(const p2p::NetAddress& addr, const peerConfig& cfg) {
  auto c = addr.DialTimeout(timeouts_.dial);
  if (!c) return std::unexpected(Plain(c.error()));
  BoundUnacked(*c);
  if (auto f = filterConn(*c)) return std::unexpected(std::move(*f));
  auto up = upgrade(*c, &addr);
  if (!up) return std::unexpected(up.error());
  peerConfig pc = cfg;
  pc.outbound = true;
  return wrapPeer(up->first, up->second, pc, std::make_shared<p2p::NetAddress>(addr));
}

void MultiplexTransport::Cleanup(const PeerPtr& peer) {
  conns_->RemoveAddr(peer->RemoteAddr());
  (void)peer->CloseConn();
}

void MultiplexTransport::cleanup(const conn::NetConnPtr& c) {
  conns_->Remove(*c);
  (void)c->Close();
}

std::optional<TransportError> MultiplexTransport::filterConn(const conn::NetConnPtr& c) {
  if (conns_->Has(*c)) {
    (void)c->Close();
    ErrRejected r;
    r.connAddr = c->RemoteAddr();
    r.isDuplicate = true;
    return Rejected(std::move(r));
  }
  auto hp = SplitHostPort(c->RemoteAddr());
  if (!hp) {
    (void)c->Close();
    return Plain(hp.error());
  }
  auto ips = LookupIP(hp->first);
  if (!ips) {
    (void)c->Close();
    return Plain(ips.error());
  }
  if (!connFilters_.empty()) {
    // Each filter answers on a queue with a place for it, so a late filter blocks nobody.
    auto answers = Chan<std::optional<Error>>::Make(connFilters_.size());
    for (const auto& f : connFilters_) {
      threads_.Go("p2p-connfilter", [f, answers, conns = conns_, c, ips = *ips] { answers.Send(f(*conns, *c, ips)); });
    }
    for (size_t i = 0; i < connFilters_.size(); ++i) {
      bool timedOut = false;
      std::optional<Error> answer;
      Select()
          .Recv(answers, [&](std::optional<Error> e) { answer = std::move(e); })
          .Timeout(timeouts_.filter, [&] { timedOut = true; })
          .Run();
      if (timedOut) {
        (void)c->Close();
        return Plain(ErrFilterTimeout());
      }
      if (answer) {
        (void)c->Close();
        ErrRejected r;
        r.connAddr = c->RemoteAddr();
        r.err = *answer;
        r.isFiltered = true;
        return Rejected(std::move(r));
      }
    }
  }
  conns_->Set(*c, std::move(*ips));
  return std::nullopt;
}

TransportResult<std::pair<conn::NetConnPtr, DefaultNodeInfo>> MultiplexTransport::upgrade(
    const conn::NetConnPtr& c, const p2p::NetAddress* dialed) {
  auto fail = [&](ErrRejected r) {
    cleanup(c);
    return std::unexpected(Rejected(std::move(r)));
  };
  auto authFailure = [&](Error cause, ID id = {}) {
    ErrRejected r;
    r.connAddr = c->RemoteAddr();
    r.err = std::move(cause);
    r.id = std::move(id);
    r.isAuthFailure = true;
    return r;
  };

  // Secret connection, under the handshake time-out.
  (void)c->SetDeadline(conn::Clock::now() + timeouts_.handshake);
  auto sc = conn::SecretConnection::Make(c, *nodeKey_.PrivKey);
  if (!sc) return fail(authFailure(Error("secret conn failed: " + sc.error().Text())));
  (void)c->SetDeadline(conn::kNoDeadline);

  ID connID = PubKeyToID(*(*sc)->RemotePubKey());
  if (dialed && connID != dialed->ID) {
    return fail(authFailure(Error("conn.ID (" + connID + ") dialed ID (" + dialed->ID + ") mismatch"), connID));
  }

  // Handshake records, both written first.
  DefaultNodeInfo peerInfo;
  {
    (void)(*sc)->SetDeadline(conn::Clock::now() + timeouts_.handshake);
    auto ours = Cdc().MarshalBinaryLengthPrefixed(nodeInfo_);
    if (!ours) return fail(authFailure(Error("handshake failed: " + ours.error().Text())));
    auto ex = conn::ExchangeRecords(**sc, *ours, [&]() -> Result<void> {
      conn::StreamRecordReader r{**sc};
      auto body = conn::ReadLengthPrefixed(r, maxNodeInfoSize);
      if (!body) return std::unexpected(body.error());
      return peerInfo.Unmarshal(*body);
    });
    if (!ex) return fail(authFailure(Error("handshake failed: " + ex.error().Text())));
    (void)(*sc)->SetDeadline(conn::kNoDeadline);
  }

  if (auto e = peerInfo.Validate()) {
    ErrRejected r;
    r.connAddr = c->RemoteAddr();
    r.err = *e;
    r.isNodeInfoInvalid = true;
    return fail(std::move(r));
  }
  if (peerInfo.ID() != connID) {
    return fail(authFailure(Error("conn.ID (" + connID + ") NodeInfo.ID (" + peerInfo.ID() + ") mismatch"), connID));
  }
  if (peerInfo.ID() == nodeInfo_.ID()) {
    ErrRejected r;
    auto ep = ParseEndpoint(c->RemoteAddr());
    r.addr = std::make_shared<p2p::NetAddress>(peerInfo.ID(), ep ? ep->first : IP(), ep ? ep->second : 0);
    r.id = peerInfo.ID();
    r.isSelf = true;
    return fail(std::move(r));
  }
  if (auto e = nodeInfo_.CompatibleWith(peerInfo)) {
    ErrRejected r;
    r.err = *e;
    r.id = peerInfo.ID();
    r.isIncompatible = true;
    return fail(std::move(r));
  }
  return std::pair<conn::NetConnPtr, DefaultNodeInfo>{*sc, std::move(peerInfo)};
}

PeerPtr MultiplexTransport::wrapPeer(conn::NetConnPtr c, const DefaultNodeInfo& ni, const peerConfig& cfg,
                                     NetAddressPtr socketAddr) {
  bool persistent = false;
  if (cfg.isPersistent) {
    if (cfg.outbound) {
      persistent = cfg.isPersistent(*socketAddr);
    } else if (auto self = ni.NetAddress()) {
      persistent = cfg.isPersistent(**self);
    }
  }
  peerConn pc{cfg.outbound, persistent, std::move(c), std::move(socketAddr), IP()};
  return newPeer(std::move(pc), mConfig_, ni, cfg.reactorsByCh, cfg.chDescs, cfg.onPeerError, cfg.metrics);
}

}  // namespace engine::p2p
