#include "platform/http/server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/http/error.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/http/file_body.h"
#include "platform/http/internal/socket_io.h"
#include "platform/http/internal/wire_parser.h"

namespace platform::http {
namespace {

using internal::Clock;
using internal::ReadStatus;
namespace bhttp = boost::beast::http;

// Output kept back before the head is sent, so that small replies get a Content-Length and go
// out in one write.
constexpr size_t kBufferBeforeChunking = 4096;
// Unread request body that is drained to keep a connection alive; beyond it the connection is
// closed instead.
constexpr size_t kMaxDrainBytes = 256 * 1024;
constexpr size_t kReadChunk = 16 * 1024;
// Body bytes that must arrive within the read time-out to start it again: a per-read limit alone
// lets a client that sends one byte just inside each time-out hold its thread for good.
constexpr size_t kBodyProgressBytes = 16 * 1024;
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

// Deadlines as steady-clock nanoseconds, so that they fit an atomic; kNever for none.
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
int64_t ToNs(Clock::time_point t) {
  return t == Clock::time_point::max() ? kNever : t.time_since_epoch().count();
}
int64_t NowNs() { return Clock::now().time_since_epoch().count(); }

Clock::time_point DeadlineAfter(std::chrono::milliseconds d) {
  return d.count() > 0 ? Clock::now() + d : Clock::time_point::max();
}

// A header or trailer field whose name or value holds a line break would split the response
// and let whoever chose the text write fields of their own; such a field is not sent.
bool SplitsLine(std::string_view name, std::string_view value) {
  return name.find_first_of("\r\n") != std::string_view::npos ||
         value.find_first_of("\r\n") != std::string_view::npos;
}

// The last chunk with the trailer fields and the blank line that ends a chunked body.
std::string LastChunk(const Headers& trailers) {
  std::string last = "0\r\n";
  for (const auto& [k, v] : trailers.Fields()) {
    if (!SplitsLine(k, v)) last += k + ": " + v + "\r\n";
  }
  last += "\r\n";
  return last;
}

// The Date header value, computed once per second per thread.
std::string_view HttpDate() {
  thread_local std::time_t last = 0;
  thread_local char text[64];
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  }
  return text;
}

// The media type of a body that came without one: HTML, binary or plain text.
std::string_view SniffContentType(std::string_view data) {
  std::string_view s = data.substr(0, 512);
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  std::string_view rest = s.substr(i);
  static constexpr std::string_view kHtml[] = {"<!doctype html", "<html", "<head", "<body",
                                               "<script", "<title", "<div", "<p", "<a", "<h1"};
  for (auto tag : kHtml) {
    if (rest.size() > tag.size() && EqualFold(rest.substr(0, tag.size()), tag) &&
        (rest[tag.size()] == ' ' || rest[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (rest.starts_with("{") || rest.starts_with("[")) return "text/plain; charset=utf-8";
  for (unsigned char c : s) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x0c && c != 0x1b) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

bool BodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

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
  std::unique_ptr<internal::WireParser<true>> parser;  // of the request under way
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

class HijackedConnImpl final : public HijackedConn {
 public:
  HijackedConnImpl(std::shared_ptr<Conn> conn, std::string buffered, std::weak_ptr<ConnHome> home,
                   std::shared_ptr<void> place)
      : conn_(std::move(conn)), buffered_(std::move(buffered)), home_(std::move(home)), place_(std::move(place)) {}
  ~HijackedConnImpl() override { conn_->Close(); }
  int Fd() const override { return conn_->fd; }
  std::string TakeBuffered() override { return std::exchange(buffered_, std::string()); }
  std::shared_ptr<void> Hold() const { return place_; }
  Result<void> Resume() {
    // Bytes of a next request already taken from the socket would be lost to the server.
    if (!buffered_.empty()) return Err("http: bytes of a next request were taken");
    auto home = home_.lock();
    if (!home) return Err("http: the server has stopped");
    int fd;
    {
      std::lock_guard lock(conn_->fd_mu);
      fd = std::exchange(conn_->fd, -1);
    }
    if (fd < 0) return Err("http: the connection is closed");
    if (!home->Readmit(fd)) {
      std::lock_guard lock(conn_->fd_mu);
      conn_->fd = fd;
      return Err("http: the server is stopping");
    }
    place_.reset();
    return {};
  }

 private:
  std::shared_ptr<Conn> conn_;
  std::string buffered_;
  std::weak_ptr<ConnHome> home_;
  std::shared_ptr<void> place_;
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

}  // namespace

struct Server::Impl final : ConnHome, std::enable_shared_from_this<Server::Impl> {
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
  std::atomic<int64_t> next_wake{kNever};  // the earliest deadline of a parked connection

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

namespace {

// Reads the request body out of the connection's buffer and socket, through the parser.
class ConnBodyReader final : public BodyReader {
 public:
  ConnBodyReader(internal::WireParser<true>& parser, std::string& in, size_t& in_pos, int fd,
                 const ServerOptions& opt, bool expect_continue, Headers& trailer)
      : parser_(parser), in_(in), in_pos_(in_pos), fd_(fd), opt_(opt),
        expect_continue_(expect_continue), trailer_(trailer) {}

  Result<size_t> Read(char* buf, size_t n) override {
    while (true) {
      if (off_ < parser_.body.size()) {
        size_t take = std::min(n, parser_.body.size() - off_);
        std::memcpy(buf, parser_.body.data() + off_, take);
        off_ += take;
        if (off_ == parser_.body.size()) {
          parser_.body.clear();
          off_ = 0;
        }
        return take;
      }
      if (failed_) return std::unexpected(*failed_);
      if (parser_.is_done()) {
        if (!parser_.trailer.Empty()) trailer_ = parser_.trailer;
        return 0;
      }
      if (n == 0) return 0;
      if (auto r = Step(); !r) {
        failed_ = r.error();
        return std::unexpected(*failed_);
      }
    }
  }

  bool TooLarge() const { return too_large_; }
  // True when the client waits for "100 Continue" that was never sent: it has not sent the body.
  bool ContinuePending() const { return expect_continue_; }
  bool Failed() const { return failed_.has_value(); }

 private:
  Result<void> Step() {
    if (in_pos_ < in_.size()) {
      boost::beast::error_code ec;
      size_t used = parser_.put(boost::asio::const_buffer(in_.data() + in_pos_, in_.size() - in_pos_), ec);
      in_pos_ += used;
      if (ec && ec != bhttp::error::need_more) {
        if (ec == bhttp::error::body_limit) {
          too_large_ = true;
          return Err("http: request body too large");
        }
        return Err("http: malformed request body: " + ec.message());
      }
      // Progress (body bytes, or a complete message) is handed out before reading again.
      if (!ec || used > 0 || !parser_.body.empty()) return {};
    }
    if (expect_continue_) {
      expect_continue_ = false;
      if (auto r = internal::WriteAll(fd_, "HTTP/1.1 100 Continue\r\n\r\n", opt_.write_timeout); !r) {
        return r;
      }
    }
    if (in_pos_ == in_.size()) {
      in_.clear();
      in_pos_ = 0;
    }
    size_t old = in_.size();
    in_.resize(old + kReadChunk);
    size_t got = 0;
    // The clock starts with the first wait for body bytes: a handler that works before it reads
    // (or a client that waited for "100 Continue") does not use up the client's time.
    if (!deadline_set_) {
      deadline_set_ = true;
      deadline_ = DeadlineAfter(opt_.read_timeout);
    }
    auto st = internal::ReadSome(fd_, in_.data() + old, kReadChunk, deadline_, -1, &got);
    in_.resize(old + (st == ReadStatus::kData ? got : 0));
    if (st == ReadStatus::kData && (progress_ += got) >= kBodyProgressBytes) {
      progress_ = 0;
      deadline_ = DeadlineAfter(opt_.read_timeout);
    }
    switch (st) {
      case ReadStatus::kData: return {};
      case ReadStatus::kEof: return Err("unexpected EOF");
      case ReadStatus::kTimeout: return Err("read: i/o timeout");
      default: return Err("read: connection failed");
    }
  }

  internal::WireParser<true>& parser_;
  std::string& in_;
  size_t& in_pos_;
  int fd_;
  const ServerOptions& opt_;
  bool expect_continue_;
  Headers& trailer_;
  size_t off_ = 0;
  bool too_large_ = false;
  std::optional<Error> failed_;
  bool deadline_set_ = false;
  Clock::time_point deadline_;
  size_t progress_ = 0;  // bytes received since deadline_ was set
};

// sendfile has no MSG_NOSIGNAL: to a peer that went away it raises SIGPIPE, which would end the
// process. While one of these lives, SIGPIPE is blocked on this thread, and one raised meanwhile
// is taken off the thread before the old mask comes back; the call fails with EPIPE instead.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlocked() {
    sigset_t pending;
    if (!was_pending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      const timespec now{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

// Sends `n` bytes of the regular file `file` from `offset` on the socket, each wait for room
// bounded by `timeout` as WriteAll's are.
Result<void> SendFileAll(int sock, int file, int64_t offset, size_t n, std::chrono::milliseconds timeout) {
  SigpipeBlocked no_sigpipe;
  off_t at = static_cast<off_t>(offset);
  while (n > 0) {
    ssize_t sent = ::sendfile(sock, file, &at, n);
    if (sent > 0) {
      n -= static_cast<size_t>(sent);
      continue;
    }
    if (sent == 0) return Err("write: the file ended early");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      auto deadline = timeout.count() > 0 ? Clock::now() + timeout : Clock::time_point::max();
      switch (internal::WaitReady(sock, POLLOUT, deadline)) {
        case internal::WaitResult::kReady: continue;
        case internal::WaitResult::kTimeout: return Err("write: i/o timeout");
        default: return Err(std::string("write: ") + std::strerror(errno));
      }
    }
    return Err(std::string("write: ") + std::strerror(errno));
  }
  return {};
}

class ConnResponseWriter final : public ResponseWriter, public FileBodyWriter {
 public:
  ConnResponseWriter(std::shared_ptr<Conn> conn, const ServerOptions& opt, bool head_request,
                     bool http10, bool keep_alive, const std::atomic<bool>& closing,
                     std::string& in, size_t& in_pos, ConnHome& home, const ConnBodyReader* body = nullptr)
      : conn_(std::move(conn)), opt_(opt), head_request_(head_request), http10_(http10),
        keep_alive_(keep_alive), closing_(closing), in_(in), in_pos_(in_pos), home_(home), body_(body) {}

  Headers& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (status_ != 0 || hijacked_) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
    sent_header_ = header_;
    // A handler that asks for "Connection: close" (say, because it left the request body
    // unread) gets it: the answer says so and the connection ends after it.
    for (const auto& v : sent_header_.Values("Connection")) {
      for (const auto& token : SplitList(v)) {
        if (EqualFold(token, "close")) close_after_ = true;
      }
    }
    if (auto cl = sent_header_.Find("Content-Length")) {
      char* end = nullptr;
      long long v = std::strtoll(cl->c_str(), &end, 10);
      if (end && *end == '\0' && !cl->empty() && v >= 0) {
        declared_length_ = v;
      } else {
        sent_header_.Del("Content-Length");
      }
    }
  }

  Result<void> Write(std::string_view data) override {
    if (hijacked_) return Err("http: connection has been hijacked");
    if (broken_) return Err("http: connection broken");
    WriteHeader(200);
    if (data.empty()) return {};
    if (!BodyAllowed(status_)) return Err("http: request method or response status code does not allow body");
    if (declared_length_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_length_) {
      return Err("http: wrote more than the declared Content-Length");
    }
    written_ += static_cast<int64_t>(data.size());
    if (head_request_) return {};
    if (!head_sent_) {
      if (sniff_.empty() && !sent_header_.Has("Content-Type")) sniff_ = SniffContentType(data);
      pending_.append(data);
      if (pending_.size() <= kBufferBeforeChunking) return {};
      return SendHeadAndPending(false);
    }
    return SendBody(data);
  }

  // The file's bytes go from the page cache to the socket (sendfile), in a chunk of their own
  // when the body is chunked, with the head sent first if it has not gone out. A body small
  // enough to be held back for one write with its length, one whose type is still to be sniffed
  // from its first bytes, and a HEAD request's take Write's way.
  Result<void> WriteFile(int fd, int64_t offset, size_t n) override {
    if (hijacked_ || broken_ || head_request_ || n == 0) return CopyFileTo(*this, fd, offset, n);
    WriteHeader(200);
    if (!head_sent_ && (pending_.size() + n <= kBufferBeforeChunking || !sent_header_.Has("Content-Type"))) {
      return CopyFileTo(*this, fd, offset, n);
    }
    if (!BodyAllowed(status_)) return Err("http: request method or response status code does not allow body");
    if (declared_length_ >= 0 && written_ + static_cast<int64_t>(n) > declared_length_) {
      return Err("http: wrote more than the declared Content-Length");
    }
    if (!head_sent_) {
      if (auto r = SendHeadAndPending(false); !r) return r;
    }
    written_ += static_cast<int64_t>(n);
    Result<void> r;
    if (chunked_) {
      char size[20];
      int len = std::snprintf(size, sizeof size, "%zx\r\n", n);
      r = internal::WriteAll(Fd(), std::string_view(size, static_cast<size_t>(len)), opt_.write_timeout);
      if (r) r = SendFileAll(Fd(), fd, offset, n, opt_.write_timeout);
      if (r) r = internal::WriteAll(Fd(), "\r\n", opt_.write_timeout);
    } else {
      r = SendFileAll(Fd(), fd, offset, n, opt_.write_timeout);
    }
    if (!r) broken_ = true;
    return r;
  }

  Result<void> Flush() override {
    if (hijacked_) return {};
    if (broken_) return Err("http: connection broken");
    WriteHeader(200);
    if (!head_sent_) return SendHeadAndPending(false);
    return {};
  }

  void SetTrailer(std::string_view name, std::string_view value) override {
    trailers_.Set(CanonicalKey(name), value);
  }

  bool HeaderWritten() const override { return status_ != 0; }
  int Status() const override { return status_; }

  Result<std::unique_ptr<HijackedConn>> Hijack() override {
    if (hijacked_) return Err("http: connection has been hijacked");
    if (status_ != 0) return Err("http: cannot hijack after the response has started");
    // Taken before anything changes: without memory for it the connection stays the server's.
    std::shared_ptr<void> place = home_.HoldPlace(*conn_);
    hijacked_ = true;
    // The connection leaves the server's event set now, while its descriptor is surely still
    // its own: the new owner may close it and the number be reused.
    ::epoll_ctl(conn_->shard->epfd, EPOLL_CTL_DEL, conn_->fd, nullptr);
    // Its hang-up watch goes too: a new owner that gives it back before this handler returns
    // has it registered again as a new connection.
    home_.Unwatch(conn_->fd);
    std::string rest = in_.substr(in_pos_);
    in_.clear();
    in_pos_ = 0;
    return std::unique_ptr<HijackedConn>(
        std::make_unique<HijackedConnImpl>(conn_, std::move(rest), home_.Weak(), std::move(place)));
  }

  // Completes the response after the handler returned. Returns false when the connection
  // cannot carry another request.
  bool Finish() {
    if (hijacked_) return false;
    if (broken_) return false;
    WriteHeader(200);
    // Trailer names announced through the "Trailer" header take the values the handler left in
    // the header map, as Go does.
    for (const auto& declared : sent_header_.Values("Trailer")) {
      for (const auto& name : SplitList(declared)) {
        if (!trailers_.Has(name)) {
          if (auto v = header_.Find(name); v && !sent_header_.Has(name)) trailers_.Set(name, *v);
        }
      }
    }
    if (!head_sent_) {
      if (!SendHeadAndPending(true)) return false;
    } else if (chunked_) {
      if (!internal::WriteAll(Fd(), LastChunk(trailers_), opt_.write_timeout)) return false;
    }
    if (declared_length_ >= 0 && written_ < declared_length_ && !head_request_) return false;
    return keep_alive_ && !close_after_;
  }

  bool Hijacked() const { return hijacked_; }
  bool Started() const { return status_ != 0; }

 private:
  int Fd() const { return conn_->fd; }

  Result<void> SendHeadAndPending(bool final) {
    head_sent_ = true;
    if (closing_.load()) keep_alive_ = false;  // the server is shutting down
    // An answer given before "100 Continue" went out: the client never sent its body, and the
    // connection ends after the answer (the client cannot know where a body would end), so the
    // answer says so.
    if (body_ && body_->ContinuePending()) keep_alive_ = false;
    const bool body_ok = BodyAllowed(status_);
    std::string head;
    head.reserve(256 + pending_.size());
    head += "HTTP/1.1 ";
    head += std::to_string(status_);
    head += ' ';
    head += StatusText(status_);
    head += "\r\n";
    bool has_date = false;
    for (const auto& [k, v] : sent_header_.Fields()) {
      if (EqualFold(k, "Transfer-Encoding") || EqualFold(k, "Connection")) continue;
      if (!body_ok && EqualFold(k, "Content-Length")) continue;
      if (EqualFold(k, "Date")) has_date = true;
      if (SplitsLine(k, v)) continue;
      head += k;
      head += ": ";
      head += v;
      head += "\r\n";
    }
    if (!has_date) {
      head += "Date: ";
      head += HttpDate();
      head += "\r\n";
    }
    if (body_ok && !sent_header_.Has("Content-Type") && written_ > 0) {
      head += "Content-Type: ";
      head += sniff_.empty() ? std::string_view("text/plain; charset=utf-8") : sniff_;
      head += "\r\n";
    }
    if (body_ok && declared_length_ < 0) {
      if (final && trailers_.Empty()) {
        head += "Content-Length: ";
        head += std::to_string(written_);
        head += "\r\n";
      } else if (http10_) {
        close_after_ = true;  // an HTTP/1.0 body without length ends at close
        conn_->ends_at_close.store(true);
      } else {
        chunked_ = true;
        head += "Transfer-Encoding: chunked\r\n";
        if (!trailers_.Empty() && !sent_header_.Has("Trailer")) {
          std::string names;
          for (const auto& [k, v] : trailers_.Fields()) {
            if (!SplitsLine(k, v)) names += (names.empty() ? "" : ", ") + k;
          }
          head += "Trailer: " + names + "\r\n";
        }
      }
    }
    if (!keep_alive_ || close_after_) {
      head += "Connection: close\r\n";
    } else if (http10_) {
      head += "Connection: keep-alive\r\n";
    }
    head += "\r\n";
    std::string body = std::exchange(pending_, std::string());
    Result<void> r;
    if (chunked_) {
      head += FrameChunk(body);
      if (final) {
        head += LastChunk(trailers_);
        chunked_ = false;  // already terminated
      }
      r = internal::WriteAll(Fd(), head, opt_.write_timeout);
    } else {
      iovec iov[2] = {{head.data(), head.size()}, {body.data(), body.size()}};
      r = internal::WriteAll(Fd(), iov, 2, opt_.write_timeout);
    }
    if (!r) broken_ = true;
    return r;
  }

  static std::string FrameChunk(std::string_view data) {
    if (data.empty()) return {};
    char size[20];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::string out(size, static_cast<size_t>(n));
    out.append(data);
    out += "\r\n";
    return out;
  }

  Result<void> SendBody(std::string_view data) {
    Result<void> r;
    if (chunked_) {
      char size[20];
      int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      char crlf[] = "\r\n";
      iovec iov[3] = {{size, static_cast<size_t>(n)},
                      {const_cast<char*>(data.data()), data.size()},
                      {crlf, 2}};
      r = internal::WriteAll(Fd(), iov, 3, opt_.write_timeout);
    } else {
      r = internal::WriteAll(Fd(), data, opt_.write_timeout);
    }
    if (!r) broken_ = true;
    return r;
  }

  std::shared_ptr<Conn> conn_;
  const ServerOptions& opt_;
  const bool head_request_;
  const bool http10_;
  bool keep_alive_;
  const std::atomic<bool>& closing_;
  std::string& in_;
  size_t& in_pos_;
  ConnHome& home_;
  const ConnBodyReader* body_;  // the request's body, to know whether "100 Continue" is owed
  Headers header_;
  Headers sent_header_;
  Headers trailers_;
  std::string pending_;
  std::string_view sniff_;
  int status_ = 0;
  int64_t declared_length_ = -1;
  int64_t written_ = 0;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool hijacked_ = false;
  bool broken_ = false;
  bool close_after_ = false;
};

void SendPlainError(int fd, int status, std::chrono::milliseconds timeout) {
  std::string text = std::to_string(status) + " " + std::string(StatusText(status));
  std::string out = "HTTP/1.1 " + text +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                    "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
  (void)internal::WriteAll(fd, out, timeout);
}

}  // namespace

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
      conn->parser.reset();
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

Server::Impl::Next Server::Impl::ServeRequests(const std::shared_ptr<Conn>& conn) {
  const int fd = conn->fd;
  std::string& in = conn->in;
  size_t& in_pos = conn->in_pos;
  while (true) {
    if (!conn->parser) {
      // A request under way when the shutdown began is still served; no new one is started. A
      // head whose first bytes are already here is under way: the client sent them before it
      // could know of the shutdown, and it may finish that head within the grace.
      // Once the grace is over nothing more is started, whatever is buffered.
      if (closing.load() && (in_pos >= in.size() || grace_over.load())) return Next::kClose;
      conn->parser = std::make_unique<internal::WireParser<true>>();
      auto& p = *conn->parser;
      p.header_limit(opt.max_header_bytes);
      if (opt.max_body_bytes > 0) {
        p.body_limit(opt.max_body_bytes);
      } else {
        // An absent limit would make Beast refuse every declared length; use the largest one.
        p.body_limit(std::numeric_limits<std::uint64_t>::max());
      }
      conn->phase = in_pos < in.size() ? Conn::Phase::kHead : Conn::Phase::kIdle;
      conn->idle_deadline = std::min(DeadlineAfter(opt.idle_timeout), conn->line_deadline);
      conn->head_deadline = Clock::time_point::max();
    }
    auto& parser = *conn->parser;
    // Head.
    int error_status = 0;
    while (!parser.is_header_done()) {
      if (in_pos < in.size()) {
        boost::beast::error_code ec;
        size_t used = parser.put(boost::asio::const_buffer(in.data() + in_pos, in.size() - in_pos), ec);
        in_pos += used;
        if (!ec) continue;
        if (ec != bhttp::error::need_more) {
          error_status = ec == bhttp::error::header_limit ? 431
                         : ec == bhttp::error::body_limit ? 413
                                                          : 400;
          break;
        }
      }
      if (in_pos > 0) {
        in.erase(0, in_pos);
        in_pos = 0;
      }
      if (in.size() > opt.max_header_bytes + 4096) {
        error_status = 431;
        break;
      }
      // The head's clock starts with its first byte.
      if (conn->phase == Conn::Phase::kHead && conn->head_deadline == Clock::time_point::max()) {
        conn->head_deadline = DeadlineAfter(opt.read_header_timeout);
      }
      char chunk[kReadChunk];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        in.append(chunk, static_cast<size_t>(n));
        conn->phase = Conn::Phase::kHead;
        if (!conn->spoke.load(std::memory_order_relaxed)) conn->spoke.store(true);
        if (conn->line_deadline != Clock::time_point::max() &&
            std::memchr(chunk, '\n', static_cast<size_t>(n)) != nullptr) {
          conn->line_deadline = Clock::time_point::max();
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return Clock::now() < conn->WaitDeadline() ? Next::kPark : Next::kClose;
      }
      return Next::kClose;  // the peer closed, or the connection failed
    }
    if (error_status != 0) {
      SendPlainError(fd, error_status, opt.write_timeout);
      return Next::kClose;
    }
    const Outcome outcome = ServeOne(conn);
    conn->parser.reset();
    if (outcome == Outcome::kHijacked) return Next::kHijacked;
    if (outcome == Outcome::kClose) return Next::kClose;
    if (in_pos >= in.size()) {
      // Nothing of the next request is here yet: wait for it in the event set rather than try
      // a read that would almost always find nothing (the arming reports input already there).
      in.clear();
      in_pos = 0;
      conn->phase = Conn::Phase::kIdle;
      conn->idle_deadline = DeadlineAfter(opt.idle_timeout);
      return closing.load() ? Next::kClose : Next::kPark;
    }
  }
}

// Serves the request whose head the connection's parser holds, on this thread: the handler
// runs here, reading the body and writing the answer with waits bounded by the time-outs.
Server::Impl::Outcome Server::Impl::ServeOne(const std::shared_ptr<Conn>& conn) {
  const int fd = conn->fd;
  std::string& in = conn->in;
  size_t& in_pos = conn->in_pos;
  auto& parser = *conn->parser;
  parser.eager(true);

  Request req;
  req.method = parser.method;
  req.header = std::move(parser.header);
  parser.header = Headers();
  req.proto = parser.version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  req.remote_addr = conn->remote;
  req.host = req.header.Get("Host");
  if (auto cl = parser.content_length()) {
    req.content_length = static_cast<int64_t>(*cl);
  } else if (!parser.chunked()) {
    req.content_length = 0;
  }
  // Two Host fields leave it open which host the request is for: a guard could check one while
  // a route trusts the other.
  if (!req.SetTarget(parser.target) || (parser.version >= 11 && !req.header.Has("Host")) ||
      req.header.Values("Host").size() > 1) {
    SendPlainError(fd, 400, opt.write_timeout);
    return Outcome::kClose;
  }
  bool expect_continue = EqualFold(req.header.Get("Expect"), "100-continue") && parser.version >= 11;
  auto body = std::make_unique<ConnBodyReader>(parser, in, in_pos, fd, opt, expect_continue, req.trailer);
  ConnBodyReader* body_ptr = body.get();
  req.SetBody(std::move(body));
  bool keep_alive = parser.keep_alive() && !closing.load();
  ConnResponseWriter w(conn, opt, req.method == "HEAD", parser.version == 10, keep_alive, closing,
                       in, in_pos, *this, body_ptr);

  auto [ctx, cancel] = concurrency::WithCancel(concurrency::Background());
  req.SetContext(ctx);
  conn->SetCancel(cancel);
  bool threw = false;
  try {
    handler(req, w);
  } catch (const std::exception& e) {
    threw = true;
    Log("http: panic serving " + conn->remote + ": " + e.what());
  } catch (...) {
    threw = true;
    Log("http: panic serving " + conn->remote + ": unknown exception");
  }
  conn->ends_at_close.store(false);  // whatever it wrote is the whole answer
  conn->SetCancel(nullptr);
  cancel();  // the request is over, as when Go's ServeHTTP returns
  if (w.Hijacked()) return Outcome::kHijacked;
  if (threw) return Outcome::kClose;
  if (body_ptr->TooLarge() && !w.Started()) {
    SendPlainError(fd, 413, opt.write_timeout);
    return Outcome::kClose;
  }
  bool reusable = w.Finish();
  if (!reusable || body_ptr->Failed() || body_ptr->ContinuePending()) return Outcome::kClose;
  // Drain what the handler left of the body so the next request starts at its head.
  size_t drained = 0;
  char scratch[8192];
  while (true) {
    auto n = body_ptr->Read(scratch, sizeof scratch);
    if (!n) return Outcome::kClose;
    if (*n == 0) break;
    drained += *n;
    if (drained > kMaxDrainBytes) return Outcome::kClose;
  }
  return Outcome::kNextRequest;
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

std::shared_ptr<void> Server::Impl::HoldPlace(Conn& conn) {
  // The token frees the place when the last owner lets it go, whichever thread that is.
  struct Place {
    std::weak_ptr<Impl> server;
    ~Place() {
      if (auto s = server.lock()) s->FreePlace();
    }
  };
  auto place = std::make_shared<Place>();
  place->server = weak_from_this();
  std::lock_guard lock(mu);
  // In one step, so that the connection is never counted twice (which would refuse a new one
  // below the cap) nor not at all.
  if (conns.erase(conn.id) > 0) --conn.shard->conns;
  ++hijacked;
  cv.notify_all();
  return place;
}

void Server::Impl::FreePlace() {
  bool was_full;
  {
    std::lock_guard lock(mu);
    was_full = Held() >= opt.max_connections;
    if (hijacked > 0) --hijacked;
    cv.notify_all();
  }
  if (was_full) {
    uint64_t one = 1;
    (void)!::write(reap_fd, &one, sizeof one);
  }
}

bool Server::Impl::Readmit(int fd) { return Admit(fd, true); }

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

std::shared_ptr<void> HoldPlace(const HijackedConn& conn) {
  auto* own = dynamic_cast<const HijackedConnImpl*>(&conn);
  return own ? own->Hold() : nullptr;
}

Result<void> Resume(HijackedConn& conn) {
  auto* own = dynamic_cast<HijackedConnImpl*>(&conn);
  if (!own) return Err("http: the connection was not taken from a server");
  return own->Resume();
}

}  // namespace platform::http
