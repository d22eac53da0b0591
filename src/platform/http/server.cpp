#include "platform/http/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/internal/server_impl.h"
#include "platform/http/internal/socket_io.h"

namespace platform::http {

using internal::Clock;
using internal::Conn;
using internal::Shard;
using internal::Worker;

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->opt = std::move(options);
  if (impl_->opt.max_connections == 0) impl_->opt.max_connections = 1;
  const size_t machine = std::max(1u, std::thread::hardware_concurrency());
  impl_->core = std::min(machine, impl_->opt.max_connections);
  // No more connections than this can hold a thread each.
  impl_->max_workers = std::max(impl_->core, impl_->opt.max_connections);
}

Server::~Server() { Shutdown(std::chrono::milliseconds(0)); }

Result<void> Server::Listen(std::string_view host, uint16_t port) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->started) return Err("http: server already started");
  }
  std::string h(host.empty() ? "0.0.0.0" : host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string port_text = std::to_string(port);
  if (int rc = ::getaddrinfo(h.c_str(), port_text.c_str(), &hints, &res); rc != 0) {
    return Err("listen tcp " + h + ":" + port_text + ": " + ::gai_strerror(rc));
  }
  int fd = -1;
  std::string last_error = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last_error = std::strerror(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 1024) == 0) break;
    last_error = std::strerror(errno);
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return Err("listen tcp " + h + ":" + port_text + ": " + last_error);
  return Start(fd, "listen tcp " + h + ":" + port_text);
}

Result<void> Server::Start(int fd, const std::string& what) {
  sockaddr_storage ss{};
  socklen_t ss_len = sizeof ss;
  const bool is_unix = ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &ss_len) == 0 &&
                       ss.ss_family == AF_UNIX;
  // The server's own wake-up descriptors and event sets: without them it could start but
  // never serve or be stopped.
  // closing, reap, stop, wake, the monitor's epoll, then one epoll per set of connections.
  std::vector<int> made(5 + impl_->core, -1);
  auto close_made = [&] {
    for (int m : made) {
      if (m >= 0) ::close(m);
    }
  };
  auto fail = [&](const std::string& text) {
    close_made();
    ::close(fd);
    return Err(what + ": " + text);
  };
  for (size_t i = 0; i < 4; ++i) {
    made[i] = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (made[i] < 0) return fail(std::string("eventfd: ") + std::strerror(errno));
  }
  for (size_t i = 4; i < made.size(); ++i) {
    made[i] = ::epoll_create1(EPOLL_CLOEXEC);
    if (made[i] < 0) return fail(std::string("epoll_create1: ") + std::strerror(errno));
  }
  {
    // The stop eventfd is never read: once signalled it wakes every thread of every set.
    epoll_event stop{};
    stop.events = EPOLLIN;
    stop.data.ptr = nullptr;
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u64 = 0;
    if (::epoll_ctl(made[4], EPOLL_CTL_ADD, made[3], &wake) != 0) {
      return fail(std::string("epoll_ctl: ") + std::strerror(errno));
    }
    for (size_t i = 5; i < made.size(); ++i) {
      if (::epoll_ctl(made[i], EPOLL_CTL_ADD, made[2], &stop) != 0) {
        return fail(std::string("epoll_ctl: ") + std::strerror(errno));
      }
    }
  }
  std::vector<std::unique_ptr<Shard>> shards;
  try {
    for (size_t i = 5; i < made.size(); ++i) {
      shards.push_back(std::make_unique<Shard>());
      shards.back()->epfd = made[i];
    }
  } catch (const std::exception& e) {
    return fail(e.what());
  }

  std::unique_lock lock(impl_->mu);
  if (impl_->started) {
    close_made();
    ::close(fd);
    return Err("http: server already started");
  }
  impl_->closing_fd = made[0];
  impl_->reap_fd = made[1];
  impl_->stop_fd = made[2];
  impl_->wake_fd = made[3];
  impl_->watch_epfd = made[4];
  impl_->shards = std::move(shards);
  impl_->listen_fd = fd;
  impl_->address = internal::LocalAddress(fd);
  const size_t colon = impl_->address.rfind(':');
  impl_->port = is_unix || colon == std::string::npos
                    ? 0
                    : static_cast<uint16_t>(std::stoi(impl_->address.substr(colon + 1)));
  impl_->started = true;
  try {
    impl_->acceptor = std::thread([impl = impl_.get()] { impl->AcceptLoop(); });
    impl_->monitor = std::thread([impl = impl_.get()] { impl->MonitorLoop(); });
  } catch (const std::exception& e) {
    // Stops and joins whatever did start, and releases the descriptors.
    std::string text = e.what();
    lock.unlock();
    Shutdown(std::chrono::milliseconds(0));
    return Err("http: starting the server: " + text);
  }
  return {};
}

