#include "engine/rpc/jsonrpc/server/ws_server.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "engine/libs/service/service.h"
#include "engine/rpc/jsonrpc/server/args.h"
#include "platform/concurrency/chan.h"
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

// The remote address names a connection's event subscriptions, and every client of a unix socket
// has the same empty one: each such connection gets a name of its own, so that one client's
// disconnect does not drop another's subscriptions.
static std::string UniqueRemoteAddr(const std::string& addr) {
  if (!addr.empty() && addr != "@") return addr;
  static std::atomic<uint64_t> next{0};
  return fmt::format("unix:{}", next.fetch_add(1) + 1);
}

// One client connection: a read thread running the handlers of its messages in order, and the
// write loop (run by the thread that started the connection) as the only writer of the socket.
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

  ~WSConnection() override { JoinReader(); }
  WSConnection(const WSConnection&) = delete;
  WSConnection& operator=(const WSConnection&) = delete;

  void SetLogger(libs::log::LoggerPtr logger) override {
    log_ = logger;
    BaseService::SetLogger(std::move(logger));
  }

  Result<void> OnStart() override {
    writeChan_ = cc::Chan<RPCResponse>::Make(writeChanCapacity_);
    // The owner (WebsocketManager) joins the reader in Close before it lets go of the connection.
    reader_ = std::thread([this] { ReadRoutine(); });
    WriteRoutine();
    return {};
  }

  void OnStop() override {
    if (onDisconnect_) onDisconnect_(remoteAddr_);
    std::lock_guard lock(ctxMu_);
    stopped_ = true;
    if (cancel_) cancel_();
  }

  // Ends the socket: wakes the reader, joins it and closes the connection.
  void Close() {
    baseConn_->Shutdown();
    JoinReader();
    std::lock_guard lock(connMu_);
    baseConn_.reset();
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
  void JoinReader() {
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  }

  void SetReadDeadline() {
    baseConn_->SetReadDeadline(std::chrono::steady_clock::now() + readWait_);
  }

  void ReadRoutine() {
    baseConn_->SetPongHandler([this](std::string_view) { SetReadDeadline(); });
    while (true) {
      if (Quit().TryRecv()) break;
      SetReadDeadline();
      auto msg = baseConn_->ReadMessage();
      if (!msg) {
        auto cs = baseConn_->CloseStatus();
        if (cs && cs->first == ws::kCloseNormalClosure) {
          log_->Info("Client closed the connection");
        } else {
          log_->Error("Failed to read request", {"err", msg.error()});
        }
        (void)Stop();
        readRoutineQuit_.Close();
        return;
      }
      types::OptionalID id;
      try {
        HandleMessage(msg->data, id);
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
    }
    readRoutineQuit_.Close();
  }

  void HandleMessage(const std::string& data, types::OptionalID& id) {
    // No batches on a websocket: an array fails to decode as one request.
    auto parsed = types::UnmarshalRPCRequest(data);
    if (!parsed) {
      WriteRPCResponse(
          types::RPCParseError(Error::Wrap(parsed.error(), "error unmarshaling request")));
      return;
    }
    auto request = std::make_shared<types::RPCRequest>(std::move(*parsed));
    id = request->ID;
    if (!request->ID) {
      log_->Debug(
          "WSJSONRPC received a notification, skipping... (please send a non-empty ID if you "
          "want to call a method)",
          {"req", request->String()});
      return;
    }
    auto it = funcMap_.find(request->Method);
    if (it == funcMap_.end()) {
      WriteRPCResponse(types::RPCMethodNotFoundError(request->ID));
      return;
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
        return;
      }
      args = std::move(*a);
    } else if (!fn.args.empty()) {
      throw platform::Panic(fmt::format(
          "method {} takes {} arguments but the request has no params", request->Method,
          fn.args.size()));
    }
    auto r = fn.call(ctx, args);
    log_->Info("WSJSONRPC", {"method", request->Method});
    if (!r) {
      WriteRPCResponse(types::RPCInternalError(request->ID, Error(r.error().Text())));
      return;
    }
    if (!r->encode) {
      WriteRPCResponse(types::NewRPCSuccessResponse(request->ID, ""));
      return;
    }
    auto enc = r->encode(cdc_);
    if (!enc) {
      WriteRPCResponse(types::RPCInternalError(
          request->ID, Error::Wrap(enc.error(), "Error marshalling response")));
      return;
    }
    WriteRPCResponse(types::NewRPCSuccessResponse(request->ID, std::move(*enc)));
  }

  void WriteRoutine() {
    cc::Ticker ticker(pingPeriod_);
    bool done = false;
    while (!done) {
      cc::Select()
          .Recv(Quit(), [&] { done = true; })
          .Recv(readRoutineQuit_, [&] { done = true; })
          .Recv(ticker.C(),
                [&] {
                  if (auto r = baseConn_->Ping(); !r) {
                    log_->Error("Failed to write ping", {"err", r.error()});
                    done = true;
                  }
                })
          .Recv(writeChan_,
                [&](RPCResponse msg, bool ok) {
                  if (!ok) return;
                  const std::string text = types::MarshalRPCResponse(msg, true);
                  if (auto r = baseConn_->WriteText(text); !r) {
                    log_->Error("Failed to write response",
                                {"msg", msg.String(), "err", r.error()});
                    done = true;
                  }
                })
          .Run();
    }
    ticker.Stop();
  }

  const std::string remoteAddr_;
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

  std::thread reader_;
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

void WebsocketManager::SetLogger(libs::log::LoggerPtr logger) { logger_ = std::move(logger); }

void WebsocketManager::WebsocketHandler(platform::http::Request& req,
                                        platform::http::ResponseWriter& w) {
  ws::UpgradeOptions up;
  // The connection sets its own limits and deadlines once it is made.
  up.read_timeout = std::chrono::milliseconds(0);
  auto conn = ws::Upgrade(req, w, up);
  if (!conn) {
    logger_->Error("Failed to upgrade connection", {"err", conn.error()});
    return;
  }
  auto c = std::make_shared<WSConnection>(std::move(*conn), funcMap_, cdc_, options_);
  c->SetLogger(logger_->With({"remote", c->GetRemoteAddr()}));
  logger_->Info("New websocket connection", {"remote", c->GetRemoteAddr()});
  if (auto r = c->Start(); !r) {
    logger_->Error("Failed to start connection", {"err", r.error()});
  } else {
    (void)c->Stop();
  }
  c->Close();
}

platform::http::Handler WebsocketManager::Handler() {
  return [this](platform::http::Request& r, platform::http::ResponseWriter& w) {
    WebsocketHandler(r, w);
  };
}

}  // namespace engine::rpc::jsonrpc::server
