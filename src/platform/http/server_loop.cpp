// The connection loop: the acceptor admits sockets into the server's event sets, pool threads
// take the events of parked connections and serve them, and the monitor watches for hang-ups,
// passed deadlines, stalled pools and threads to join.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/internal/server_impl.h"
#include "platform/http/internal/socket_io.h"

namespace platform::http {
namespace {

// How long a closing connection keeps reading so that its last answer is not lost to a reset.
constexpr std::chrono::milliseconds kLingerTime{500};
// A pool thread that has been serving one event this long is taken to be held by a handler that
// blocks (a streamed answer, a long poll, a websocket); when every pool thread is so held and a
// connection waits, the pool grows by one.
constexpr std::chrono::milliseconds kStallTime{50};
// How often the monitor looks for such a stall while every pool thread is busy.
constexpr int kStallTickMs = 10;
// A thread added for a stall ends after waiting this long without an event; so does the thread
// of a set that has no connection left, so that a burst of connections does not leave the
// pool at the machine's size (one thread per set, per server) for good.
constexpr int kSpareIdleMs = 10'000;

}  // namespace

using internal::DeadlineAfter;
using internal::kMaxDrainBytes;
using internal::kNever;
using internal::NowNs;
using internal::ToNs;

// Takes the event of a parked connection: serves what can be served without waiting for the
// client, then parks the connection again or closes it.
void Server::Impl::Drive(Conn* raw) {
  std::shared_ptr<Conn> conn = raw->shared_from_this();
  bool kicked;
  {
    std::lock_guard lock(conn->fd_mu);
    conn->parked = false;
    conn->deadline.store(kNever);
    kicked = std::exchange(conn->kicked, false);
  }
  try {
    if (conn->phase != Conn::Phase::kLinger) {
      // A wait ended by its deadline or by the shutdown ends the connection without an answer,
      // as a read that timed out did.
      const Next next = kicked ? Next::kClose : ServeRequests(conn);
      if (next == Next::kHijacked) {
        Release(conn, false);
        return;
      }
      if (next == Next::kPark) {
        Park(conn, conn->WaitDeadline());
        return;
      }
      // Close our side first and read what the peer still sends for a moment: closing a socket
      // with unread input resets the connection, and the reset can destroy the last answer
      // before the peer has read it.
      ::shutdown(conn->fd, SHUT_WR);
      conn->phase = Conn::Phase::kLinger;
      conn->linger_deadline = Clock::now() + kLingerTime;
      conn->lingered = 0;
      conn->DropParser();
    }
    // A connection whose wait was ended (a deadline, or the shutdown ending idle connections)
    // goes at once. One closed after an answer lingers even while the server stops, within the
    // grace: a request its client sent meanwhile, left unread, would turn the close into a
    // reset, and the reset throws away what of the answer the client has not yet received.
    if (kicked || grace_over.load()) {
      Release(conn, true);
      return;
    }
    Linger(conn);
  } catch (const std::exception& e) {
    Log("http: serving " + conn->remote + ": " + e.what());
    Release(conn, true);
  } catch (...) {
    Log("http: serving " + conn->remote + ": unknown exception");
    Release(conn, true);
  }
}

void Server::Impl::Linger(const std::shared_ptr<Conn>& conn) {
  char scratch[4096];
  while (conn->lingered < kMaxDrainBytes) {
    ssize_t n = ::recv(conn->fd, scratch, sizeof scratch, 0);
    if (n > 0) {
      conn->lingered += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && Clock::now() < conn->linger_deadline) {
      Park(conn, conn->linger_deadline);
      return;
    }
    break;
  }
  Release(conn, true);
}

void Server::Impl::Park(const std::shared_ptr<Conn>& conn, Clock::time_point deadline) {
  const int64_t d = ToNs(deadline);
  bool armed = false;
  int arm_error = 0;
  {
    std::lock_guard lock(conn->fd_mu);
    // Once the server is stopping, a connection between requests ends rather than wait; one
    // inside a request head may still complete it, and one closing may finish its linger,
    // within the grace. Past the grace nothing waits.
    if (!(closing.load() && (conn->phase == Conn::Phase::kIdle || grace_over.load()))) {
      conn->deadline.store(d);
      conn->parked = true;
      // Armed under the lock: the moment it is armed, its event can wake another pool thread,
      // which may close the descriptor; that thread takes this lock first, so the close always
      // follows this call, in the race detector's eyes too (it sees no order in the kernel's
      // event delivery for a re-armed descriptor). After the lock this thread touches nothing
      // of the connection.
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLONESHOT;
      ev.data.ptr = conn.get();
      if (::epoll_ctl(conn->shard->epfd, EPOLL_CTL_MOD, conn->fd, &ev) == 0) {
        armed = true;
      } else {
        arm_error = errno;
      }
    }
  }
  if (armed) {
    // After the deadline is stored, so the monitor that wakes for it finds it.
    NoteDeadline(d, true);
    return;
  }
  // Only memory can run short in the re-arm; a connection that cannot be waited on ends.
  if (arm_error != 0) Log(std::string("http: epoll_ctl: ") + std::strerror(arm_error));
  Release(conn, true);
}

void Server::Impl::Release(const std::shared_ptr<Conn>& conn, bool close_fd) {
  {
    std::lock_guard lock(conn->fd_mu);
    conn->parked = false;
    conn->deadline.store(kNever);
    if (close_fd) {
      if (conn->fd >= 0) ::close(conn->fd);  // leaves both event sets with it
      conn->fd = -1;
    } else if (conn->fd >= 0) {
      ::epoll_ctl(watch_epfd, EPOLL_CTL_DEL, conn->fd, nullptr);
    }
  }
  bool was_full;
  {
    std::lock_guard lock(mu);
    was_full = Held() >= opt.max_connections;
    if (conns.erase(conn->id) > 0) --conn->shard->conns;
    cv.notify_all();
  }
  if (was_full) {
    uint64_t one = 1;
    (void)!::write(reap_fd, &one, sizeof one);
  }
}

void Server::Impl::WorkerLoop(Worker* self) {
  epoll_event ev{};
  while (true) {
    self->busy_since.store(0);
    Shard& shard = *self->shard;
    shard.idle.fetch_add(1);
    int n = ::epoll_wait(shard.epfd, &ev, 1, kSpareIdleMs);
    // The last idle thread of its set taking an event: every thread of the set may now be held
    // by a handler, so the monitor starts looking for a stall.
    if (shard.idle.fetch_sub(1) == 1 && n > 0 && !stall_watch.load() && !stall_watch.exchange(true)) {
      WakeMonitor();
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      Log(std::string("http: epoll_wait: ") + std::strerror(errno));
      ::poll(nullptr, 0, 10);
      continue;
    }
    if (n == 0) {
      if (self->spare) break;
      // The set's own thread ends once the set is empty. Under mu, where connections are given
      // to sets: the next connection for this set finds no thread and starts one.
      std::lock_guard lock(mu);
      if (shard.conns == 0) {
        --shard.core_workers;
        self->spare = true;  // uncounted already: the reaper must not uncount it again
        break;
      }
      continue;
    }
    if (ev.data.ptr == nullptr) {
      // The pool is to end; the stop event stays readable for every other thread.
      break;
    }
    self->busy_since.store(NowNs());
    Drive(static_cast<Conn*>(ev.data.ptr));
  }
  self->done.store(true);
  WakeMonitor();
}

bool Server::Impl::StartWorker(Shard* shard, bool spare, std::string* failure) {
  if (workers_stopping) {
    *failure = "the server is stopping";
    return false;
  }
  try {
    auto w = std::make_unique<Worker>();
    w->spare = spare;
    w->shard = shard;
    Worker* p = w.get();
    workers.push_back(std::move(w));
    try {
      p->thread = std::thread([this, p] { WorkerLoop(p); });
    } catch (...) {
      workers.pop_back();
      throw;
    }
  } catch (const std::exception& e) {
    *failure = e.what();
    return false;
  }
  if (!spare) ++shard->core_workers;
  return true;
}

// Watches every connection for its peer going away (the edge-triggered hang-up registration
// consumes no data, so the serving thread's reads are untouched) and cancels the running
// request's context; ends parked waits whose deadline passed; grows the pool when handlers
// hold all of it; joins threads that ended.
void Server::Impl::MonitorLoop() {
  epoll_event events[64];
  while (!monitor_stop.load()) {
    try {
      MonitorOnce(events, 64);
    } catch (const std::exception& e) {
      // Only memory can run short here; the next round tries again.
      Log(std::string("http: monitoring connections: ") + e.what());
      ::poll(nullptr, 0, 10);
    }
  }
}

void Server::Impl::MonitorOnce(epoll_event* events, int capacity) {
  int timeout = -1;
  const int64_t wake_at = next_wake.load();
  if (wake_at != kNever) {
    const int64_t left = wake_at - NowNs();
    timeout = left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left / 1'000'000 + 1, INT32_MAX));
  }
  if (stall_watch.load()) timeout = timeout < 0 ? kStallTickMs : std::min(timeout, kStallTickMs);
  int n = ::epoll_wait(watch_epfd, events, capacity, timeout);
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u64 == 0) {
      uint64_t v;
      (void)!::read(wake_fd, &v, sizeof v);
    } else {
      PeerGone(events[i].data.u64);
    }
  }
  if (next_wake.load() <= NowNs()) Sweep();
  if (stall_watch.load()) CheckStall();
  ReapWorkers();
}

