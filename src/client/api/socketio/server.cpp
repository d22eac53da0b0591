#include "client/api/socketio/server.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "client/api/socketio/packet.h"
#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/executor.h"
#include "platform/concurrency/thread.h"
#include "platform/crypto/random.h"
#include "platform/http/server.h"
#include "platform/websocket/websocket.h"

namespace client::api::socketio {

namespace http = platform::http;
namespace ws = platform::websocket;
using Clock = std::chrono::steady_clock;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::string sid, std::weak_ptr<Server::Impl> server) : id(std::move(sid)), server(std::move(server)) {}
  const std::string id;
  const std::weak_ptr<Server::Impl> server;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;          // guarded by mu: packets waiting to go out
  bool closed = false;                    // guarded by mu
  bool polling = false;                   // guarded by mu: a GET is waiting
  bool upgrading = false;                 // guarded by mu: a websocket probe arrived
  // A websocket upgrade of the session is under way or its connection is read: one at a time.
  bool ws_pending = false;                // guarded by mu
  std::shared_ptr<ws::Conn> conn;         // guarded by mu: set once upgraded
  bool scheduled = false;                 // guarded by mu: on the writers' list
  Clock::time_point last_seen = Clock::now();  // guarded by mu
  // Wakes a poll waiting on a coroutine; every change a waiting poll looks for signals it.
  const platform::concurrency::Chan<platform::concurrency::Empty> wake =
      platform::concurrency::Chan<platform::concurrency::Empty>::Make(1);

  // Signals every waiter, thread or coroutine. Call without mu.
  void Notify() {
    cv.notify_all();
    (void)wake.TrySend(platform::concurrency::Empty{});
  }
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  explicit Impl(ServerOptions o) : opt(std::move(o)) {}
  const ServerOptions opt;
  std::map<std::string, EventHandler> handlers;  // written before serving

  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<Session>> sessions;        // guarded by mu
  std::map<std::string, std::set<std::shared_ptr<Session>>> rooms;  // guarded by mu
  std::map<const Session*, std::set<std::string>> memberOf;         // guarded by mu
  bool stopped = false;                                             // guarded by mu
  // Websocket connections being read, each by a coroutine of its own; Stop waits for them.
  std::set<std::shared_ptr<ws::Conn>> sockets;  // guarded by mu
  size_t waitingPolls = 0;                      // guarded by mu: polls waiting on a coroutine
  std::condition_variable socketsCv;            // signalled when one of either ends

  std::mutex readyMu;
  std::condition_variable readyCv;
  std::deque<std::shared_ptr<Session>> ready;  // guarded by readyMu
  bool writersStop = false;                    // guarded by readyMu

  std::mutex reaperMu;
  std::condition_variable reaperCv;
  bool reaperStop = false;  // guarded by reaperMu

  platform::concurrency::ThreadGroup threads;

  std::string NewId() {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    uint8_t b[20];
    platform::crypto::RandomFill(b);
    std::string out;
    for (uint8_t v : b) out += kChars[v & 63];
    return out;
  }

  void Schedule(const std::shared_ptr<Session>& s) {  // requires s->mu
    if (s->scheduled || !s->conn) return;
    s->scheduled = true;
    {
      std::lock_guard l(readyMu);
      ready.push_back(s);
    }
    readyCv.notify_one();
  }

  // Queues a packet; a full queue closes the session instead of waiting.
  void Enqueue(const std::shared_ptr<Session>& s, std::string packet) {
    bool overflow = false;
    {
      std::lock_guard l(s->mu);
      if (s->closed) return;
      if (s->queue.size() >= opt.queue_limit) {
        overflow = true;
      } else {
        s->queue.push_back(std::move(packet));
        Schedule(s);
      }
    }
    if (overflow) {
      Close(s);
      return;
    }
    s->Notify();
  }

  void Close(const std::shared_ptr<Session>& s) {
    std::shared_ptr<ws::Conn> conn;
    {
      std::lock_guard l(s->mu);
      if (s->closed) return;
      s->closed = true;
      conn = s->conn;
    }
    s->Notify();
    {
      std::lock_guard l(mu);
      sessions.erase(s->id);
      auto it = memberOf.find(s.get());
      if (it != memberOf.end()) {
        for (const auto& room : it->second) {
          auto r = rooms.find(room);
          if (r == rooms.end()) continue;
          r->second.erase(s);
          if (r->second.empty()) rooms.erase(r);
        }
        memberOf.erase(it);
      }
    }
    if (conn) conn->Shutdown();
  }

  void Join(const std::shared_ptr<Session>& s, const std::string& room) {
    {
      std::lock_guard l(s->mu);
      if (s->closed) return;
    }
    std::lock_guard l(mu);
    if (!sessions.contains(s->id)) return;
    rooms[room].insert(s);
    memberOf[s.get()].insert(room);
  }

  std::shared_ptr<Session> Find(const std::string& sid) {
    std::lock_guard l(mu);
    auto it = sessions.find(sid);
    return it == sessions.end() ? nullptr : it->second;
  }

  // A new session, or null when the server is full or stopped.
  std::shared_ptr<Session> Create() {
    std::lock_guard l(mu);
    if (stopped || sessions.size() >= opt.max_sessions) return nullptr;
    auto s = std::make_shared<Session>(NewId(), weak_from_this());
    sessions[s->id] = s;
    return s;
  }

  std::string OpenPacket(const Session& s, bool canUpgrade) const {
    std::string data = "{\"sid\":\"" + s.id + "\",\"upgrades\":" + (canUpgrade ? "[\"websocket\"]" : "[]") +
                       ",\"pingInterval\":" + std::to_string(opt.ping_interval.count()) +
                       ",\"pingTimeout\":" + std::to_string(opt.ping_timeout.count()) + "}";
    return EncodeEio(EioType::kOpen, data);
  }

  void Touch(const std::shared_ptr<Session>& s) {
    std::lock_guard l(s->mu);
    s->last_seen = Clock::now();
  }

  void HandleEio(const std::shared_ptr<Session>& s, const EioPacket& p) {
    Touch(s);
    switch (p.type) {
      case EioType::kPing:
        Enqueue(s, EncodeEio(EioType::kPong, p.data));
        break;
      case EioType::kClose:
        Close(s);
        break;
      case EioType::kMessage:
        HandleSio(s, p.data);
        break;
      default:
        break;
    }
  }

  void HandleSio(const std::shared_ptr<Session>& s, std::string_view text) {
    auto p = DecodeSio(text);
    if (!p) return;
    if (p->nsp != "/") {
      if (p->type == SioType::kConnect) Enqueue(s, "44" + p->nsp + ",\"Invalid namespace\"");
      return;
    }
    switch (p->type) {
      case SioType::kDisconnect:
        Close(s);
        return;
      case SioType::kBinaryEvent:
      case SioType::kBinaryAck:
        // Arguments of this channel are texts; binary ones end the socket.
        Close(s);
        return;
      case SioType::kEvent: {
        auto ev = DecodeEventData(p->data);
        if (!ev) return;
        auto h = handlers.find(ev->name);
        if (h != handlers.end()) {
          Socket sock(s);
          h->second(sock, ev->args);
        }
        if (p->id) Enqueue(s, AckPacket(*p->id));
        return;
      }
      default:
        return;
    }
  }

  void WriterLoop() {
    for (;;) {
      std::shared_ptr<Session> s;
      {
        std::unique_lock l(readyMu);
        readyCv.wait(l, [&] { return writersStop || !ready.empty(); });
        if (writersStop && ready.empty()) return;
        s = std::move(ready.front());
        ready.pop_front();
      }
      for (;;) {
        std::deque<std::string> batch;
        std::shared_ptr<ws::Conn> conn;
        {
          std::lock_guard l(s->mu);
          if (s->closed || s->queue.empty() || !s->conn) {
            s->scheduled = false;
            break;
          }
          batch.swap(s->queue);
          conn = s->conn;
        }
        bool failed = false;
        for (const auto& packet : batch) {
          if (!conn->WriteText(packet)) {
            failed = true;
            break;
          }
        }
        if (failed) {
          {
            std::lock_guard l(s->mu);
            s->scheduled = false;
          }
          Close(s);
          break;
        }
      }
    }
  }

  void ReaperLoop() {
    const auto limit = opt.ping_interval + opt.ping_timeout;
    const auto step = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(1000), limit / 4 + std::chrono::milliseconds(1));
    for (;;) {
      {
        std::unique_lock l(reaperMu);
        if (reaperCv.wait_for(l, step, [&] { return reaperStop; })) return;
      }
      std::vector<std::shared_ptr<Session>> all;
      {
        std::lock_guard l(mu);
        for (const auto& [id, s] : sessions) all.push_back(s);
      }
      const auto now = Clock::now();
      for (const auto& s : all) {
        bool expired;
        {
          std::lock_guard l(s->mu);
          expired = now - s->last_seen > limit;
        }
        if (expired) Close(s);
      }
    }
  }

  // ---- HTTP side ----

  static void Fail(http::ResponseWriter& w, int status, int code, std::string_view message) {
    w.Header().Set("Content-Type", "application/json");
    (void)http::WriteWhole(w, status,
                           "{\"code\":" + std::to_string(code) + ",\"message\":\"" + std::string(message) + "\"}");
  }

  static void WritePayload(http::ResponseWriter& w, const std::string& body) {
    w.Header().Set("Content-Type", "text/plain; charset=UTF-8");
    (void)http::WriteWhole(w, 200, body);
  }

  void Serve(http::Request& req, http::ResponseWriter& w) {
    SetCors(req, w);
    if (req.method == "OPTIONS") {
      (void)http::WriteWhole(w, 200, "");
      return;
    }
    const auto& q = req.Query();
    const std::string eio = q.Get("EIO");
    if (!eio.empty() && eio != "3") return Fail(w, 400, 5, "Unsupported protocol version");
    const std::string transport = q.Get("transport");
    if (transport != "polling" && transport != "websocket") return Fail(w, 400, 0, "Transport unknown");
    if (!q.Get("j").empty()) return Fail(w, 400, 3, "Bad request");  // JSONP is not offered
    const std::string sid = q.Get("sid");
    {
      std::lock_guard l(mu);
      if (stopped) return Fail(w, 503, 3, "Bad request");
    }
    if (transport == "websocket") return ServeWebsocket(req, w, sid);
    if (sid.empty()) {
      if (req.method != "GET") return Fail(w, 400, 2, "Bad handshake method");
      auto s = Create();
      if (!s) return Fail(w, 503, 3, "Bad request");
      Enqueue(s, OpenPacket(*s, true));
      Enqueue(s, "40");
      w.Header().Add("Set-Cookie", "io=" + s->id + "; Path=/; HttpOnly");
      return Poll(req, w, s);
    }
    auto s = Find(sid);
    if (!s) return Fail(w, 400, 1, "Session ID unknown");
    if (req.method == "GET") return Poll(req, w, s);
    if (req.method == "POST") return Post(req, w, s);
    return Fail(w, 400, 3, "Bad request");
  }

  void SetCors(http::Request& req, http::ResponseWriter& w) const {
    auto& h = w.Header();
    // The allow-origin header depends on the Origin: a cache must not hand one origin's answer
    // to another.
    h.Add("Vary", "Origin");
    // Never an echo of whatever came: only the front-end's own origins may read the answers.
    if (const auto origin = req.header.Find("Origin"); origin && opt.frontend_origins.Names(*origin)) {
      h.Set("Access-Control-Allow-Origin", *origin);
    }
    h.Set("Access-Control-Allow-Credentials", "true");
    h.Set("Access-Control-Allow-Methods", "POST, PUT, PATCH, GET, DELETE, OPTIONS");
    h.Set("Access-Control-Allow-Headers", "Accept, Content-Type, Content-Length, Accept-Encoding");
  }

  void Poll(http::Request& req, http::ResponseWriter& w, const std::shared_ptr<Session>& s) {
    std::unique_lock l(s->mu);
    if (s->conn) {
      l.unlock();
      return Fail(w, 400, 3, "Bad request");
    }
    if (s->polling) {
      // Two polls at once are a client fault; the session cannot go on consistently.
      l.unlock();
      Close(s);
      return Fail(w, 400, 3, "Bad request");
    }
    s->polling = true;
    const auto deadline = Clock::now() + opt.ping_interval + opt.ping_timeout;
    if (!s->closed && s->queue.empty() && !s->upgrading) {
      // Nothing to send yet: the poll waits on a coroutine, and the request's thread goes back
      // to the HTTP server, so that waiting polls cost no thread each.
      l.unlock();
      if (WaitOnCoroutine(req, w, s, deadline)) return;
      l.lock();
      while (!s->closed && s->queue.empty() && !s->upgrading && Clock::now() < deadline && !req.Context().Err()) {
        s->cv.wait_for(l, std::chrono::milliseconds(200));
      }
    }
    s->polling = false;
    std::vector<std::string> packets = TakeAnswer(*s);
    l.unlock();
    WritePayload(w, EncodePayload(packets));
  }

  // The packets that answer a poll whose wait ended. Requires s.mu.
  static std::vector<std::string> TakeAnswer(Session& s) {
    std::vector<std::string> packets;
    if (s.upgrading && s.queue.empty()) {
      packets.push_back(EncodeEio(EioType::kNoop));
    } else if (!s.queue.empty()) {
      packets.assign(std::make_move_iterator(s.queue.begin()), std::make_move_iterator(s.queue.end()));
      s.queue.clear();
    } else if (s.closed) {
      packets.push_back(EncodeEio(EioType::kClose));
    } else {
      packets.push_back(EncodeEio(EioType::kNoop));
    }
    return packets;
  }

  // Takes the poll's connection over and waits for its answer on a coroutine; false when the
  // connection cannot be taken over (the caller then waits on its thread).
  bool WaitOnCoroutine(http::Request& req, http::ResponseWriter& w, const std::shared_ptr<Session>& s,
                       Clock::time_point deadline) {
    http::Headers header = w.Header();
    {
      std::lock_guard l(mu);
      if (stopped) return false;
      ++waitingPolls;
    }
    auto hijacked = w.Hijack();
    if (!hijacked) {
      PollEnded();
      return false;
    }
    // Bytes of a next request taken with this one belong to no answer: the connection then
    // ends after the answer instead of going back to the server.
    const bool buffered = !(*hijacked)->TakeBuffered().empty();
    bool keepAlive = !buffered && req.proto == "HTTP/1.1";
    for (const auto& v : req.header.Values("Connection")) {
      for (const auto& token : http::SplitList(v)) {
        if (http::EqualFold(token, "close")) keepAlive = false;
      }
    }
    auto task = AwaitPoll(shared_from_this(), s, std::move(*hijacked), std::move(header), keepAlive, deadline,
                          opt.write_timeout);
    platform::concurrency::Spawn(platform::concurrency::ExecutorPool::Network().Executor(), std::move(task));
    return true;
  }

  void PollEnded() {
    std::lock_guard l(mu);
    --waitingPolls;
    socketsCv.notify_all();
  }

  // True when the client of `fd` hung up or its connection failed.
  static bool PeerGone(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  }

  // Writes all of `data` on the non-blocking socket `fd`, each wait for room bounded by `timeout`.
  static platform::concurrency::Task<bool> WriteAllAsync(int fd, std::string data, std::chrono::milliseconds timeout) {
    size_t off = 0;
    auto deadline = Clock::now() + timeout;
    while (off < data.size()) {
      ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        off += static_cast<size_t>(n);
        deadline = Clock::now() + timeout;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && Clock::now() < deadline) {
        auto pause = platform::concurrency::AsyncSleep(std::chrono::milliseconds(5));
        co_await std::move(pause);
        continue;
      }
      co_return false;
    }
    co_return true;
  }

  // Waits, without a thread, until the session has something for the poll (or the poll's time
  // is up), then answers it on the taken-over connection and gives the connection back to the
  // HTTP server for the client's next request.
  static platform::concurrency::Task<void> AwaitPoll(std::shared_ptr<Impl> self, std::shared_ptr<Session> s,
                                                     std::unique_ptr<http::HijackedConn> conn, http::Headers header,
                                                     bool keepAlive, Clock::time_point deadline,
                                                     std::chrono::milliseconds writeTimeout) {
    const int fd = conn->Fd();
    bool gone = false;
    for (;;) {
      {
        std::lock_guard l(s->mu);
        if (s->closed || !s->queue.empty() || s->upgrading) break;
      }
      const auto now = Clock::now();
      if (now >= deadline) break;
      // A client that went away ends the wait, as a cancelled request does; its packets stay
      // queued for the session's next poll.
      if (PeerGone(fd)) {
        gone = true;
        break;
      }
      platform::concurrency::Select sel;
      sel.Recv(s->wake, [](platform::concurrency::Empty, bool) {})
          .Timeout(std::min<Clock::duration>(deadline - now, std::chrono::seconds(1)));
      co_await platform::concurrency::AsyncRun(sel);
    }
    std::vector<std::string> packets;
    {
      std::lock_guard l(s->mu);
      s->polling = false;
      if (!gone) packets = TakeAnswer(*s);
    }
    if (!gone) {
      const std::string body = EncodePayload(packets);
      header.Set("Content-Type", "text/plain; charset=UTF-8");
      header.Set("Content-Length", std::to_string(body.size()));
      std::string out = "HTTP/1.1 200 OK\r\n";
      for (const auto& [k, v] : header.Fields()) {
        if (http::EqualFold(k, "Connection") || k.find_first_of("\r\n") != std::string::npos ||
            v.find_first_of("\r\n") != std::string::npos) {
          continue;
        }
        out += k + ": " + v + "\r\n";
      }
      if (!keepAlive) out += "Connection: close\r\n";
      out += "\r\n";
      out += body;
      auto write = WriteAllAsync(fd, std::move(out), writeTimeout);
      const bool written = co_await std::move(write);
      if (written && keepAlive) (void)http::Resume(*conn);
    }
    conn.reset();  // closes the connection unless the server took it back
    self->PollEnded();
  }

  void Post(http::Request& req, http::ResponseWriter& w, const std::shared_ptr<Session>& s) {
    auto body = req.ReadBody(opt.max_message_bytes);
    if (!body) {
      Close(s);
      return Fail(w, 400, 3, "Bad request");
    }
    auto packets = DecodePayload(*body);
    if (!packets) {
      Close(s);
      return Fail(w, 400, 3, "Bad request");
    }
    for (const auto& p : *packets) HandleEio(s, p);
    w.Header().Set("Content-Type", "text/html");
    (void)http::WriteWhole(w, 200, "ok");
  }

  void ServeWebsocket(http::Request& req, http::ResponseWriter& w, const std::string& sid) {
    std::shared_ptr<Session> s;
    if (!sid.empty()) {
      s = Find(sid);
      if (!s) return Fail(w, 400, 1, "Session ID unknown");
      // One websocket per session: a second upgrade while one is open or still upgrading is
      // refused, so that one session cannot gather connections without bound.
      std::lock_guard l(s->mu);
      if (s->conn || s->ws_pending || s->closed) return Fail(w, 400, 3, "Bad request");
      s->ws_pending = true;
    }
    // The upgrade of an existing session ended before its connection was read.
    auto abandon = [&] {
      if (sid.empty()) return;
      std::lock_guard l(s->mu);
      s->ws_pending = false;
    };
    ws::UpgradeOptions uo;
    uo.read_limit = opt.max_message_bytes;
    uo.frame_limit = opt.max_message_bytes;
    uo.read_timeout = opt.ping_interval + opt.ping_timeout;
    uo.write_timeout = opt.write_timeout;
    uo.check_origin = [this](const http::Request& r) {
      const auto origin = r.header.Find("Origin");
      return !origin || opt.frontend_origins.Names(*origin);
    };
    if (sid.empty()) {
      s = Create();
      if (!s) return Fail(w, 503, 3, "Bad request");
    }
    auto upgraded = ws::Upgrade(req, w, uo);
    if (!upgraded) {
      if (sid.empty()) Close(s);
      abandon();
      return;
    }
    std::shared_ptr<ws::Conn> conn(std::move(*upgraded));
    if (sid.empty()) {
      // A direct websocket session: it opens on this connection. A close that came while the
      // handshake was answered (the server stopping) found no connection to shut down, and the
      // session has left the table, so nobody else would end this one.
      bool closed;
      {
        std::lock_guard l(s->mu);
        closed = s->closed;
        if (!closed) s->conn = conn;
      }
      if (closed) {
        conn->Shutdown();
        return;
      }
      Enqueue(s, OpenPacket(*s, false));
      Enqueue(s, "40");
    }
    bool refused;
    {
      std::lock_guard l(mu);
      refused = stopped;
      if (!refused) sockets.insert(conn);
    }
    if (refused) {
      // The server stopped while the handshake was answered: nobody would read this one.
      conn->Shutdown();
      if (sid.empty()) Close(s);
      abandon();
      return;
    }
    // The request's thread returns to the HTTP server; the connection is read from here on by a
    // coroutine that holds no thread while it waits.
    platform::concurrency::Spawn(conn->Executor(), ReadWebsocket(shared_from_this(), s, conn, sid.empty()));
  }

  // Reads one websocket connection until it ends. `attached`: the connection is the session's
  // transport already (a direct websocket session); otherwise it upgrades a polling session.
  static platform::concurrency::Task<void> ReadWebsocket(std::shared_ptr<Impl> self, std::shared_ptr<Session> s,
                                                         std::shared_ptr<ws::Conn> conn, bool attached) {
    for (;;) {
      auto m = co_await conn->AsyncReadMessage();
      if (!m) break;
      if (m->type != ws::MessageType::kText) break;
      auto p = DecodeEio(m->data);
      if (!p) break;
      if (!attached) {
        if (p->type == EioType::kPing && p->data == "probe") {
          const std::string pong = EncodeEio(EioType::kPong, "probe");
          if (!co_await conn->AsyncWriteText(pong)) break;
          {
            std::lock_guard l(s->mu);
            s->upgrading = true;
          }
          s->Notify();
          continue;
        }
        if (p->type == EioType::kUpgrade) {
          std::unique_lock l(s->mu);
          // A second connection that upgraded the same session is refused: the session can
          // hold (and, when it closes, shut down) only one.
          if (s->closed || !s->upgrading || s->conn) break;
          s->conn = conn;
          s->last_seen = Clock::now();
          attached = true;
          self->Schedule(s);
          continue;
        }
        break;  // nothing else is meaningful before the upgrade
      }
      // Event handlers are the program's own code and may wait (on a database, say): they run on
      // the blocking pool, one message after another.
      const EioPacket& packet = *p;
      auto handled = platform::concurrency::RunBlocking([&] { self->HandleEio(s, packet); });
      co_await std::move(handled);
      bool closed;
      {
        std::lock_guard l(s->mu);
        closed = s->closed;
      }
      if (closed) break;
    }
    if (attached) {
      self->Close(s);
    } else {
      std::lock_guard l(s->mu);
      s->upgrading = false;  // the session goes on polling
      s->ws_pending = false;
    }
    conn->Shutdown();
    // A writer that may still hold the connection fails at once after Shutdown, and the last
    // holder frees it. Stop may return once the lock is free.
    std::lock_guard l(self->mu);
    self->sockets.erase(conn);
    self->socketsCv.notify_all();
  }
};

