#include "engine/rpc/jsonrpc/server/ws_server.h"

#include <fmt/format.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <typeinfo>

#include "engine/libs/service/service.h"
#include "engine/rpc/jsonrpc/server/args.h"
#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/chan.h"
#include "platform/concurrency/executor.h"
#include "platform/concurrency/context.h"
#include "platform/concurrency/select.h"
#include "platform/concurrency/timer.h"
#include "platform/http/request.h"
#include "platform/websocket/websocket.h"

namespace engine::rpc::jsonrpc::server {

namespace cc = platform::concurrency;
namespace ws = platform::websocket;
using platform::Error;
using platform::Result;
using types::RPCResponse;

namespace {
// Websocket calls on the shared blocking pool at once, over every connection of the process. Each
// connection runs its calls one after another, so this bounds how many connections' calls the
// pool serves together; it keeps the pool, which the disk and key work of the whole process also
// needs, from filling with websocket calls. A call that waits for something outside the caller
// (a commit broadcast for its block) gives its permit back while it waits and holds no thread.
constexpr size_t kHandlerPermits = 32;
cc::AsyncSemaphore& HandlerPermits() {
  static cc::AsyncSemaphore permits(kHandlerPermits);
  return permits;
}

// Replies and events a connection's writer may have waiting; a subscriber that falls this far
// behind misses events.
constexpr size_t kReplyBound = 1000;

// The answer of a call that finishes later, as its route delivers it.
using LaterAnswer = std::shared_ptr<Result<RouteResult>>;

// The replies and events waiting for a connection's writer, up to a bound. It grows with what
// waits and shrinks as the writer takes it: a ring of the whole bound made at open cost every
// idle connection some 200 KB, hundreds of megabytes for a few hundred subscribers.
//
// Two one-token channels wake the waiters without a thread: Ready() gets a token when a reply
// is queued (the writer takes one reply per token and puts the token back while more wait),
// Room() when a reply leaves a full queue (a pusher that got room passes the token on while
// room is left).
class ReplyQueue {
 public:
  explicit ReplyQueue(size_t bound)
      : bound_(bound), ready_(cc::Chan<cc::Empty>::Make(1)), room_(cc::Chan<cc::Empty>::Make(1)) {}

  // Queues `r` (moved from only then) unless the queue is full.
  bool TryPush(RPCResponse& r) {
    bool roomLeft = false;
    {
      std::lock_guard lock(mu_);
      if (q_.size() >= bound_) return false;
      q_.push_back(std::move(r));
      roomLeft = q_.size() < bound_;
    }
    (void)ready_.TrySend(cc::Empty{});
    if (roomLeft) (void)room_.TrySend(cc::Empty{});
    return true;
  }

  std::optional<RPCResponse> TryPop() {
    std::optional<RPCResponse> r;
    bool more = false;
    {
      std::lock_guard lock(mu_);
      if (q_.empty()) return std::nullopt;
      r = std::move(q_.front());
      q_.pop_front();
      more = !q_.empty();
    }
    if (more) (void)ready_.TrySend(cc::Empty{});
    (void)room_.TrySend(cc::Empty{});
    return r;
  }

  const cc::Chan<cc::Empty>& Ready() const { return ready_; }
  const cc::Chan<cc::Empty>& Room() const { return room_; }

