#include "ipfs/p2pfwd/p2pfwd.h"

#include <algorithm>

#include <boost/asio/ip/address.hpp>

#include "ipfs/log/eventlog.h"
#include "multiaddr/net/convert.h"
#include "multiaddr/protocol.h"
#include "p2p/core/connmgr/connmgr.h"
#include "p2p/core/host/host.h"
#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/executor.h"
#include "platform/net/errors.h"
#include "platform/net/tcp.h"

namespace ipfs::p2pfwd {

namespace cc = platform::concurrency;
namespace pnet = platform::net;
namespace network = ::p2p::core::network;

namespace {

const ipfs::log::EventLogger& Log() {
  static const auto* log = new auto(ipfs::log::Logger("p2p-mount"));
  return **log;
}

constexpr const char* kTag = "stream-fwd";
constexpr int kTagWeight = 20;
constexpr auto kDialTimeout = std::chrono::seconds(30);
constexpr size_t kCopyBuffer = 32 * 1024;
// A forwarded connection may sit idle for long (an interactive session); its reads still end.
const pnet::ConnOptions kConnOptions{std::chrono::hours(24), std::chrono::minutes(10)};
// After one direction ended, how long the other may still take to finish.
constexpr auto kLinger = std::chrono::seconds(30);

Result<pnet::TcpEndpoint> tcpEndpoint(const Multiaddr& m) {
  auto na = multiaddr::net::ToNetAddr(m);
  if (!na) return std::unexpected(na.error());
  if (na->Network != "tcp4" && na->Network != "tcp6") {
    return platform::Err("only tcp addresses can be forwarded: " + m.String());
  }
  boost::asio::ip::address ip;
  if (na->IP.size() == 4) {
    boost::asio::ip::address_v4::bytes_type b;
    std::copy(na->IP.begin(), na->IP.end(), b.begin());
    ip = boost::asio::ip::address_v4(b);
  } else {
    boost::asio::ip::address_v6::bytes_type b;
    std::copy(na->IP.begin(), na->IP.end(), b.begin());
    ip = boost::asio::ip::address_v6(b);
  }
  return pnet::TcpEndpoint(ip, na->Port);
}

Result<Multiaddr> fromEndpoint(const pnet::TcpEndpoint& ep) {
  multiaddr::net::NetAddr na;
  const auto addr = ep.address();
  if (addr.is_v4()) {
    na.Network = "tcp4";
    auto b = addr.to_v4().to_bytes();
    na.IP.assign(b.begin(), b.end());
  } else {
    na.Network = "tcp6";
    auto b = addr.to_v6().to_bytes();
    na.IP.assign(b.begin(), b.end());
  }
  na.Port = ep.port();
  return multiaddr::net::FromNetAddr(na);
}

}  // namespace

const Error& ErrListenerRegistered() {
  static const auto* e = new Error("listener already registered");
  return *e;
}

Multiaddr PeerAddr(const PeerID& p) {
  return multiaddr::StringCast("/" + multiaddr::ProtocolWithCode(multiaddr::P_P2P).Name + "/" + p.String());
}

// ---- listener registries ----

Result<void> Listeners::Register(ListenerPtr l) {
  std::unique_lock lock(mu_);
  const std::string k = l->key();
  if (listeners_.count(k)) return platform::Err(ErrListenerRegistered());
  listeners_[k] = std::move(l);
  return {};
}

int Listeners::Close(const std::function<bool(const Listener&)>& match) {
  std::vector<ListenerPtr> todo;
  {
    std::unique_lock lock(mu_);
    for (auto it = listeners_.begin(); it != listeners_.end();) {
      if (match(*it->second)) {
        todo.push_back(it->second);
        it = listeners_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& l : todo) l->close();
  return int(todo.size());
}

std::vector<ListenerPtr> Listeners::List() const {
  std::shared_lock lock(mu_);
  std::vector<ListenerPtr> out;
  for (const auto& [_, l] : listeners_) out.push_back(l);
  return out;
}

ListenerPtr Listeners::Find(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = listeners_.find(key);
  return it == listeners_.end() ? nullptr : it->second;
}

// ---- the two kinds of listener ----

class localListener final : public Listener, public std::enable_shared_from_this<localListener> {
 public:
  localListener(P2P& owner, std::string proto, PeerID peer)
      : owner_(owner), proto_(std::move(proto)), peer_(std::move(peer)) {}
  const std::string& Protocol() const override { return proto_; }
  Multiaddr ListenAddress() const override { return laddr_; }
  Multiaddr TargetAddress() const override { return PeerAddr(peer_); }
  void close() override {
    if (listener_) listener_->Close();
  }

  Result<void> listen(const Multiaddr& bind) {
    auto ep = tcpEndpoint(bind);
    if (!ep) return std::unexpected(ep.error());
    auto l = pnet::TcpListener::Listen(*ep);
    if (!l) return std::unexpected(l.error());
    listener_ = *l;
    auto bound = fromEndpoint(listener_->LocalEndpoint());
    if (!bound) {
      listener_->Close();
      return std::unexpected(bound.error());
    }
    laddr_ = *bound;
    return {};
  }

  // The coroutines take their listener as a parameter, so it lives in their frame from the
  // moment they are made, whatever happens to the registry before they first run.
  static cc::Task<void> acceptConns(std::shared_ptr<localListener> self) {
    while (true) {
      auto accept = self->listener_->Accept(self->owner_.ctx_, kConnOptions);
      auto c = co_await std::move(accept);
      // Closing the socket (or the owner) ends the loop; the listener has no other errors
      // that a retry would get past.
      if (!c) co_return;
      self->owner_.spawn(setupStream(self, *c));
    }
  }

 protected:
  std::string key() const override { return laddr_.String(); }

 private:
  static cc::Task<void> setupStream(std::shared_ptr<localListener> self, std::shared_ptr<pnet::TcpConn> conn) {
    co_await self->dial(std::move(conn));
  }
  cc::Task<void> dial(std::shared_ptr<pnet::TcpConn> conn) {
    auto [dctx, cancel] = cc::WithTimeout(owner_.ctx_, kDialTimeout);
    auto op = owner_.host_->NewStream(dctx, peer_, {proto_});
    auto s = co_await std::move(op);
    cancel();
    if (!s) {
      conn->Close();
      Log().Warnf("failed to dial to remote {}/{}", peer_.String(), proto_);
      co_return;
    }
    if (owner_.opts_.AfterDial) co_await owner_.opts_.AfterDial();
    auto origin = fromEndpoint(conn->RemoteEndpoint());
    auto st = std::make_shared<Stream>();
    st->Protocol = proto_;
    st->OriginAddr = origin ? *origin : Multiaddr();
    st->TargetAddr = PeerAddr(peer_);
    st->peer = peer_;
    st->Local = std::move(conn);
    st->Remote = std::move(*s);
    owner_.Streams.Register(st);
  }

  P2P& owner_;
  std::string proto_;
  PeerID peer_;
  Multiaddr laddr_;
  std::shared_ptr<pnet::TcpListener> listener_;
};

class remoteListener final : public Listener, public std::enable_shared_from_this<remoteListener> {
 public:
  remoteListener(P2P& owner, std::string proto, Multiaddr addr, bool reportRemote)
      : owner_(owner), proto_(std::move(proto)), addr_(std::move(addr)), reportRemote_(reportRemote) {}
  const std::string& Protocol() const override { return proto_; }
  Multiaddr ListenAddress() const override { return PeerAddr(owner_.identity_); }
  Multiaddr TargetAddress() const override { return addr_; }

  static cc::Task<void> handleStream(std::shared_ptr<remoteListener> self, network::StreamPtr remote) {
    co_await self->connect(std::move(remote));
  }
  cc::Task<void> connect(network::StreamPtr remote) {
    auto ep = tcpEndpoint(addr_);
    if (!ep) {
      (void)remote->Reset();
      co_return;
    }
    auto op = pnet::TcpConn::Connect(owner_.ctx_, *ep, kConnOptions);
    auto local = co_await std::move(op);
    if (!local) {
      (void)remote->Reset();
      co_return;
    }
    const PeerID peer = remote->Conn().RemotePeer();
    if (reportRemote_) {
      const std::string line = peer.String() + "\n";
      auto w = co_await (*local)->Write(platform::AsBytes(line));
      if (!w) {
        (*local)->Close();
        (void)remote->Reset();
        co_return;
      }
    }
    auto st = std::make_shared<Stream>();
    st->Protocol = proto_;
    st->OriginAddr = PeerAddr(peer);
    st->TargetAddr = addr_;
    st->peer = peer;
    st->Local = std::move(*local);
    st->Remote = std::move(remote);
    owner_.Streams.Register(st);
  }

 protected:
  void close() override {}
  std::string key() const override { return proto_; }

 private:
  P2P& owner_;
  std::string proto_;
  Multiaddr addr_;
  bool reportRemote_;
};

// ---- streams ----

void Stream::Close() {
  Local->Close();
  (void)Remote->Close();
  // The peer reads the end; whatever it still sends must come soon.
  (void)Remote->SetReadDeadline(std::chrono::system_clock::now() + kLinger);
  registry_->Deregister(id);
}

void Stream::Reset() {
  Local->Close();
  (void)Remote->Reset();
  registry_->Deregister(id);
}

// Remote to local; at its input's end the pair is closed, on a failure reset.
cc::Task<void> StreamRegistry::copyToLocal(StreamPtr s) {
  struct Ended {
    const StreamPtr& s;
    ~Ended() { s->registry_->copyEnded(s); }
  } ended{s};
  std::vector<uint8_t> buf(kCopyBuffer);
  while (true) {
    auto n = co_await s->Remote->AsyncRead(buf);
    if (!n) {
      if (n.error().Is(network::ErrEOF())) {
        s->Close();
      } else {
        s->Reset();
      }
      co_return;
    }
    auto w = co_await s->Local->Write(platform::ByteView(buf.data(), *n));
    if (!w) {
      s->Reset();
      co_return;
    }
  }
}

// Local to remote.
cc::Task<void> StreamRegistry::copyToRemote(StreamPtr s) {
  struct Ended {
    const StreamPtr& s;
    ~Ended() { s->registry_->copyEnded(s); }
  } ended{s};
  std::vector<uint8_t> buf(kCopyBuffer);
  while (true) {
    auto n = co_await s->Local->Read(buf);
    if (!n) {
      if (n.error().Is(pnet::ErrEOF())) {
        s->Close();
      } else {
        s->Reset();
      }
      co_return;
    }
    platform::ByteView data(buf.data(), *n);
    while (!data.empty()) {
      auto w = co_await s->Remote->AsyncWrite(data);
      if (!w) {
        s->Reset();
        co_return;
      }
      data = data.subspan(*w);
    }
  }
}

void StreamRegistry::Register(const StreamPtr& s) {
  std::lock_guard lock(mu_);
  if (connMgr_) connMgr_->TagPeer(s->peer, kTag, kTagWeight);
  conns_[s->peer]++;
  s->id = nextID_++;
  s->registry_ = this;
  streams_[s->id] = s;
  live_[s->id] = s;
  const bool a = owner_.spawn(copyToLocal(s));
  const bool b = owner_.spawn(copyToRemote(s));
  // A pair whose dial finished while Close was under way came after Close's reset of the live
  // pairs (which takes this lock after marking the service closed): it is ended here. Its TCP
  // side also ends with the service's context, which Close cancels first; this does not rest
  // on that, or a TCP side made under another context would keep Close waiting until both far
  // ends hung up.
  if (!a || !b || owner_.closed_.load()) {
    // The service has closed: the pair is ended at once (both copies see their sides closed).
    s->Local->Close();
    (void)s->Remote->Reset();
  }
}

void StreamRegistry::Deregister(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  const PeerID p = it->second->peer;
  if (--conns_[p] < 1) {
    conns_.erase(p);
    if (connMgr_) connMgr_->UntagPeer(p, kTag);
  }
  streams_.erase(it);
}

void StreamRegistry::copyEnded(const StreamPtr& s) {
  std::lock_guard lock(mu_);
  if (--s->copies_ <= 0) live_.erase(s->id);
}

std::vector<StreamPtr> StreamRegistry::live() const {
  std::lock_guard lock(mu_);
  std::vector<StreamPtr> out;
  for (const auto& [_, s] : live_) out.push_back(s);
  return out;
}

std::vector<StreamPtr> StreamRegistry::List() const {
  std::lock_guard lock(mu_);
  std::vector<StreamPtr> out;
  for (const auto& [_, s] : streams_) out.push_back(s);
  return out;
}

StreamPtr StreamRegistry::Find(uint64_t id) const {
  std::lock_guard lock(mu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

// ---- the service ----

P2P::P2P(PeerID identity, std::shared_ptr<::p2p::core::host::Host> host,
         std::shared_ptr<::p2p::core::connmgr::ConnManager> cm, Options opts)
    : Streams(*this, std::move(cm)),
      identity_(std::move(identity)),
      host_(std::move(host)),
      opts_(std::move(opts)) {
  auto [c, cancel] = cc::WithCancel(cc::Background());
  ctx_ = c;
  cancel_ = cancel;
  // Every protocol some service is registered under is served, "/x/" or not.
  host_->SetStreamHandlerMatch(
      "/x/", [this](const std::string& proto) { return ListenersP2P.Find(proto) != nullptr; },
      [this](network::StreamPtr s) -> cc::Task<void> { return incoming(this, std::move(s)); });
}

P2P::~P2P() { Close(); }

// A plain function, not a capturing lambda: the task it makes holds its arguments itself.
cc::Task<void> P2P::incoming(P2P* self, network::StreamPtr s) {
  auto l = std::dynamic_pointer_cast<remoteListener>(self->ListenersP2P.Find(s->Protocol()));
  if (!l || self->closed_.load()) co_return;
  self->spawn(remoteListener::handleStream(l, std::move(s)));
}

cc::Task<void> P2P::counted(cc::Task<void> task) {
  struct Done {
    P2P* p;
    ~Done() {
      std::lock_guard l(p->tasksMu_);
      if (--p->tasks_ == 0) p->tasksDone_.notify_all();
    }
  } done{this};
  co_await std::move(task);
}

bool P2P::spawn(cc::Task<void> task) {
  {
    std::lock_guard l(tasksMu_);
    // Once Close has seen the last task end, nothing new may start: the task is dropped unrun.
    if (drained_) return false;
    ++tasks_;
  }
  cc::Spawn(cc::ExecutorPool::Network().Executor(), counted(std::move(task)));
  return true;
}

Result<ListenerPtr> P2P::ForwardLocal(const PeerID& peer, const std::string& proto, const Multiaddr& bind) {
  if (closed_.load()) return platform::Err("stream forwarding is closed");
  auto l = std::make_shared<localListener>(*this, proto, peer);
  if (auto r = l->listen(bind); !r) return std::unexpected(r.error());
  if (auto r = ListenersLocal.Register(l); !r) {
    l->close();
    return std::unexpected(r.error());
  }
  spawn(localListener::acceptConns(l));
  return l;
}

Result<ListenerPtr> P2P::ForwardRemote(const std::string& proto, const Multiaddr& target, bool reportRemote) {
  if (closed_.load()) return platform::Err("stream forwarding is closed");
  auto l = std::make_shared<remoteListener>(*this, proto, target, reportRemote);
  if (auto r = ListenersP2P.Register(l); !r) return std::unexpected(r.error());
  return l;
}

bool P2P::CheckProtoExists(const std::string& proto) const {
  const auto protos = host_->Mux().Protocols();
  return std::find(protos.begin(), protos.end(), proto) != protos.end();
}

void P2P::Close() {
  if (closed_.exchange(true)) return;
  host_->RemoveStreamHandler("/x/");
  cancel_();
  ListenersLocal.Close([](const Listener&) { return true; });
  ListenersP2P.Close([](const Listener&) { return true; });
  // Registered pairs and closed ones still draining alike: a reset ends both copies at once.
  for (auto& s : Streams.live()) s->Reset();
  std::unique_lock l(tasksMu_);
  tasksDone_.wait(l, [&] { return tasks_ == 0; });
  drained_ = true;
}

}  // namespace ipfs::p2pfwd