const std::string& Socket::Id() const { return s_->id; }
void Socket::Join(const std::string& room) {
  if (auto srv = s_->server.lock()) srv->Join(s_, room);
}
void Socket::Close() {
  if (auto srv = s_->server.lock()) srv->Close(s_);
}

Server::Server(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
  for (size_t i = 0; i < impl_->opt.writers; ++i) {
    impl_->threads.Go("sio-writer", [impl = impl_.get()] { impl->WriterLoop(); });
  }
  impl_->threads.Go("sio-reaper", [impl = impl_.get()] { impl->ReaperLoop(); });
}

Server::~Server() { Stop(); }

void Server::On(std::string event, EventHandler handler) { impl_->handlers[std::move(event)] = std::move(handler); }

void Server::ServeHTTP(http::Request& req, http::ResponseWriter& w) { impl_->Serve(req, w); }

void Server::BroadcastTo(const std::string& room, std::string_view event, std::string_view text) {
  std::vector<std::shared_ptr<Session>> members;
  {
    std::lock_guard l(impl_->mu);
    auto r = impl_->rooms.find(room);
    if (r == impl_->rooms.end()) return;
    members.assign(r->second.begin(), r->second.end());
  }
  const std::string packet = EventPacket(event, text);
  for (const auto& s : members) impl_->Enqueue(s, packet);
}