 private:
  const size_t bound_;
  std::mutex mu_;
  std::deque<RPCResponse> q_;  // guarded by mu_
  cc::Chan<cc::Empty> ready_;
  cc::Chan<cc::Empty> room_;
};
}  // namespace

// The remote address names a connection's event subscriptions, and every client of a unix socket
// has the same empty one: each such connection gets a name of its own, so that one client's
// disconnect does not drop another's subscriptions.
static std::string UniqueRemoteAddr(const std::string& addr) {
  if (!addr.empty() && addr != "@") return addr;
  static std::atomic<uint64_t> next{0};
  return fmt::format("unix:{}", next.fetch_add(1) + 1);
}

// One client connection, served by two coroutines on the connection's strand: the reader, which
// reads messages and runs their handlers one after another on the blocking pool (a handler may
// wait, as a commit broadcast waits for its block), and the writer, the only writer of the
// socket. Neither holds a thread while it waits for the client.
class WSConnection final : public libs::service::BaseService,
                           public types::WSRPCConnection,
                           public std::enable_shared_from_this<WSConnection> {
 public:
  WSConnection(std::unique_ptr<ws::Conn> conn, const FuncMap& funcMap,
               const platform::amino::Codec& cdc, const std::vector<WSConnOption>& options)
      : BaseService(nullptr, "wsConnection"),
        remoteAddr_(UniqueRemoteAddr(conn->RemoteAddr())),
        baseConn_(std::move(conn)),
        readRoutineQuit_(cc::Chan<cc::Empty>::Make()),
        funcMap_(funcMap),
        cdc_(cdc) {
    for (const auto& o : options) o(*this);
    baseConn_->SetReadLimit(static_cast<uint64_t>(readLimit_));
    // Deadlines are ours (below); the layer's own per-frame wait would only duplicate them.
    baseConn_->SetReadTimeout(std::chrono::milliseconds(0));
    baseConn_->SetWriteTimeout(writeWait_);
  }

  WSConnection(const WSConnection&) = delete;
  WSConnection& operator=(const WSConnection&) = delete;

  void SetLogger(libs::log::LoggerPtr logger) override {
    log_ = logger;
    BaseService::SetLogger(std::move(logger));
  }

  Result<void> OnStart() override { return {}; }

  void OnStop() override {
    if (onDisconnect_) onDisconnect_(remoteAddr_);
    std::lock_guard lock(ctxMu_);
    stopped_ = true;
    if (cancel_) cancel_();
  }

  // Serves the started connection until it ends: the reader as a task of its own beside the
  // writer loop. Once the writer is done the connection stops, the socket is shut down (which
  // ends a read under way) and the reader is awaited.
  cc::Task<void> Serve() {
    auto self = shared_from_this();
    cc::Spawn(baseConn_->Executor(), ReadRoutine(self));
    co_await WriteRoutine();
    (void)Stop();
    baseConn_->Shutdown();
    co_await cc::AsyncRecv(readRoutineQuit_);
    // The socket closes now, even while event subscriptions still hold the connection.
    std::lock_guard lock(connMu_);
    baseConn_.reset();
  }

  // Ends the connection from outside (the manager stopping): its coroutines finish soon after.
  void End() {
    (void)Stop();
    std::lock_guard lock(connMu_);
    if (baseConn_) baseConn_->Shutdown();
  }

  // WSRPCConnection.
  const platform::amino::Codec& Codec() const override { return cdc_; }
  cc::Context Context() override {
    std::lock_guard lock(ctxMu_);
    if (!ctx_) {
      auto [ctx, cancel] = cc::WithCancel(cc::Background());
      ctx_ = ctx;
      cancel_ = cancel;
      if (stopped_) cancel_();
    }
    return *ctx_;
  }
  std::string GetRemoteAddr() const override { return remoteAddr_; }
  bool TryWriteRPCResponse(RPCResponse resp) override {
    if (!IsRunning()) return false;
    if (Quit().TryRecv()) return false;
    return replies_.TryPush(resp);
  }
  // Waits for room in the queue, or drops the reply once the connection stops.
  void WriteRPCResponse(RPCResponse resp) override {
    while (!replies_.TryPush(resp)) {
      bool stopped = false;
      cc::Select().Recv(replies_.Room(), [] {}).Recv(Quit(), [&] { stopped = true; }).Run();
      if (stopped) return;
    }
  }

  void SetOnDisconnect(std::function<void(const std::string&)> cb) { onDisconnect_ = std::move(cb); }
  void SetReadLimitBytes(int64_t n) { readLimit_ = n < 0 ? 0 : n; }

 private:
  void SetReadDeadline() {
    baseConn_->SetReadDeadline(std::chrono::steady_clock::now() + readWait_);
  }

  // `self` keeps the connection alive for as long as the reader runs. The reader hands each
  // message to the runner, which runs them one after another; it reads on while the runner waits
  // for a call that answers later, so that a client that goes away meanwhile is seen at once
  // (its call's wait then ends with the connection's context, freeing what it holds) and a live
  // one keeps answering pings. Two messages wait for the runner at most, one handed over and one
  // read: a client that sent more behind a waiting call is read again once the call answered.
  // The reader ends only after the runner, which owns the calls' waits.
  cc::Task<void> ReadRoutine(std::shared_ptr<WSConnection> self) {
    baseConn_->SetPongHandler([this](std::string_view) { SetReadDeadline(); });
    auto messages = cc::Chan<std::string>::Make(1);
    auto ran = cc::Chan<cc::Empty>::Make();
    cc::Spawn(baseConn_->Executor(), RunRoutine(self, messages, ran));
    while (true) {
      if (Quit().TryRecv()) break;
      SetReadDeadline();
      auto msg = co_await baseConn_->AsyncReadMessage();
      if (!msg) {
        auto cs = baseConn_->CloseStatus();
        if (cs && cs->first == ws::kCloseNormalClosure) {
          log_->Info("Client closed the connection");
        } else {
          log_->Error("Failed to read request", {"err", msg.error()});
        }
        (void)Stop();
        break;
      }
      bool stopped = false;
      cc::Select hand;
      hand.Send(messages, std::move(msg->data), [] {}).Recv(Quit(), [&] { stopped = true; });
      co_await cc::AsyncRun(hand);
      if (stopped) break;
    }
    messages.Close();
    (void)co_await cc::AsyncRecv(ran);
    readRoutineQuit_.Close();
  }

  // Runs the messages the reader hands over, in order, until they end or the connection stops;
  // then closes `ran`.
  cc::Task<void> RunRoutine(std::shared_ptr<WSConnection> self, cc::Chan<std::string> messages,
                            cc::Chan<cc::Empty> ran) {
    while (true) {
      auto [data, ok] = co_await cc::AsyncRecv(messages);
      if (!ok || Quit().TryRecv()) break;
      // A call waiting for a permit holds no thread.
      co_await HandlerPermits().Acquire();
      std::optional<Later> later;
      {
        struct Permit {
          ~Permit() { HandlerPermits().Release(); }
        } permit;
        auto handled = cc::RunBlocking([this, &data] { return HandleOne(data); });
        later = co_await std::move(handled);
      }
      // A reply that found the queue full (a client that does not read) waits for room here,
      // holding neither a permit nor a thread of the blocking pool.
      for (auto& reply : std::exchange(held_, {})) {
        auto queued = QueueReply(std::move(reply));
        co_await std::move(queued);
      }
      // The next message waits for this call's answer, so one connection's calls are answered in
      // the order they came.
      if (later) {
        auto wait = AwaitLater(std::move(*later));
        co_await std::move(wait);
      }
    }
    ran.Close();
  }

  // A call whose route answers later: where the answer comes, and what the reply needs.
  struct Later {
    types::OptionalID id;
    std::string method;
    cc::Chan<LaterAnswer> answer;
  };

  // A call's reply: queued at once, or held for the runner when the queue is full.
  void Reply(RPCResponse resp) {
    if (!replies_.TryPush(resp)) held_.push_back(std::move(resp));
  }

  // Queues `reply` once there is room, holding no thread; drops it once the connection stops.
  cc::Task<void> QueueReply(RPCResponse reply) {
    while (!replies_.TryPush(reply)) {
      bool stopped = false;
      cc::Select room;
      room.Recv(replies_.Room(), [] {}).Recv(Quit(), [&] { stopped = true; });
      co_await cc::AsyncRun(room);
      if (stopped) break;
    }
  }

  std::optional<Later> HandleOne(const std::string& data) {
    types::OptionalID id;
    try {
      return HandleMessage(data, id);
    } catch (const std::exception& e) {
      // A failing handler costs its own request an internal error; the connection goes on.
      log_->Error("Panic in WSJSONRPC handler", {"err", e.what(), "stack", typeid(e).name()});
      Reply(types::RPCInternalError(id, Error(e.what())));
    } catch (...) {
      // A thrown value that is no exception type must not end the process either.
      const std::string text = "WSJSONRPC: unknown failure";
      log_->Error("Panic in WSJSONRPC handler", {"err", text, "stack", "unknown"});
      Reply(types::RPCInternalError(id, Error(text)));
    }
    return std::nullopt;
  }

  // The reply to a finished call.
  RPCResponse ReplyOf(const types::OptionalID& id, const Result<RouteResult>& r) const {
    if (!r) return types::RPCInternalError(id, Error(r.error().Text()));
    if (!r->encode) return types::NewRPCSuccessResponse(id, "");
    auto enc = r->encode(cdc_);
    if (!enc) return types::RPCInternalError(id, Error::Wrap(enc.error(), "Error marshalling response"));
    return types::NewRPCSuccessResponse(id, std::move(*enc));
  }

  // Waits, holding no thread, for a later answer and queues its reply. The wait lasts until
  // the route answers, also when the connection stops: a route that answers later ends its wait
  // once the call's context (the connection's) ends, and waiting for it is what owns its work.
  cc::Task<void> AwaitLater(Later later) {
    auto [answer, ok] = co_await cc::AsyncRecv(later.answer);
    if (ok && answer) {
      log_->Info("WSJSONRPC", {"method", later.method});
      RPCResponse reply;
      try {
        reply = ReplyOf(later.id, *answer);
      } catch (const std::exception& e) {
        log_->Error("Panic in WSJSONRPC handler", {"err", e.what(), "stack", typeid(e).name()});
        reply = types::RPCInternalError(later.id, Error(e.what()));
      }
      auto queued = QueueReply(std::move(reply));
      co_await std::move(queued);
    }
  }

  std::optional<Later> HandleMessage(const std::string& data, types::OptionalID& id) {
    // No batches on a websocket: an array fails to decode as one request.
    auto parsed = types::UnmarshalRPCRequest(data);
    if (!parsed) {
      Reply(
          types::RPCParseError(Error::Wrap(parsed.error(), "error unmarshaling request")));
      return std::nullopt;
    }
    auto request = std::make_shared<types::RPCRequest>(std::move(*parsed));
    id = request->ID;
    if (!request->ID) {
      log_->Debug(
          "WSJSONRPC received a notification, skipping... (please send a non-empty ID if you "
          "want to call a method)",
          {"req", request->String()});
      return std::nullopt;
    }
    auto it = funcMap_.find(request->Method);
    if (it == funcMap_.end()) {
      Reply(types::RPCMethodNotFoundError(request->ID));
      return std::nullopt;
    }
    const RPCFunc& fn = it->second;
    server::Context ctx;
    ctx.JSONReq = request;
    ctx.WSConn = shared_from_this();
    Args args;
    if (!request->Params.empty()) {
      auto a = JSONParamsToArgs(fn, cdc_, request->Params);
      if (!a) {
        Reply(types::RPCInternalError(
            request->ID, Error::Wrap(a.error(), "error converting json params to arguments")));
        return std::nullopt;
      }
      args = std::move(*a);
    } else if (!fn.args.empty()) {
      throw platform::Panic(fmt::format(
          "method {} takes {} arguments but the request has no params", request->Method,
          fn.args.size()));
    }
    if (fn.start) {
      Later later{request->ID, request->Method, cc::Chan<LaterAnswer>::Make(1)};
      fn.start(ctx, args, [answer = later.answer](Result<RouteResult> r) {
        (void)answer.TrySend(std::make_shared<Result<RouteResult>>(std::move(r)));
      });
      return later;
    }
    auto r = fn.call(ctx, args);
    log_->Info("WSJSONRPC", {"method", request->Method});
    Reply(ReplyOf(request->ID, r));
    return std::nullopt;
  }

  cc::Task<void> WriteRoutine() {
    cc::Ticker ticker(pingPeriod_);
    for (;;) {
      enum class Next { kEnd, kPing, kWrite, kNothing } next = Next::kEnd;
      std::optional<RPCResponse> msg;
      cc::Select sel;
      sel.Recv(Quit(), [] {})
          .Recv(readRoutineQuit_, [] {})
          .Recv(ticker.C(), [&] { next = Next::kPing; })
          .Recv(replies_.Ready(), [&] {
            msg = replies_.TryPop();
            next = msg ? Next::kWrite : Next::kNothing;
          });
      co_await cc::AsyncRun(sel);
      if (next == Next::kEnd) break;
      if (next == Next::kPing) {
        if (auto r = co_await baseConn_->AsyncPing(); !r) {
          log_->Error("Failed to write ping", {"err", r.error()});
          break;
        }
      } else if (next == Next::kWrite) {
        const std::string text = types::MarshalRPCResponse(*msg, true);
        if (auto r = co_await baseConn_->AsyncWriteText(text); !r) {
          log_->Error("Failed to write response", {"msg", msg->String(), "err", r.error()});
          break;
        }
      }
    }
    ticker.Stop();
  }

  const std::string remoteAddr_;
  // Used by the two coroutines; reset (under connMu_, which End takes too) once both ended.
  std::unique_ptr<ws::Conn> baseConn_;
  std::mutex connMu_;
  ReplyQueue replies_{kReplyBound};
  // Replies of the call being run that found the queue full; the runner's alone.
  std::vector<RPCResponse> held_;
  cc::Chan<cc::Empty> readRoutineQuit_;
  const FuncMap& funcMap_;
  const platform::amino::Codec& cdc_;
  std::chrono::milliseconds writeWait_{std::chrono::seconds(10)};
  std::chrono::milliseconds readWait_{std::chrono::seconds(30)};
  std::chrono::milliseconds pingPeriod_{std::chrono::seconds(27)};
  int64_t readLimit_ = 0;
  std::function<void(const std::string&)> onDisconnect_;
  libs::log::LoggerPtr log_ = libs::log::NewNopLogger();

  std::mutex ctxMu_;
  std::optional<cc::Context> ctx_;
  std::function<void()> cancel_;
  bool stopped_ = false;
};

// Hands the heap's free pages back to the system after websockets close: the allocator keeps
// what closed connections freed in its heaps for reuse, so a burst of clients that came and went
// would leave the process that much larger for good. A trim walks the whole heap, taking every
// arena's lock, on the shared blocking pool, so a client that connects and closes in a loop must
// not queue one per close: one trim waits and one runs at most, trims start at least a second
// apart, and a request that comes while a trim runs gets one after it, so the last close is
// always followed by a trim.
class HeapTrimmer {
 public:
  HeapTrimmer() : stop_(cc::Chan<cc::Empty>::Make()) {}
  ~HeapTrimmer() { Stop(); }
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;

