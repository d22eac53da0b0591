#include "p2p/swarm/swarm.h"

#include <algorithm>
#include <atomic>


#include "multiaddr/net/classes.h"
#include "p2p/core/peer/peer.h"
#include "platform/concurrency/executor.h"

namespace p2p::swarm {

// The swarm's errors carry a code of their own, so they are recognised through any error that
// wraps them, dial errors included (whose text is their own, see DialError::AsError).
static constexpr const char* kCodespace = "swarm";

const Error& ErrDialBackoff() {
  static const auto* e = new Error(kCodespace, 1, "dial backoff");
  return *e;
}
const Error& ErrDialToSelf() {
  static const auto* e = new Error(kCodespace, 2, "dial to self attempted");
  return *e;
}
const Error& ErrNoTransport() {
  static const auto* e = new Error(kCodespace, 3, "no transport for protocol");
  return *e;
}
const Error& ErrAllDialsFailed() {
  static const auto* e = new Error(kCodespace, 4, "all dials failed");
  return *e;
}
const Error& ErrNoAddresses() {
  static const auto* e = new Error(kCodespace, 5, "no addresses");
  return *e;
}
const Error& ErrNoGoodAddresses() {
  static const auto* e = new Error(kCodespace, 6, "no good addresses");
  return *e;
}
const Error& ErrSwarmClosed() {
  static const auto* e = new Error(kCodespace, 7, "swarm closed");
  return *e;
}
const Error& ErrAddrFiltered() {
  static const auto* e = new Error(kCodespace, 8, "address filtered");
  return *e;
}
const Error& ErrConnClosed() {
  static const auto* e = new Error(kCodespace, 9, "connection closed");
  return *e;
}
const Error& ErrTooManyFromAddr() {
  static const auto* e = new Error(kCodespace, 10, "too many connections from this address");
  return *e;
}

// A registered notifiee, whether it has been removed, and the number of its events being
// delivered right now. An event waiting in a loop's queue is not counted: when it runs after
// StopNotify it finds the entry stopped and skips the notifiee. StopNotify thus waits only for
// callbacks already running, never for a queued one (which may sit on the loop of the very
// thread that is waiting).
struct Swarm::NotifEntry {
  network::Notifiee* n;
  cc::Mutex mu;
  cc::CondVar cv;
  bool stopped GUARDED_BY(mu) = false;
  int running GUARDED_BY(mu) = 0;