void Server::Impl::PeerGone(uint64_t id) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(mu);
    auto it = conns.find(id);
    if (it == conns.end()) return;
    c = it->second;
  }
  if (c->MarkPeerClosed()) c->CancelRequest();
}

void Server::Impl::Sweep() {
  next_wake.store(kNever);
  const int64_t now = NowNs();
  int64_t earliest = kNever;
  {
    std::lock_guard lock(mu);
    for (const auto& [id, c] : conns) {
      const int64_t d = c->deadline.load();
      if (d == kNever) continue;
      if (d > now) {
        earliest = std::min(earliest, d);
        continue;
      }
      std::lock_guard fl(c->fd_mu);
      if (c->parked && !c->kicked && c->fd >= 0 && c->deadline.load() <= now) {
        // Shutting the read side makes the socket readable at once: its event fires, and the
        // pool thread that takes it closes the connection.
        c->kicked = true;
        ::shutdown(c->fd, SHUT_RD);
      }
    }
  }
  NoteDeadline(earliest, false);
}

void Server::Impl::CheckStall() {
  stall_watch.store(false);
  bool any_busy = false;
  for (const auto& sh : shards) any_busy = any_busy || sh->idle.load() == 0;
  if (!any_busy) return;
  {
    // A set without connections cannot stall. Its thread ends after a quiet spell and leaves its
    // idle count at 0 for good: without this the monitor of an idle server would tick forever.
    std::lock_guard lock(mu);
    bool busy = false;
    for (const auto& sh : shards) busy = busy || (sh->idle.load() == 0 && sh->conns > 0);
    if (!busy) return;
  }
  stall_watch.store(true);
  const int64_t now = NowNs();
  const int64_t stall_ns = std::chrono::nanoseconds(kStallTime).count();
  std::string failure;
  {
    std::lock_guard lock(mu);
    if (workers_stopping) return;
    for (auto& sh : shards) sh->has_free = false;
    size_t live = 0;
    for (const auto& w : workers) {
      if (w->done.load()) continue;
      ++live;
      const int64_t since = w->busy_since.load();
      // A thread that is free or about to be serves its own set's waiting connections.
      if (since == 0 || now - since < stall_ns) w->shard->has_free = true;
    }
    for (auto& sh : shards) {
      if (live >= max_workers) return;
      if (sh->has_free || sh->core_workers == 0) continue;
      // Only a set where a connection waits for a thread is worth one.
      pollfd p{sh->epfd, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) continue;
      if (!StartWorker(sh.get(), true, &failure)) break;
      ++live;
    }
    if (failure.empty()) return;
  }
  Log("http: cannot add a thread for waiting connections: " + failure);
}