  // Asks for a trim that starts after this call. Any thread.
  void Request() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      ++stats_.requests;
      switch (state_) {
        case State::kIdle:
          state_ = State::kWaiting;
          break;
        case State::kWaiting:  // the trim to come starts after this call
          return;
        case State::kTrimming:
          again_ = true;
          return;
      }
    }
    // Outside the lock: the task may start on this thread at once, and it takes the lock.
    cc::Spawn(cc::ExecutorPool::Network().Executor(), Run());
  }

  // Cuts a wait for the gap short (its trim runs at once), refuses later requests and waits
  // until no trim is left.
  void Stop() {
    std::unique_lock lock(mu_);
    if (!stopping_) {
      stopping_ = true;
      stop_.Close();
    }
    cv_.wait(lock, [this] { return state_ == State::kIdle; });
  }

  WebsocketManager::TrimStats Stats() const {
    std::lock_guard lock(mu_);
    return stats_;
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kGap = std::chrono::seconds(1);
  enum class State { kIdle, kWaiting, kTrimming };

  cc::Task<void> Run() {
    for (;;) {
      uint64_t covers = 0;
      // Until a second after the last trim started, or the trimmer stops.
      for (bool stopped = false; !stopped;) {
        Clock::duration wait{};
        {
          std::lock_guard lock(mu_);
          if (last_) wait = *last_ + kGap - Clock::now();
        }
        if (wait <= Clock::duration::zero()) break;
        cc::Select gap;
        gap.Recv(stop_, [&] { stopped = true; }).Timeout(wait, [] {});
        co_await cc::AsyncRun(gap);
      }
      {
        std::lock_guard lock(mu_);
        state_ = State::kTrimming;
        last_ = Clock::now();
        covers = stats_.requests;
      }
      auto trimmed = cc::RunBlocking([] { ::malloc_trim(0); });
      co_await std::move(trimmed);
      std::lock_guard lock(mu_);
      ++stats_.trims;
      stats_.covered = covers;
      if (again_) {  // also when stopping: the last close still gets its trim
        again_ = false;
        state_ = State::kWaiting;
        continue;
      }
      again_ = false;
      state_ = State::kIdle;
      // The trimmer may be gone once the lock is free: nothing of it is touched after.
      cv_.notify_all();
      co_return;
    }
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  cc::Chan<cc::Empty> stop_;  // closed by Stop
  State state_ = State::kIdle;               // guarded by mu_
  bool again_ = false;                       // guarded by mu_: a request came during a trim
  bool stopping_ = false;                    // guarded by mu_
  std::optional<Clock::time_point> last_;    // guarded by mu_: when the last trim started
  WebsocketManager::TrimStats stats_;        // guarded by mu_
};

WSConnOption OnDisconnect(std::function<void(const std::string&)> cb) {
  return [cb = std::move(cb)](WSConnection& c) { c.SetOnDisconnect(cb); };
}

WSConnOption ReadLimit(int64_t bytes) {
  return [bytes](WSConnection& c) { c.SetReadLimitBytes(bytes); };
}

WebsocketManager::WebsocketManager(const FuncMap& funcMap, const platform::amino::Codec& cdc,
                                   std::vector<WSConnOption> options)
    : funcMap_(funcMap),
      cdc_(cdc),
      options_(std::move(options)),
      logger_(libs::log::NewNopLogger()),
      trimmer_(std::make_unique<HeapTrimmer>()) {}

WebsocketManager::~WebsocketManager() { Stop(); }

void WebsocketManager::SetLogger(libs::log::LoggerPtr logger) { logger_ = std::move(logger); }

void WebsocketManager::Stop() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  for (const auto& c : live_) c->End();
  cv_.wait(lock, [this] { return live_.empty() && forgetting_ == 0; });
  lock.unlock();
  trimmer_->Stop();
}