  explicit NotifEntry(network::Notifiee* n) : n(n) {}
  bool begin() {
    cc::ScopedLock l(mu);
    if (stopped) return false;
    ++running;
    return true;
  }
  void end() {
    cc::ScopedLock l(mu);
    if (--running == 0) cv.NotifyAll();
  }
};

namespace {
// The entries whose callbacks run on this thread (innermost last): a notifiee whose callback
// ends its own registration does not wait for itself.
thread_local std::vector<const void*> deliveringHere;
}  // namespace

Swarm::Swarm(core::peer::ID local, std::shared_ptr<core::peerstore::Peerstore> peers,
             std::shared_ptr<core::metrics::Reporter> bwc)
    : local_(std::move(local)),
      peers_(std::move(peers)),
      bwc_(std::move(bwc)),
      limiter_([this](cc::Context ctx, core::peer::ID p, multiaddr::Multiaddr a) {
        return dialAddr(std::move(ctx), std::move(p), std::move(a));
      }),
      dsync_([this](cc::Context ctx, core::peer::ID p) { return doDial(std::move(ctx), std::move(p)); }) {
  cc::ScopedLock cl(connsMu_);
  conns_.emplace();
  cc::ScopedLock ll(listenersMu_);
  listeners_.emplace();
}

std::shared_ptr<Swarm> Swarm::NewSwarm(const cc::Context& ctx, core::peer::ID local,
                                       std::shared_ptr<core::peerstore::Peerstore> peers,
                                       std::shared_ptr<core::metrics::Reporter> bwc) {
  std::shared_ptr<Swarm> s(new Swarm(std::move(local), std::move(peers), std::move(bwc)));
  Swarm* raw = s.get();
  s->proc_ = cc::Process::New([raw] { return raw->teardown(); }, ctx);
  s->proc_->CloseAfter(ctx);
  return s;
}

Swarm::~Swarm() {
  (void)Close();
  // A dial still running fails at addConn; end them before the members they use go away.
  dsync_.CancelAll();
}

Result<void> Swarm::Close() {
  (void)proc_->Close();
  return {};
}

void Swarm::SetLogger(platform::log::Logger log) { log_ = std::move(log); }

namespace {
Task<void> runCounted(Task<void> t, cc::WaitGroup* wg) {
  co_await std::move(t);
  wg->Done();
}
}  // namespace

void Swarm::spawn(Task<void> task) {
  tasks_.Add(1);
  cc::Spawn(cc::ExecutorPool::Network().Executor(), runCounted(std::move(task), &tasks_));
}

Result<void> Swarm::teardown() {
  // Closing has begun, so Context() has ended: accept loops that fail from here on stay quiet.
  std::vector<std::shared_ptr<core::transport::Listener>> ls;
  {
    cc::ScopedLock l(listenersMu_);
    if (listeners_) ls = std::move(*listeners_);
    listeners_.reset();
  }
  std::vector<std::shared_ptr<Conn>> cs;
  {
    cc::ScopedLock l(connsMu_);
    if (conns_) {
      for (auto& [p, list] : *conns_) cs.insert(cs.end(), list.begin(), list.end());
    }
    conns_.reset();
  }
  // Dials in flight can only fail now (addConn refuses); do not make their callers wait.
  dsync_.CancelAll();
  for (auto& l : ls) {
    if (auto r = l->Close(); !r) log_.Error("error when shutting down listener: " + r.error().Text());
  }
  for (auto& c : cs) {
    if (auto r = c->Close(); !r) log_.Error("error when shutting down connection: " + r.error().Text());
  }
  refs_.Wait();
  tasks_.Wait();
  // The transports stay registered (a late dial fails in them); those holding resources of
  // their own close them now. One transport may serve several protocols: closed once.
  std::vector<std::shared_ptr<core::transport::Transport>> ts;
  {
    cc::ScopedLock l(transportsMu_);
    for (auto& [code, t] : transports_) {
      if (std::find(ts.begin(), ts.end(), t) == ts.end()) ts.push_back(t);
    }
  }
  for (auto& t : ts) {
    if (auto* c = dynamic_cast<core::transport::Closer*>(t.get())) {
      if (auto r = c->Close(); !r) log_.Error("error when shutting down transport: " + r.error().Text());
    }
  }
  return {};
}

// --- Handlers and notifiees.

void Swarm::SetConnHandler(network::ConnHandler h) {
  cc::ScopedLock l(handlersMu_);
  connh_ = std::move(h);
}

network::ConnHandler Swarm::ConnHandler() const {
  cc::ScopedLock l(handlersMu_);
  return connh_;
}

void Swarm::SetStreamHandler(network::StreamHandler h) {
  cc::ScopedLock l(handlersMu_);
  streamh_ = std::move(h);
}

network::StreamHandler Swarm::StreamHandler() const {
  cc::ScopedLock l(handlersMu_);
  return streamh_;
}

void Swarm::Notify(network::Notifiee* n) {
  cc::ScopedLock l(notifsMu_);
  for (const auto& e : notifs_) {
    if (e->n == n) return;
  }
  notifs_.push_back(std::make_shared<NotifEntry>(n));
}

void Swarm::StopNotify(network::Notifiee* n) {
  std::shared_ptr<NotifEntry> gone;
  {
    cc::ScopedLock l(notifsMu_);
    for (auto it = notifs_.begin(); it != notifs_.end(); ++it) {
      if ((*it)->n == n) {
        gone = *it;
        notifs_.erase(it);
        break;
      }
    }
  }
  if (!gone) return;
  const int own = static_cast<int>(std::count(deliveringHere.begin(), deliveringHere.end(), gone.get()));
  cc::ScopedLock l(gone->mu);
  gone->stopped = true;
  gone->cv.Wait(gone->mu, [&] { return gone->running <= own; });
}

namespace {
// The completion count of one event: the last notifiee to return wakes the raiser.
struct Completion {
  std::atomic<size_t> left;
  cc::Chan<cc::Empty> done = cc::Chan<cc::Empty>::Make(0);
  explicit Completion(size_t n) : left(n) {}
};
}  // namespace

Task<void> Swarm::notifyAll(std::function<void(network::Notifiee&)> f) {
  std::vector<std::shared_ptr<NotifEntry>> entries;
  {
    cc::ScopedLock l(notifsMu_);
    entries = notifs_;
  }
  if (entries.empty()) co_return;
  auto count = std::make_shared<Completion>(entries.size());
  auto fn = std::make_shared<std::function<void(network::Notifiee&)>>(std::move(f));
  struct Deliver {
    static Task<void> run(std::shared_ptr<NotifEntry> e,
                          std::shared_ptr<std::function<void(network::Notifiee&)>> fn,
                          std::shared_ptr<Completion> count) {
      if (e->begin()) {
        deliveringHere.push_back(e.get());
        (*fn)(*e->n);
        deliveringHere.pop_back();
        e->end();
      }
      if (count->left.fetch_sub(1) == 1) count->done.Close();
      co_return;
    }
  };
  for (auto& e : entries) spawn(Deliver::run(e, fn, count));
  auto wait = cc::AsyncRecv(count->done);
  co_await std::move(wait);
}

// --- Connections.

Task<Result<std::shared_ptr<Conn>>> Swarm::addConn(std::shared_ptr<core::transport::CapableConn> tc,
                                                   network::Direction dir) {
  if (Filters.AddrBlocked(tc->RemoteMultiaddr())) {
    (void)tc->Close();
    co_return std::unexpected(ErrAddrFiltered());
  }
  core::peer::ID p = tc->RemotePeer();
  if (auto pk = tc->RemotePublicKey()) (void)peers_->AddPubKey(p, pk);
  backf_.Clear(p);

  // The remote host of an inbound connection that counts against MaxInboundPerAddr.
  std::string limitedIP;
  if (dir == network::DirInbound) limitedIP = multiaddr::net::HostGroup(tc->RemoteMultiaddr(), LimitLoopback);
  std::shared_ptr<Conn> c;
  bool tooMany = false;
  {
    cc::ScopedLock l(connsMu_);
    if (conns_ && !limitedIP.empty()) {
      size_t same = 0;
      for (const auto& [peer, cs] : *conns_) {
        for (const auto& x : cs) {
          if (x->Stat().Direction != network::DirInbound) continue;
          same += multiaddr::net::HostGroup(x->RemoteMultiaddr(), true) == limitedIP;
        }
      }
      tooMany = same >= MaxInboundPerAddr;
    }
    if (conns_ && !tooMany) {
      c.reset(new Conn(tc, this, dir));
      (*conns_)[p].push_back(c);
      // One is released after the disconnection is announced, one when the inbound stream
      // loop ends, and one when this call has handed the connection to its handler: a close
      // racing with this call must not stop waiting before the handler's task is counted.
      refs_.Add(3);
    }
  }
  if (!c) {
    (void)tc->Close();
    co_return std::unexpected(tooMany ? ErrTooManyFromAddr() : ErrSwarmClosed());
  }
  // A dial still running for this peer is no longer needed.
  dsync_.CancelDial(p);
  {
    auto op = notifyAll([this, c](network::Notifiee& n) { n.Connected(*this, *c); });
    co_await std::move(op);
  }
  c->connected_.Close();
  c->start();
  if (auto h = ConnHandler()) spawn(h(c));
  refs_.Done();
  co_return c;
}

std::shared_ptr<Conn> Swarm::bestConnToPeer(const core::peer::ID& p) {
  cc::ScopedLock l(connsMu_);
  if (!conns_) return nullptr;
  auto it = conns_->find(p);
  if (it == conns_->end()) return nullptr;
  std::shared_ptr<Conn> best;
  size_t bestLen = 0;
  for (const auto& c : it->second) {
    if (c->IsClosed()) continue;
    size_t n = c->streamCount();
    // Equal or more streams replace the best so far: the newest wins a tie.
    if (!best || n >= bestLen) {
      best = c;
      bestLen = n;
    }
  }
  return best;
}

void Swarm::removeConn(const Conn* c) {
  cc::ScopedLock l(connsMu_);
  if (!conns_) return;
  auto it = conns_->find(c->RemotePeer());
  if (it == conns_->end()) return;
  auto& list = it->second;
  for (auto li = list.begin(); li != list.end(); ++li) {
    if (li->get() == c) {
      list.erase(li);
      break;
    }
  }
  if (list.empty()) conns_->erase(it);
}

core::peer::IDSlice Swarm::Peers() {
  cc::ScopedLock l(connsMu_);
  core::peer::IDSlice out;
  if (!conns_) return out;
  out.reserve(conns_->size());
  for (const auto& [p, list] : *conns_) out.push_back(p);
  return out;
}

std::vector<network::ConnPtr> Swarm::Conns() {
  cc::ScopedLock l(connsMu_);
  std::vector<network::ConnPtr> out;
  if (!conns_) return out;
  for (const auto& [p, list] : *conns_) out.insert(out.end(), list.begin(), list.end());
  return out;
}

std::vector<network::ConnPtr> Swarm::ConnsToPeer(const core::peer::ID& p) {
  cc::ScopedLock l(connsMu_);
  if (!conns_) return {};
  auto it = conns_->find(p);
  if (it == conns_->end()) return {};
  return {it->second.begin(), it->second.end()};
}

network::Connectedness Swarm::Connectedness(const core::peer::ID& p) {
  return bestConnToPeer(p) ? network::Connected : network::NotConnected;
}

Result<void> Swarm::ClosePeer(const core::peer::ID& p) {
  auto conns = ConnsToPeer(p);
  if (conns.empty()) return {};
  if (conns.size() == 1) return conns[0]->Close();
  std::vector<std::string> errs;
  for (auto& c : conns) {
    if (auto r = c->Close(); !r) errs.push_back(r.error().Text());
  }
  if (errs.empty()) return {};
  std::string joined;
  for (size_t i = 0; i < errs.size(); ++i) joined += (i ? ", " : "") + errs[i];
  return platform::Err("when disconnecting from peer " + p.String() + ": " + joined);
}

Task<Result<network::StreamPtr>> Swarm::NewStream(cc::Context ctx, core::peer::ID p) {
  if (log_.Enabled(platform::log::Level::kDebug)) {
    log_.Debug("[" + local_.String() + "] opening stream to peer [" + p.String() + "]");
  }
  int dials = 0;
  for (;;) {
    std::shared_ptr<Conn> c = bestConnToPeer(p);
    if (!c) {
      if (network::GetNoDial(ctx)) co_return std::unexpected(network::ErrNoConn());
      if (dials >= 1) co_return platform::Err("max dial attempts exceeded");
      ++dials;
      auto op = dialPeer(ctx, p);
      Result<network::ConnPtr> r = co_await std::move(op);
      if (!r) co_return std::unexpected(r.error());
      c = std::dynamic_pointer_cast<Conn>(*r);
      if (!c) co_return platform::Err("max dial attempts exceeded");
    }
    auto op = c->AsyncNewStream();
    Result<network::StreamPtr> s = co_await std::move(op);
    if (s) co_return s;
    if (c->IsClosed()) continue;
    co_return std::unexpected(s.error());
  }
}

Result<void> Swarm::AddAddrFilter(const std::string& f) {
  auto n = multiaddr::net::NewMask(f);
  if (!n) return std::unexpected(n.error());
  Filters.AddFilter(*n, multiaddr::net::Action::Deny);
  return {};
}

std::string Swarm::String() const { return "<Swarm " + local_.String() + ">"; }

}  // namespace p2p::swarm