void Server::Impl::ReapWorkers() {
  std::list<std::unique_ptr<Worker>> done;
  {
    std::lock_guard lock(mu);
    for (auto it = workers.begin(); it != workers.end();) {
      auto next = std::next(it);
      if ((*it)->done.load()) {
        if (!(*it)->spare) --(*it)->shard->core_workers;
        done.splice(done.end(), workers, it);
      }
      it = next;
    }
  }
  for (auto& w : done) {
    if (w->thread.joinable()) w->thread.join();
  }
}

void Server::Impl::AcceptLoop() {
  // Out of descriptors (or memory) the listener backs off, a little longer each time up to a
  // tenth of a second, and goes on: connections wait in the listen queue meanwhile. The first
  // failure of such a spell is logged, not every retry.
  int backoff_ms = 0;
  while (!closing.load()) {
    // While backing off the listener is left out: it stays readable, and watching it would
    // end the wait at once. A freed place (reap) or the shutdown still ends it early.
    pollfd fds[3] = {{closing_fd, POLLIN, 0}, {reap_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}};
    int p = backoff_ms > 0 ? ::poll(fds, 2, backoff_ms) : ::poll(fds, 3, -1);
    if (p < 0) {
      if (errno == EINTR) continue;
      Log(std::string("http: poll: ") + std::strerror(errno));
      break;
    }
    if (fds[0].revents & POLLIN) break;
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      (void)!::read(reap_fd, &v, sizeof v);
    }
    if (backoff_ms == 0 && !(fds[2].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        if (backoff_ms == 0) Log(std::string("http: accept: ") + std::strerror(errno) + "; retrying");
        backoff_ms = std::min(std::max(backoff_ms * 2, 5), 100);
      } else {
        backoff_ms = 0;
      }
      continue;
    }
    backoff_ms = 0;
    Admit(fd, false);
  }
}