Result<void> Server::ListenUnix(std::string_view path_view) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->started) return Err("http: server already started");
  }
  const std::string path(path_view);
  const std::string what = "listen unix " + path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos) {
    return Err(what + ": invalid socket path");
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Only a socket is ever removed: a path that names a regular file (a mistyped setting) must
  // not cost the user that file.
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Err(what + ": removing the old socket: " + std::strerror(errno));
    }
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Err(what + ": socket: " + std::strerror(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    std::string text = std::strerror(errno);
    ::close(fd);
    return Err(what + ": bind: " + text);
  }
  if (::listen(fd, 1024) != 0) {
    std::string text = std::strerror(errno);
    ::close(fd);
    ::unlink(path.c_str());
    return Err(what + ": " + text);
  }
  if (::lstat(path.c_str(), &st) == 0) {
    std::lock_guard lock(impl_->mu);
    if (!impl_->started) {
      impl_->unix_path = path;
      impl_->unix_dev = st.st_dev;
      impl_->unix_ino = st.st_ino;
    }
  }
  return Start(fd, what);
}

uint16_t Server::Port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

std::string Server::Address() const {
  std::lock_guard lock(impl_->mu);
  return impl_->address;
}

void Server::Wait() {
  std::shared_ptr<Impl> keep = impl_;  // the server may be destroyed while this call waits
  std::unique_lock lock(keep->mu);
  keep->cv.wait(lock, [&] { return keep->stopped || !keep->started; });
}

void Server::Shutdown(std::chrono::milliseconds grace) {
  // A call that runs while another thread destroys the server keeps the state alive until it
  // returns; the destructor's own call waits for it.
  std::shared_ptr<Impl> keep = impl_;
  Impl& s = *keep;
  const auto now = Clock::now();
  const auto until = grace >= std::chrono::hours(24 * 365) ? Clock::time_point::max()
                     : grace.count() <= 0                  ? now
                                                           : now + grace;
  {
    std::unique_lock lock(s.mu);
    if (!s.started || s.stopped) return;
    if (s.closing.exchange(true)) {
      // Another call is stopping the server: hold it to the shorter grace period, then wait.
      if (until < s.grace_until) {
        s.grace_until = until;
        s.cv.notify_all();
      }
      s.cv.wait(lock, [&] { return s.stopped; });
      return;
    }
    s.grace_until = until;
  }
  uint64_t one = 1;
  (void)!::write(s.closing_fd, &one, sizeof one);
  if (s.acceptor.joinable()) s.acceptor.join();
  ::close(s.listen_fd);
  if (!s.unix_path.empty()) {
    struct stat st{};
    if (::lstat(s.unix_path.c_str(), &st) == 0 && st.st_dev == s.unix_dev && st.st_ino == s.unix_ino) {
      ::unlink(s.unix_path.c_str());
    }
  }
  {
    std::unique_lock lock(s.mu);
    // Connections waiting for their next request end now: ending the read side hands each to
    // a pool thread, which sees the shutdown and closes it. A connection inside a request head,
    // like a busy one, gets the grace period to finish, and one closing after its last answer
    // finishes its linger (half a second at most).
    for (auto& [id, c] : s.conns) {
      std::lock_guard fl(c->fd_mu);
      if (c->parked && !c->kicked && c->fd >= 0 && c->phase == Conn::Phase::kIdle) {
        c->kicked = true;
        ::shutdown(c->fd, SHUT_RD);
      }
    }
    while (!s.conns.empty() && Clock::now() < s.grace_until) {
      if (s.grace_until == Clock::time_point::max()) {
        s.cv.wait(lock);
      } else {
        s.cv.wait_until(lock, s.grace_until);
      }
    }
    s.grace_over.store(true);
    // The socket goes first: a handler woken by the cancellation must find nothing to write
    // to, or its client would read a success from a request the shutdown cut off.
    for (auto& [id, c] : s.conns) {
      c->CutOff();
      c->CancelRequest();
    }
  }
  while (true) {
    std::unique_lock lock(s.mu);
    if (s.conns.empty()) break;
    s.cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return s.conns.empty(); });
    for (auto& [id, c] : s.conns) c->ShutdownSocket();
  }
  // The pool ends: the stop event, in every set, wakes all of its threads.
  std::list<std::unique_ptr<Worker>> workers;
  {
    std::lock_guard lock(s.mu);
    s.workers_stopping = true;
    workers.swap(s.workers);
  }
  (void)!::write(s.stop_fd, &one, sizeof one);
  for (auto& w : workers) {
    if (w->thread.joinable()) w->thread.join();
  }
  s.monitor_stop.store(true);
  s.WakeMonitor();
  if (s.monitor.joinable()) s.monitor.join();
  s.ReapWorkers();  // a thread the monitor had taken out of the list but not joined yet
  for (int* fd : {&s.closing_fd, &s.reap_fd, &s.stop_fd, &s.wake_fd, &s.watch_epfd}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  for (auto& sh : s.shards) {
    if (sh->epfd >= 0) ::close(sh->epfd);
    sh->epfd = -1;
  }
  std::lock_guard lock(s.mu);
  s.stopped = true;
  s.cv.notify_all();
}

}  // namespace platform::http