size_t Server::SessionCount() const {
  std::lock_guard l(impl_->mu);
  return impl_->sessions.size();
}

size_t Server::RoomSize(const std::string& room) const {
  std::lock_guard l(impl_->mu);
  auto r = impl_->rooms.find(room);
  return r == impl_->rooms.end() ? 0 : r->second.size();
}

void Server::Stop() {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard l(impl_->mu);
    impl_->stopped = true;
    for (const auto& [id, s] : impl_->sessions) all.push_back(s);
  }
  for (const auto& s : all) impl_->Close(s);
  {
    // Connections still upgrading a polling session belong to no session yet.
    std::unique_lock l(impl_->mu);
    for (const auto& c : impl_->sockets) c->Shutdown();
    // Polls waiting on coroutines were woken by their sessions' close and answer now.
    impl_->socketsCv.wait(l, [&] { return impl_->sockets.empty() && impl_->waitingPolls == 0; });
  }
  {
    std::lock_guard l(impl_->readyMu);
    impl_->writersStop = true;
  }
  impl_->readyCv.notify_all();
  {
    std::lock_guard l(impl_->reaperMu);
    impl_->reaperStop = true;
  }
  impl_->reaperCv.notify_all();
  impl_->threads.JoinAll();
}

}  // namespace client::api::socketio
