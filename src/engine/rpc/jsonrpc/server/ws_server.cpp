#include "engine/rpc/jsonrpc/server/ws_server.h"

#include <fmt/format.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <mutex>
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

// The answer of a call that finishes later, as its route delivers it.
using LaterAnswer = std::shared_ptr<Result<RouteResult>>;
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

  Result<void> OnStart() override {
    writeChan_ = cc::Chan<RPCResponse>::Make(writeChanCapacity_);
    return {};
  }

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
    if (!IsRunning() || writeChan_.IsNil()) return false;
    if (Quit().TryRecv()) return false;
    return writeChan_.TrySend(std::move(resp));
  }
  void WriteRPCResponse(RPCResponse resp) override {
    if (writeChan_.IsNil()) return;
    cc::Select().Send(writeChan_, std::move(resp), [] {}).Recv(Quit(), [] {}).Run();
  }

  void SetOnDisconnect(std::function<void(const std::string&)> cb) { onDisconnect_ = std::move(cb); }
  void SetReadLimitBytes(int64_t n) { readLimit_ = n < 0 ? 0 : n; }

 private:
  void SetReadDeadline() {
    baseConn_->SetReadDeadline(std::chrono::steady_clock::now() + readWait_);
  }

  // `self` keeps the connection alive for as long as the reader runs.
  cc::Task<void> ReadRoutine(std::shared_ptr<WSConnection> self) {
    baseConn_->SetPongHandler([this](std::string_view) { SetReadDeadline(); });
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
        readRoutineQuit_.Close();
        co_return;
      }
      const std::string& data = msg->data;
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
      // The next message waits for this call's answer, so one connection's calls are answered in
      // the order they came.
      if (later) {
        auto wait = AwaitLater(std::move(*later));
        co_await std::move(wait);
      }
    }
    readRoutineQuit_.Close();
  }

  // A call whose route answers later: where the answer comes, and what the reply needs.
  struct Later {
    types::OptionalID id;
    std::string method;
    cc::Chan<LaterAnswer> answer;
  };

  std::optional<Later> HandleOne(const std::string& data) {
    types::OptionalID id;
    try {
      return HandleMessage(data, id);
    } catch (const std::exception& e) {
      // A failing handler costs its own request an internal error; the connection goes on.
      log_->Error("Panic in WSJSONRPC handler", {"err", e.what(), "stack", typeid(e).name()});
      WriteRPCResponse(types::RPCInternalError(id, Error(e.what())));
    } catch (...) {
      // A thrown value that is no exception type must not end the process either.
      const std::string text = "WSJSONRPC: unknown failure";
      log_->Error("Panic in WSJSONRPC handler", {"err", text, "stack", "unknown"});
      WriteRPCResponse(types::RPCInternalError(id, Error(text)));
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

  // Waits, holding no thread, for a later answer and writes its reply; gives up when the
  // connection stops (the route still finishes on its own, into a queue no one reads).
  cc::Task<void> AwaitLater(Later later) {
    LaterAnswer answer;
    cc::Select wait;
    wait.Recv(later.answer, [&](LaterAnswer a, bool) { answer = std::move(a); }).Recv(Quit(), [] {});
    co_await cc::AsyncRun(wait);
    if (!answer) co_return;
    log_->Info("WSJSONRPC", {"method", later.method});
    RPCResponse reply;
    try {
      reply = ReplyOf(later.id, *answer);
    } catch (const std::exception& e) {
      log_->Error("Panic in WSJSONRPC handler", {"err", e.what(), "stack", typeid(e).name()});
      reply = types::RPCInternalError(later.id, Error(e.what()));
    }
    cc::Select write;
    write.Send(writeChan_, std::move(reply), [] {}).Recv(Quit(), [] {});
    co_await cc::AsyncRun(write);
  }

  std::optional<Later> HandleMessage(const std::string& data, types::OptionalID& id) {
    // No batches on a websocket: an array fails to decode as one request.
    auto parsed = types::UnmarshalRPCRequest(data);
    if (!parsed) {
      WriteRPCResponse(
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
      WriteRPCResponse(types::RPCMethodNotFoundError(request->ID));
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
        WriteRPCResponse(types::RPCInternalError(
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
    WriteRPCResponse(ReplyOf(request->ID, r));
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
          .Recv(writeChan_, [&](RPCResponse m, bool ok) {
            next = Next::kNothing;
            if (!ok) return;
            msg = std::move(m);
            next = Next::kWrite;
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
  cc::Chan<RPCResponse> writeChan_;
  cc::Chan<cc::Empty> readRoutineQuit_;
  const FuncMap& funcMap_;
  const platform::amino::Codec& cdc_;
  size_t writeChanCapacity_ = 1000;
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
      logger_(libs::log::NewNopLogger()) {}

WebsocketManager::~WebsocketManager() { Stop(); }

void WebsocketManager::SetLogger(libs::log::LoggerPtr logger) { logger_ = std::move(logger); }

void WebsocketManager::Stop() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  for (const auto& c : live_) c->End();
  cv_.wait(lock, [this] { return live_.empty(); });
}

size_t WebsocketManager::Connections() const {
  std::lock_guard lock(mu_);
  return live_.size();
}

bool WebsocketManager::Forget(const std::shared_ptr<WSConnection>& c) {
  // Signalled under the lock: Stop may return (and the manager go) as soon as it is free.
  std::lock_guard lock(mu_);
  live_.erase(c);
  ++closedSinceTrim_;
  const bool trim = closedSinceTrim_ >= kTrimAfterCloses || (live_.empty() && upgrading_ == 0);
  if (trim) closedSinceTrim_ = 0;
  cv_.notify_all();
  return trim;
}

namespace {
// Process-wide, as the allocator's arenas are: at most one trim pending or running at a time,
// and at most one a second. A client that connects and closes in a loop makes every close the
// last one; without this each would queue a walk of the whole heap (taking every arena's lock)
// on the shared blocking pool, and the node's other blocking work would wait behind them. What
// a skipped trim leaves is what one second of closes freed, and the allocator reuses it.
constexpr int64_t kNeverTrimmed = INT64_MIN;
constexpr std::chrono::nanoseconds kMinTrimGap = std::chrono::seconds(1);
std::atomic<bool> g_trimBusy{false};
std::atomic<int64_t> g_lastTrimNs{kNeverTrimmed};

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
bool TrimDue() {
  const int64_t last = g_lastTrimNs.load(std::memory_order_acquire);
  return last == kNeverTrimmed || SteadyNs() - last >= kMinTrimGap.count();
}
// True when the caller may trim now; it then holds the one slot until its TrimClaim goes.
bool ClaimTrim() {
  if (!TrimDue() || g_trimBusy.exchange(true, std::memory_order_acq_rel)) return false;
  // Checked again once held: a trim that ended between the first look and the claim counts.
  if (TrimDue()) return true;
  g_trimBusy.store(false, std::memory_order_release);
  return false;
}
// Frees the slot when the trim ends, or when its task is dropped before it ran.
struct TrimClaim {
  TrimClaim() = default;
  TrimClaim(const TrimClaim&) = delete;
  TrimClaim& operator=(const TrimClaim&) = delete;
  ~TrimClaim() {
    g_lastTrimNs.store(SteadyNs(), std::memory_order_release);
    g_trimBusy.store(false, std::memory_order_release);
  }
};

cc::Task<void> ServeConnection(std::function<bool(const std::shared_ptr<WSConnection>&)> forget,
                               std::shared_ptr<WSConnection> c) {
  co_await c->Serve();
  const bool trim = forget(c);
  // The manager may be gone from here on.
  forget = nullptr;
  c.reset();
  if (trim && ClaimTrim()) {
    const TrimClaim claim;
    // The allocator keeps what closed connections freed (each held a queue of a thousand
    // replies) in its heaps for reuse, so a burst of clients that came and went would leave the
    // process that much larger for good: hand the free pages back to the system.
    auto trimmed = cc::RunBlocking([] { ::malloc_trim(0); });
    co_await std::move(trimmed);
  }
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
  auto forget = [this](const std::shared_ptr<WSConnection>& conn) { return Forget(conn); };
  cc::Spawn(executor, ServeConnection(std::move(forget), std::move(c)));
}

platform::http::Handler WebsocketManager::Handler() {
  return [this](platform::http::Request& r, platform::http::ResponseWriter& w) {
    WebsocketHandler(r, w);
  };
}

}  // namespace engine::rpc::jsonrpc::server
