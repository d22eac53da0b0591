#include "ipfs/core/corehttp/corehttp.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "ipfs/core/corehttp/logger.h"
#include "ipfs/repo/fsrepo/fsrepo.h"
#include "multiaddr/net/convert.h"
#include "p2p/core/host/host.h"
#include "platform/concurrency/select.h"
#include "platform/http/server.h"

namespace ipfs::core::corehttp {

namespace phttp = platform::http;
namespace cc = platform::concurrency;
using platform::Err;

std::string ApiVersion() {
  return std::string("/") + repo::fsrepo::kAgentName + "/" + kCurrentVersionNumber + "/";
}

std::string ServerHeaderValue() {
  return std::string(repo::fsrepo::kAgentName) + "/" + kCurrentVersionNumber;
}

const platform::Error& ErrProcessClosing() {
  static const auto* e = new platform::Error("failed to start server, process closing");
  return *e;
}

std::shared_ptr<p2p::core::host::Host> LibP2PHostOf(const core::node::IpfsNode& node) {
  return node.PeerHostP2P;
}

struct Listener::State {
  std::mutex mu;
  std::condition_variable cv;
  phttp::Handler handler;      // guarded by mu: set by Serve
  bool closed = false;         // guarded by mu
  bool closeRequested = false;  // guarded by mu: the node's process is closing
  // Set when a graceful shutdown begins: the end of its grace period, and whether a request
  // was still running then (it returned after that time).
  std::optional<std::chrono::steady_clock::time_point> graceEnd;  // guarded by mu
  bool leftLate = false;                                           // guarded by mu
  // What a request reads without taking `mu`: every request would otherwise queue on it twice.
  // `live` is the handler Serve installed last (each one stays in `installed`, guarded by mu,
  // as long as the state, so a request never outlives the handler it runs); `closing` follows
  // `closed`, `grace` says `graceEnd` is set.
  std::list<phttp::Handler> installed;
  std::atomic<const phttp::Handler*> live{nullptr};
  std::atomic<bool> closing{false};
  std::atomic<bool> grace{false};
  std::unique_ptr<phttp::Server> server;

  // Marks the state closed; the caller holds `mu`.
  void CloseLocked() {
    closed = true;
    closing.store(true, std::memory_order_release);
  }
};

namespace {

// A request that comes before Serve has installed its handler waits this long for it.
constexpr auto kHandlerWait = std::chrono::seconds(30);

void serveThrough(Listener::State* st, phttp::Request& r, phttp::ResponseWriter& w) {
  const phttp::Handler* h = st->live.load(std::memory_order_acquire);
  if (!h || st->closing.load(std::memory_order_acquire)) {
    // Before Serve has installed its handler, or once closed: the slow way, under the lock.
    std::unique_lock l(st->mu);
    st->cv.wait_for(l, kHandlerWait, [&] { return st->handler || st->closed; });
    if (!st->handler || st->closed) {
      l.unlock();
      phttp::WriteError(w, "server is not serving", 503);
      return;
    }
    h = st->live.load(std::memory_order_acquire);
  }
  struct Leave {
    Listener::State* st;
    ~Leave() {
      if (!st->grace.load(std::memory_order_acquire)) return;
      std::lock_guard l(st->mu);
      if (st->graceEnd && std::chrono::steady_clock::now() >= *st->graceEnd) st->leftLate = true;
    }
  } leave{st};
  (*h)(r, w);
}

}  // namespace

Result<std::shared_ptr<Listener>> Listener::Listen(const multiaddr::Multiaddr& addr) {
  auto na = multiaddr::net::ToNetAddr(addr);
  if (!na) return std::unexpected(na.error());
  if (na->Network != "tcp4" && na->Network != "tcp6") {
    return Err("only TCP addresses can be served over HTTP: " + addr.String());
  }
  std::string host = na->String();
  host = host.substr(0, host.rfind(':'));
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);

  std::shared_ptr<Listener> l(new Listener());
  l->state_ = std::make_shared<State>();
  State* st = l->state_.get();
  phttp::ServerOptions opts;
  opts.error_log = [](std::string_view e) { ServerLog()->Errorf("http: {}", e); };
  // Files reach the node as request bodies of any size (an add of a whole film): commands and
  // the writable gateway read them as a stream, so no bound on their size is needed to bound
  // memory; a body that stops coming is still cut off by the server's body time-out.
  opts.max_body_bytes = 0;
  st->server = std::make_unique<phttp::Server>(
      [st](phttp::Request& r, phttp::ResponseWriter& w) { serveThrough(st, r, w); }, opts);
  if (auto r = st->server->Listen(host, na->Port); !r) return std::unexpected(r.error());
  auto real = *na;
  real.Port = st->server->Port();
  auto m = multiaddr::net::FromNetAddr(real);
  if (!m) return std::unexpected(m.error());
  l->addr_ = *m;
  l->network_ = real.Network;
  l->netaddr_ = real.String();
  return l;
}

Listener::~Listener() { Close(); }

void Listener::Close() {
  if (!state_) return;
  {
    std::lock_guard l(state_->mu);
    state_->CloseLocked();
    state_->cv.notify_all();
  }
  state_->server->Shutdown(std::chrono::milliseconds(0));
}