bool Server::Impl::EvictSilent() {
  std::vector<std::pair<int64_t, Conn*>> silent;
  for (const auto& [id, c] : conns) {
    if (!c->spoke.load()) silent.emplace_back(c->admitted_ns, c.get());
  }
  std::sort(silent.begin(), silent.end());
  for (const auto& [since, c] : silent) {
    std::lock_guard fl(c->fd_mu);
    if (!c->parked || c->kicked || c->fd < 0 || c->phase != Conn::Phase::kIdle) continue;
    // Bytes that arrived but no thread has taken yet make it a client that spoke.
    char b;
    if (::recv(c->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) != -1 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      continue;
    }
    // As for a passed deadline: its event fires and the pool thread that takes it closes it.
    c->kicked = true;
    ::shutdown(c->fd, SHUT_RD);
    return true;
  }
  return false;
}

// Starts serving an accepted socket: it is parked until its first request arrives. A
// connection that cannot be served (no thread at all, no memory, its address over its cap, or
// the server full with no silent connection to make room) is closed here; the server goes on.
// A resumed connection is refused once the server is closing (false, the socket left to the
// caller): Shutdown's sweep of waiting connections and the pool's end may already be past.
bool Server::Impl::Admit(int fd, bool resumed) {
  std::shared_ptr<Conn> conn;
  std::string failure;
  bool over_cap = false;
  bool full = false;
  try {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    conn = std::make_shared<Conn>();
    conn->fd = fd;
    conn->remote = internal::PeerAddress(fd);
    conn->ip = conn->remote.substr(0, conn->remote.rfind(':'));
    conn->phase = Conn::Phase::kIdle;
    conn->admitted_ns = NowNs();
    if (resumed) {
      conn->spoke.store(true);
    } else {
      conn->line_deadline = DeadlineAfter(opt.first_request_timeout);
    }
    conn->idle_deadline = std::min(DeadlineAfter(opt.idle_timeout), conn->line_deadline);
    const int64_t d = ToNs(conn->idle_deadline);
    std::unique_lock lock(mu);
    // Shutdown sets `closing` under this lock before it sweeps the table, so a connection
    // that gets past this check is among those it sweeps.
    if (resumed && closing.load()) return false;
    if (!resumed && opt.max_connections_per_address > 0) {
      size_t same = 0;
      for (const auto& [id, c] : conns) same += c->ip == conn->ip ? 1 : 0;
      over_cap = same >= opt.max_connections_per_address;
    }
    // Past the cap a new connection is refused at once rather than left in the listen queue,
    // where it would wait, unanswered, for places that silent clients hold.
    if (!resumed && !over_cap && Held() >= opt.max_connections) full = !EvictSilent();
    if (!over_cap && !full) {
      // The set with the fewest connections takes it; a set gets its thread with its first
      // connection, so the pool grows up to the machine's size as connections need it, and
      // beyond that connections wait their turn.
      Shard* shard = shards.front().get();
      for (const auto& sh : shards) {
        if (sh->conns < shard->conns) shard = sh.get();
      }
      if (shard->core_workers == 0) {
        std::string why;
        if (!StartWorker(shard, false, &why)) {
          // No new thread: a set that has one takes the connection.
          shard = nullptr;
          for (const auto& sh : shards) {
            if (sh->core_workers > 0 && (!shard || sh->conns < shard->conns)) shard = sh.get();
          }
          if (!shard) throw std::runtime_error(why);
        }
      }
      conn->shard = shard;
      {
        std::lock_guard fl(conn->fd_mu);
        conn->parked = true;
        conn->deadline.store(d);
      }
      conn->id = next_id++;
      conns.emplace(conn->id, conn);
      ++shard->conns;  // counted once it is among conns: Release uncounts only those
      lock.unlock();
      epoll_event watch{};
      watch.events = EPOLLRDHUP | EPOLLET;
      watch.data.u64 = conn->id;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLONESHOT;
      ev.data.ptr = conn.get();
      if (::epoll_ctl(watch_epfd, EPOLL_CTL_ADD, fd, &watch) != 0 ||
          ::epoll_ctl(conn->shard->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        Log(std::string("http: cannot serve a new connection: epoll_ctl: ") + std::strerror(errno));
        Release(conn, true);
        return true;
      }
      NoteDeadline(d, true);
      return true;
    }
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (over_cap || full) {
    // Written without waiting: this thread serves every new connection.
    static constexpr std::string_view kFromOne =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Connection: close\r\nContent-Length: 37\r\n\r\ntoo many connections from one address";
    static constexpr std::string_view kFull =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Connection: close\r\nContent-Length: 20\r\n\r\ntoo many connections";
    const std::string_view busy = over_cap ? kFromOne : kFull;
    (void)!::send(fd, busy.data(), busy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
  } else {
    Log("http: cannot serve a new connection: " + failure);
    if (!resumed) ::poll(nullptr, 0, 10);  // back off while threads or memory are short
  }
  if (conn) {
    conn->Close();
  } else {
    ::close(fd);
  }
  return true;
}

}  // namespace platform::http
