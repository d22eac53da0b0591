// The state an HTTP server shares between the files that serve it: its connections, the event
// sets they wait in, the pool threads, and the server's own record (Server::Impl). The connection
// loop (accepting, parking, the monitor) lives in server_loop.cpp, request parsing in
// server_request.cpp, answers in server_response.cpp, connections taken over by a handler in
// server_upgrade.cpp, and the public calls in server.cpp. Include only from those files.
#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/concurrency/context.h"
#include "platform/http/internal/socket_io.h"
#include "platform/http/server.h"

namespace platform::http::internal {

template <bool kIsRequest>
class WireParser;

// Unread request body that is drained to keep a connection alive; beyond it the connection is
// closed instead. A closing connection reads at most as much before it closes.
constexpr size_t kMaxDrainBytes = 256 * 1024;

// Deadlines as steady-clock nanoseconds, so that they fit an atomic; kNever for none.
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
inline int64_t ToNs(Clock::time_point t) {
  return t == Clock::time_point::max() ? kNever : t.time_since_epoch().count();
}
inline int64_t NowNs() { return Clock::now().time_since_epoch().count(); }

inline Clock::time_point DeadlineAfter(std::chrono::milliseconds d) {
  return d.count() > 0 ? Clock::now() + d : Clock::time_point::max();
}

// One of the server's event sets. Connections are spread over several sets, each with its own
// threads, as the pool is large: on one set shared by every pool thread, each wait and each
// re-arming of a connection contends for the same kernel lock and hands connections from core
// to core, which at a thousand connections cost half as much again per answer as at a few
// dozen. A connection stays in its set for good.
struct Shard {
  int epfd = -1;
  // Threads of this set waiting for an event; when it drops to 0, every thread of the set may
  // be held by a handler, and the monitor looks for a stall.
  alignas(64) std::atomic<int> idle{0};
  size_t conns = 0;         // connections in the set; guarded by the server's mu
  size_t core_workers = 0;  // its threads other than spares; guarded by the server's mu
  bool has_free = false;    // the monitor's scratch while it looks for a stall; under mu
};

// One accepted connection. The descriptor is closed under `fd_mu` so that Shutdown and the
// monitor never touch a number that was reused.
//
// Between requests a connection is parked: armed once (one-shot) in the server's event set and
// served by no thread. The pool thread that receives its event owns the serving state below
// until it parks the connection again, closes it or gives it up to a handler that hijacked it;
// the event set hands out one event per arming, so no two threads ever serve it at once.
struct Conn : std::enable_shared_from_this<Conn> {
  // Out of line, where the parser's type is complete.
  Conn();
  ~Conn();
  // Frees the parser of the request under way.
  void DropParser();

  std::mutex fd_mu;
  int fd = -1;  // guarded by fd_mu
  uint64_t id = 0;
  Shard* shard = nullptr;  // the event set it waits in, set before it is first armed
  std::string remote;
  std::string ip;  // `remote` without the port
  // Cancels the context of the request being served; set while a handler runs.
  concurrency::CancelFunc cancel;  // guarded by fd_mu
  bool peer_closed = false;        // guarded by fd_mu
  bool parked = false;             // guarded by fd_mu
  // Set when the monitor (a deadline passed) or Shutdown ended the wait of a parked connection
  // by shutting its read side: the thread that takes the event closes the connection.
  bool kicked = false;  // guarded by fd_mu
  // When the wait of a parked connection ends; kNever while it is not parked. Written under
  // fd_mu, read without it by the monitor looking for the next deadline.
  std::atomic<int64_t> deadline{kNever};
  // Set while a handler streams an answer that has no length and ends where the connection
  // ends (HTTP/1.0); read by Shutdown when it cuts the request off.
  std::atomic<bool> ends_at_close{false};