bool Listener::WaitServing() {
  if (!state_) return false;
  std::unique_lock l(state_->mu);
  state_->cv.wait(l, [&] { return state_->handler || state_->closed; });
  return !state_->closed;
}

Result<std::shared_ptr<phttp::ServeMux>> makeHandler(const std::shared_ptr<core::node::IpfsNode>& node,
                                                    const multiaddr::Multiaddr& listener,
                                                    const std::vector<ServeOption>& options) {
  auto top = std::make_shared<phttp::ServeMux>();
  auto mux = top;
  for (const auto& option : options) {
    auto next = option(node, listener, mux);
    if (!next) return std::unexpected(next.error());
    mux = *next;
  }
  return top;
}

Result<void> Serve(const std::shared_ptr<core::node::IpfsNode>& node, const std::shared_ptr<Listener>& listener,
                   const std::vector<ServeOption>& options, ShutdownTimes times) {
  if (!listener) return Err("no listener to serve on");
  struct CloseOnExit {
    const std::shared_ptr<Listener>& l;
    ~CloseOnExit() { l->Close(); }
  } closeOnExit{listener};

  const std::string name = listener->Multiaddr().String();
  const auto& st = listener->state();

  // The server becomes a child of the node's process before its options are applied: the
  // options read the node's repository, which the node's stop closes only after the process,
  // and the process's close waits for its children. A server thread that comes late (a loaded
  // machine, a stop right after start-up) so either sees the process closing and starts no
  // server, or builds its handler on an open repository and is then shut down gracefully.
  auto process = node ? node->Process : nullptr;
  if (process && process->Closing()) return Err(ErrProcessClosing());
  auto ended = std::make_shared<bool>(false);  // guarded by st->mu
  std::shared_ptr<platform::concurrency::Process> child;
  if (process) {
    child = process->NewChild([st, ended]() -> Result<void> {
      std::unique_lock l(st->mu);
      st->closeRequested = true;
      st->cv.notify_all();
      st->cv.wait(l, [&] { return *ended; });
      return {};
    });
    if (!child) return Err(ErrProcessClosing());
  }
  // Every way out from here lets a waiting close of the child go on.
  auto endChild = [&] {
    std::lock_guard l(st->mu);
    *ended = true;
    st->CloseLocked();
    st->cv.notify_all();
  };

  auto handler = makeHandler(node, listener->Multiaddr(), options);
  if (!handler) {
    endChild();
    if (child) (void)child->Close();
    return std::unexpected(handler.error());
  }

  {
    std::lock_guard l(st->mu);
    st->handler = [mux = *handler](phttp::Request& r, phttp::ResponseWriter& w) { mux->ServeHTTP(r, w); };
    st->installed.push_back(st->handler);
    st->live.store(&st->installed.back(), std::memory_order_release);
    st->cv.notify_all();
  }

  // The node's context ends as soon as the node begins to stop (a daemon's node: at the first
  // interrupt); the server then stops taking requests at once rather than when the stop reaches
  // the process.
  auto stopWatch = cc::Chan<cc::Empty>::Make(0);
  std::thread watcher;
  if (node) {
    watcher = std::thread([st, ctx = node->Context(), stopWatch] {
      bool ended = false;
      cc::Select().Done(ctx, [&] { ended = true; }).Recv(stopWatch).Run();
      if (!ended) return;
      std::lock_guard l(st->mu);
      st->closeRequested = true;
      st->cv.notify_all();
    });
  }
  struct StopWatcher {
    cc::Chan<cc::Empty>& ch;
    std::thread& t;
    ~StopWatcher() {
      ch.Close();
      if (t.joinable()) t.join();
    }
  } stopWatcher{stopWatch, watcher};

  Result<void> serverErr;
  bool closing = false;
  {
    std::unique_lock l(st->mu);
    st->cv.wait(l, [&] { return st->closed || st->closeRequested; });
    closing = st->closeRequested && !st->closed;
  }
  if (!closing) {
    serverErr = Err("accept tcp " + listener->NetAddr() + ": use of closed network connection");
  } else {
    ServerLog()->Infof("server at {} terminating...", name);
    // The ticker says every Progress that the server is still waiting.
    bool done = false;  // guarded by st->mu
    const auto start = std::chrono::steady_clock::now();
    {
      std::lock_guard l(st->mu);
      st->graceEnd = start + times.Grace;
      st->grace.store(true, std::memory_order_release);
    }
    std::thread ticker([&] {
      std::unique_lock l(st->mu);
      auto nextTick = start + times.Progress;
      while (!done) {
        st->cv.wait_until(l, nextTick, [&] { return done; });
        if (done) break;
        if (std::chrono::steady_clock::now() >= nextTick) {
          ServerLog()->Infof("waiting for server at {} to terminate...", name);
          nextTick += times.Progress;
        }
      }
    });
    st->server->Shutdown(times.Grace);
    {
      std::lock_guard l(st->mu);
      done = true;
      st->cv.notify_all();
    }
    ticker.join();
    bool late = false;
    {
      std::lock_guard l(st->mu);
      late = st->leftLate;
    }
    if (late) serverErr = Err("context deadline exceeded");
  }
  endChild();
  // A child whose server ended on its own leaves the process's list now.
  if (child && !closing) (void)child->Close();
  ServerLog()->Infof("server at {} terminated", name);
  return serverErr;
}

}  // namespace ipfs::core::corehttp