WebsocketManager::TrimStats WebsocketManager::HeapTrims() const { return trimmer_->Stats(); }

size_t WebsocketManager::Connections() const {
  std::lock_guard lock(mu_);
  return live_.size();
}

void WebsocketManager::Forget(std::shared_ptr<WSConnection> c) {
  {
    std::lock_guard lock(mu_);
    live_.erase(c);
    ++forgetting_;
  }
  // Freed here unless its event subscriptions still hold it for a moment, so that the trim
  // asked for below comes after.
  c.reset();
  // Signalled under the lock: Stop may return (and the manager go) as soon as it is free.
  std::lock_guard lock(mu_);
  --forgetting_;
  ++closedSinceTrim_;
  if (closedSinceTrim_ >= kTrimAfterCloses || (live_.empty() && upgrading_ == 0)) {
    closedSinceTrim_ = 0;
    trimmer_->Request();
  }
  cv_.notify_all();
}

namespace {
cc::Task<void> ServeConnection(std::function<void(std::shared_ptr<WSConnection>)> forget,
                               std::shared_ptr<WSConnection> c) {
  co_await c->Serve();
  forget(std::move(c));
  // The manager may be gone from here on.
}
}  // namespace
void WebsocketManager::WebsocketHandler(platform::http::Request& req,
                                        platform::http::ResponseWriter& w) {
  {
    // Counted from before the upgrade, so a burst of upgrades cannot pass the cap together.
    std::lock_guard lock(mu_);
    if (const size_t max = max_.load(); max > 0 && live_.size() + upgrading_ >= max) {
      platform::http::WriteError(w, "too many websocket connections", 503);
      return;
    }
    ++upgrading_;
  }
  auto upgraded = [this] {
    std::lock_guard lock(mu_);
    --upgrading_;
  };
  ws::UpgradeOptions up;
  // The connection sets its own limits and deadlines once it is made.
  up.read_timeout = std::chrono::milliseconds(0);
  auto conn = ws::Upgrade(req, w, up);
  if (!conn) {
    upgraded();
    logger_->Error("Failed to upgrade connection", {"err", conn.error()});
    return;
  }
  const auto executor = (*conn)->Executor();
  auto c = std::make_shared<WSConnection>(std::move(*conn), funcMap_, cdc_, options_);
  c->SetLogger(logger_->With({"remote", c->GetRemoteAddr()}));
  logger_->Info("New websocket connection", {"remote", c->GetRemoteAddr()});
  if (auto r = c->Start(); !r) {
    upgraded();
    logger_->Error("Failed to start connection", {"err", r.error()});
    return;
  }
  {
    std::lock_guard lock(mu_);
    --upgrading_;
    if (stopping_) {
      c->End();
      return;
    }
    live_.insert(c);
  }
  // The request's thread returns to the HTTP server now; the connection is served from here on
  // by coroutines that hold no thread while they wait.
  auto forget = [this](std::shared_ptr<WSConnection> conn) { Forget(std::move(conn)); };
  cc::Spawn(executor, ServeConnection(std::move(forget), std::move(c)));
}

platform::http::Handler WebsocketManager::Handler() {
  return [this](platform::http::Request& r, platform::http::ResponseWriter& w) {
    WebsocketHandler(r, w);
  };
}

}  // namespace engine::rpc::jsonrpc::server