  // Serving state, owned by the thread serving the connection (`phase` is also read by
  // Shutdown under fd_mu while the connection is parked).
  enum class Phase { kIdle, kHead, kLinger };
  Phase phase = Phase::kIdle;  // waiting for a request, inside its head, or closing
  std::string in;
  size_t in_pos = 0;
  std::unique_ptr<WireParser<true>> parser;  // of the request under way
  Clock::time_point idle_deadline = Clock::time_point::max();
  Clock::time_point head_deadline = Clock::time_point::max();
  Clock::time_point linger_deadline = Clock::time_point::max();
  size_t lingered = 0;  // bytes discarded while closing
  // Until its first request line has arrived, a connection's waits end by this deadline too: a
  // client that connects and says nothing must not hold its place for the whole idle time.
  Clock::time_point line_deadline = Clock::time_point::max();
  // Set once the client sent its first byte; read by the acceptor looking for a silent
  // connection to close when the server is full.
  std::atomic<bool> spoke{false};
  int64_t admitted_ns = 0;  // when it was accepted; set before it is first armed

  // The end of the wait the connection parks in.
  Clock::time_point WaitDeadline() const {
    return std::min(phase == Phase::kIdle ? idle_deadline : head_deadline, line_deadline);
  }

  void SetCancel(concurrency::CancelFunc f) {
    bool closed;
    {
      std::lock_guard lock(fd_mu);
      cancel = std::move(f);
      closed = peer_closed;
    }
    if (closed) CancelRequest();
  }
  void CancelRequest() {
    concurrency::CancelFunc f;
    {
      std::lock_guard lock(fd_mu);
      f = cancel;
    }
    if (f) f();
  }
  // Records that the peer went away; returns false when the socket was already closed.
  bool MarkPeerClosed() {
    std::lock_guard lock(fd_mu);
    if (fd < 0) return false;
    peer_closed = true;
    return true;
  }

  void ShutdownSocket() {
    std::lock_guard lock(fd_mu);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  // Ends the connection under a request the shutdown cuts off, leaving the descriptor open for
  // its serving thread to close. An answer that ends with the connection is reset (dissolving
  // the association sends one), as a plain close would tell its client it had the whole answer.
  // Every other answer is framed, and a close shows its client what is missing.
  void CutOff() {
    std::lock_guard lock(fd_mu);
    if (fd < 0) return;
    if (ends_at_close.load()) {
      sockaddr unspec{};
      unspec.sa_family = AF_UNSPEC;
      if (::connect(fd, &unspec, sizeof unspec) == 0) return;
    }
    ::shutdown(fd, SHUT_RDWR);
  }
  void Close() {
    std::lock_guard lock(fd_mu);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// What a taken-over connection needs of its server: its place among the open connections, and
// a way back in.
struct ConnHome {
  virtual ~ConnHome() = default;
  // Moves `conn` from the served connections to the taken-over ones, counted there until the
  // returned token is destroyed.
  virtual std::shared_ptr<void> HoldPlace(Conn& conn) = 0;
  // Serves the socket `fd` again as a connection between requests; false (the socket left to
  // the caller) while the server stops.
  virtual bool Readmit(int fd) = 0;
  // Stops watching `fd` for its peer's hang-up.
  virtual void Unwatch(int fd) = 0;
  virtual std::weak_ptr<ConnHome> Weak() = 0;
};

// A thread of the pool.
struct Worker {
  std::thread thread;
  // When it took the event it serves; 0 while it waits for one.
  std::atomic<int64_t> busy_since{0};
  Shard* shard = nullptr;  // the event set it waits on
  // Added for a stall, or a set's thread that retired; ends again after idling. Guarded by the
  // server's mu once the thread runs (only the thread itself changes it).
  bool spare = false;
  std::atomic<bool> done{false};
};

}  // namespace platform::http::internal

namespace platform::http {

struct Server::Impl final : internal::ConnHome, std::enable_shared_from_this<Server::Impl> {
  using Clock = internal::Clock;
  using Conn = internal::Conn;
  using ConnHome = internal::ConnHome;
  using Shard = internal::Shard;
  using Worker = internal::Worker;

  Handler handler;
  ServerOptions opt;
  int listen_fd = -1;
  // The socket file of a unix listener, removed at stop if it is still the one bound here.
  std::string unix_path;
  dev_t unix_dev = 0;
  ino_t unix_ino = 0;
  int closing_fd = -1;  // eventfd, readable once shutdown began (wakes the acceptor)
  int reap_fd = -1;     // eventfd, signalled when a place among max_connections frees
  // The event sets of parked connections (each pool thread waits on one of them), and the
  // eventfd in every one of them that tells the pool to end.
  std::vector<std::unique_ptr<Shard>> shards;
  int stop_fd = -1;
  // The monitor's event set: every connection's hang-up (edge-triggered, keyed by its id) and
  // `wake_fd`, signalled when there is an earlier deadline, a possible stall or a thread to join.
  int watch_epfd = -1;
  int wake_fd = -1;
  std::atomic<bool> monitor_stop{false};
  std::thread monitor;
  uint16_t port = 0;
  std::string address;
  std::thread acceptor;
  std::atomic<bool> closing{false};
  std::atomic<bool> grace_over{false};  // set once the shutdown's grace has run out
  // The pool: `core` threads (the machine's size) started as connections need them, and up to
  // `max_workers` in all while handlers hold every one.
  size_t core = 1;
  size_t max_workers = 1;
  std::atomic<bool> stall_watch{false};  // the monitor is looking for a stall
  std::atomic<int64_t> next_wake{internal::kNever};  // the earliest deadline of a parked connection

  std::mutex mu;
  // Signalled when conns shrink, when a Shutdown shortens the grace period and when stopping
  // completes.
  std::condition_variable cv;
  std::unordered_map<uint64_t, std::shared_ptr<Conn>> conns;  // guarded by mu
  // Connections taken over by handlers (websockets, waiting answers) that still hold their
  // place: they count against max_connections as the served ones do.
  size_t hijacked = 0;  // guarded by mu
  uint64_t next_id = 1;                                     // guarded by mu
  std::list<std::unique_ptr<Worker>> workers;               // guarded by mu
  bool workers_stopping = false;                            // guarded by mu
  bool started = false;                                     // guarded by mu
  bool stopped = false;                                     // guarded by mu
  Clock::time_point grace_until;                            // guarded by mu; set once closing

  // Never throws: a failing log must not take a pool thread, or the process, with it.
  void Log(std::string_view text) noexcept {
    try {
      if (opt.error_log) {
        opt.error_log(text);
        return;
      }
    } catch (...) {
    }
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  }

  enum class Next { kPark, kClose, kHijacked };
  enum class Outcome { kNextRequest, kClose, kHijacked };

  // Open connections, served and taken over. Requires mu.
  size_t Held() const { return conns.size() + hijacked; }
  std::shared_ptr<void> HoldPlace(Conn& conn) override;
  bool Readmit(int fd) override;
  std::weak_ptr<ConnHome> Weak() override { return weak_from_this(); }
  void Unwatch(int fd) override { ::epoll_ctl(watch_epfd, EPOLL_CTL_DEL, fd, nullptr); }
  void FreePlace();
  // Ends the wait of the oldest connection that has sent nothing yet, to make room for a new
  // one; false when there is none. Requires mu.
  bool EvictSilent();

  void AcceptLoop();
  // Starts serving `fd`; `resumed` for a connection a handler gives back, which had its place.
  bool Admit(int fd, bool resumed);
  // Starts a pool thread; false (with the reason) when none can be had. Requires mu.
  bool StartWorker(Shard* shard, bool spare, std::string* failure);
  void WorkerLoop(Worker* self);
  void Drive(Conn* raw);
  // Serves the requests that can be served without waiting for the client.
  Next ServeRequests(const std::shared_ptr<Conn>& conn);
  Outcome ServeOne(const std::shared_ptr<Conn>& conn);
  void Linger(const std::shared_ptr<Conn>& conn);
  void Park(const std::shared_ptr<Conn>& conn, Clock::time_point deadline);
  // Ends the server's part in a connection: closes it (or, hijacked, leaves it to its new
  // owner) and frees its place.
  void Release(const std::shared_ptr<Conn>& conn, bool close_fd);
  void MonitorLoop();
  void MonitorOnce(epoll_event* events, int capacity);
  void Sweep();
  void CheckStall();
  void ReapWorkers();
  void PeerGone(uint64_t id);
  // Makes the monitor wake by `d` at the latest.
  void NoteDeadline(int64_t d, bool wake) {
    int64_t cur = next_wake.load();
    while (d < cur) {
      if (next_wake.compare_exchange_weak(cur, d)) {
        if (wake) WakeMonitor();
        return;
      }
    }
  }
  void WakeMonitor() {
    uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }
};

}  // namespace platform::http
